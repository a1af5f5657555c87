#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/common/trace/format_records.h"
#include "fs/common/trace/log_stream.h"
#include "fs/common/trace/trace.h"
#include "fs/common/trace/trace_buffer.h"

namespace vesk::fs {

class TextSink;

// One tracer: a buffer of entries and the stream they are printed to. Code that only logs needs
// trace.h, not this.
//
// Initialised with `isFileClient` it is thread-safe, with one leaf mutex over all its state;
// otherwise it takes no lock. Initialize, SetBuffer and the offline Dump are for one thread alone.
// Errors are positive numbers.
class GTraceSingleThread {
 public:
  using Entry = TraceEntry;

  // Identifies the process in the header line.
  struct Header {
    std::string hostname;
    uint32_t ip;  // The first octet is the most significant byte.
    uint32_t port;
    uint32_t pid;
    std::string program;
    std::optional<std::string> custmsg;  // Replaces the module name in every line.
    timeval startTime;
  };

  static constexpr uint32_t kMinBufferSize = 1024;

  // Without a log file, lines go to standard error or, with `useStdOut`, to standard output.
  explicit GTraceSingleThread(bool useStdOut = false) : out_(useStdOut ? stdout : stderr) {}

  // `maxLogSize` is the budget in MiB for `logFile` and its older files together. Returns EINVAL
  // when that file cannot be opened.
  [[nodiscard]] int Initialize(uint32_t size, uint8_t mode, bool isFileClient, const char* logFile,
                               uint32_t maxLogSize);
  [[nodiscard]] int Initialize(bool isFileClient = false, const char* logFile = nullptr) {
    return Initialize(kDefaultTraceBufferSize, GTraceMode::DEFAULT, isFileClient, logFile,
                      kDefaultMaxLogSize);
  }
  [[nodiscard]] int Initialize(const char* logFile, uint32_t maxLogSize) {
    return Initialize(kDefaultTraceBufferSize, GTraceMode::DEFAULT, false, logFile, maxLogSize);
  }
  [[nodiscard]] int Initialize(uint32_t size, const char* logFile = nullptr) {
    return Initialize(size, GTraceMode::DEFAULT, false, logFile, kDefaultMaxLogSize);
  }
  [[nodiscard]] int Initialize(uint32_t size, uint8_t mode, const char* logFile = nullptr) {
    return Initialize(size, mode, false, logFile, kDefaultMaxLogSize);
  }
  int Initialize(const char* logFile) = delete;  // It would be taken for `isFileClient`.

  // Copies the texts, each of which may be null.
  void SetHeader(const char* host, uint32_t ip, uint32_t port, uint32_t pid, const char* prg,
                 const char* custmsg);
  // Entering a continuous mode prints the header and the entries that were waiting.
  void SetMode(uint8_t mode);
  // Completes at once with 0, or with -EINVAL for an unknown module or level.
  static void SetTraceLevel(int module, int level, CallbackFunc* cb, void* cbarg);
  // The waiting entries are kept until the next dump or Resize. Returns 0, EINVAL or ENOMEM.
  [[nodiscard]] int Resize(uint32_t size);
  // Null is ignored. The stream stays the caller's; a regular file becomes private to its owner.
  void SetFile(FILE* fp);

  // Recording.

  void Record(const TraceStatement& statement, std::initializer_list<TraceArgument> arguments);
  // Reserves an entry with `len` data words for the caller to fill, and holds the lock until
  // FlushEntry. Null, with the lock released, when there is no memory for a buffer.
  [[nodiscard]] Entry* AllocEntry(uint8_t len, uint64_t** data);
  // With `forceFlush` the entry, and all that wait before it, reach the stream's file.
  void FlushEntry(Entry* e, uint64_t* data, bool forceFlush);

  // Printing.

  // Prints the waiting entries, oldest first, and forgets them.
  void Dump(bool shouldLock);
  void FlushOutput();
  // Writes the header and the entries, newest first, and keeps them. Returns the length of the
  // text, or `length` when it did not all fit.
  int Print(char* buffer, int length);

  // The pieces of the above, which take no lock. The buffer forms count like snprintf.

  // Without `formatTime` the line bears the time of the last entry instead of the start time.
  void PrintHeader(bool formatTime);
  int PrintHeader(char* buffer, int remaining);
  // Print the entry at an offset, which must hold one, and return the offset of the next.
  uint32_t PrintEntry(uint32_t index) { return PrintEntryOf(buffer_, index); }
  uint32_t PrintOldEntry(uint32_t index) { return PrintEntryOf(oldBuffer_, index); }
  int PrintEntry(char* buffer, int remaining, const Entry* e, const uint64_t* data);
  static void PrintData(FILE* out, uint8_t type, uint8_t length, const char* fmt,
                        const uint64_t* data);
  static int PrintData(char* buffer, int remaining, uint8_t type, uint8_t length, const char* fmt,
                       const uint64_t* data);

  // Offline decoding. Both report on standard output. Format addresses in an image are only ever
  // looked up, so until Dump has read the formats its entries print without their messages.

  // Loads the raw bytes of a tracer's buffer. Returns 0, EINVAL or ENOMEM.
  [[nodiscard]] int SetBuffer(const char* file, uint32_t size, uint32_t current, uint32_t next,
                              uint32_t prev, uint32_t lastEntry);
  // Prints the image with the first `lines` formats of `file`. Stops with EINVAL at an entry that
  // is damaged or whose format is missing.
  [[nodiscard]] int Dump(const char* file, uint32_t lines);

  // For whoever saves an image.
  const TraceBuffer& buffer() const { return buffer_; }

 private:
  // An entry with what it takes to print its message.
  struct Line {
    const Entry& entry;
    const uint64_t* data;
    const char* format;  // Null when it is unknown.
  };

  std::unique_lock<std::mutex> Lock(bool wanted = true);
  bool IsContinuous() const;
  void Reset(uint32_t size, uint8_t mode);
  bool MakeRoomFor(uint8_t words);
  void DiscardEntries();

  Line LineOf(const TraceBuffer& buffer, const Entry& entry) const;
  uint32_t PrintEntryOf(const TraceBuffer& buffer, uint32_t index);
  void PrintLine(const Line& line);
  int PrintLine(char* buffer, int remaining, const Line& line);
  void PrintShortLine(const Line& line);
  void WriteLine(TextSink& sink, const Line& line) const;
  static void WriteMessage(TextSink& sink, const Line& line);
  void WriteHeader(TextSink& sink) const;

  // Each leaves its text in prevTimeBuffer_. A new full text may rotate the log, so make it before
  // taking hold of the stream.
  void FormatTimeUnlessCached(const timeval& time);
  void FormatTime(const timeval& time);
  // False when the second is that of the last text, which a short line then leaves out.
  bool FormatShortTime(const timeval& time);

  bool takeLocks_ = false;
  std::mutex traceMtx_;

  uint32_t traceBufSize_ = kMinBufferSize;
  TraceBuffer buffer_;     // Allocated by the first entry.
  TraceBuffer oldBuffer_;  // From before the last Resize.
  std::vector<fmt> imageFormats_;

  uint8_t mode_ = GTraceMode::DEFAULT;
  std::optional<Header> header_;
  LogStream out_;

  timeval prevTime_{};
  bool prevTimeIsFull_ = false;
  char prevTimeBuffer_[sizeof "YYYY-MM-DD hh:mm:ss,tttt"] = "";
};

}  // namespace vesk::fs
