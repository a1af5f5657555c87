#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "fs/common/base/unique_fd.h"

namespace vesk::fs {

// The stream that a tracer writes to: a standard stream, a caller's, or a log file that is rotated
// by size. Lines name users and paths, so files are for their owner only. Failures are reported on
// standard error and never leave it without a stream. Not thread-safe.
class LogStream {
 public:
  static constexpr size_t kFlushBufferSize = 4096;

  // How a log's total size in MiB is spread over its files.
  struct Limits {
    static Limits For(uint32_t maxLogSize);

    uint32_t maxNumOfLogFiles;  // The current one included.
    uint32_t maxSizePerLogFile;
  };

  // `standard` is the standard stream to use when there is no log file.
  explicit LogStream(FILE* standard) : standard_(standard), outfp_(standard) {}

  FILE* get() const { return outfp_; }
  void Flush() { std::fflush(outfp_); }

  // Appends to `name`, which is rotated from now on. Returns 0 or EINVAL.
  [[nodiscard]] int OpenLogFile(const char* name, uint32_t maxLogSize);
  // Makes the standard stream fully buffered, for the whole process.
  void UseStandardStream();
  // `fp` stays the caller's to close. Rotation goes on as before.
  void SetFile(FILE* fp);
  // For offline decoding.
  void UseStdOut();

  bool shouldRotateLog() const { return shouldRotateLog_; }
  // Looks at the file only once in many calls, and is false for the others.
  bool IsLogFileReachedLimit();
  // NAME becomes NAME.1, NAME.1 becomes NAME.2 and so on. True when a new NAME has been started.
  // Never throws: without memory for the names it keeps to NAME.
  bool RotateLog();

 private:
  bool Open(int flags, const char* mode);
  void SwitchTo(FILE* fp);
  void RenameOldLogFiles() const;
  std::string OldLogFileName(uint32_t age) const;

  FILE* const standard_;
  FILE* outfp_;
  char fileBuffer_[kFlushBufferSize];
  UniqueFile logFile_;  // Set while outfp_ is a stream that we opened. Writes through fileBuffer_.
  std::string logFileName_;
  Limits limits_{};
  bool shouldRotateLog_ = false;
  int lineCount_ = 0;  // Size checks since the file was last looked at.
};

}  // namespace vesk::fs
