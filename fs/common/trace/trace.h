#pragma once

// The library's log. A statement names its module and is written like printf, with no line end:
//
//   TRACE_ERROR(Client, "Lookup of %s failed, error %s(%d)", path, STRERROR(err), err);
//
// A statement that its module does not want costs one load and a branch, and its arguments are not
// evaluated. A wanted one is stored in binary form and becomes text only when it is printed.
//
// The format is a string literal. Strings (char pointers, which may be null, std::string and
// std::string_view) are copied, up to 63 bytes. Integers, enumerators and other pointers are
// widened to 64 bits, so any integer conversion suits any of them. The compiler accepts these
// shapes: up to 16 numbers, with one or two strings all before or all after them; or three or four
// strings alone.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>

#include "fs/common/trace/arguments.h"
#include "fs/common/trace/file_id.h"
#include "fs/common/trace/modules.h"
#include "fs/rpc/dispatch/dispatch.h"

#define TRACE_FATAL(module, ...) VESK_TRACE_THREAD(module, Fatal, __VA_ARGS__)
#define TRACE_ERROR(module, ...) VESK_TRACE_THREAD(module, Err, __VA_ARGS__)
#define TRACE_WARN(module, ...) VESK_TRACE_THREAD(module, Warn, __VA_ARGS__)
#define TRACE_INFO(module, ...) VESK_TRACE_THREAD(module, Info, __VA_ARGS__)
#define TRACE_DEBUG(module, ...) VESK_TRACE_THREAD(module, Debug, __VA_ARGS__)

// An error when `isError`, otherwise a statement at the lesser `level`.
#define TRACE_ERROR_OR(isError, level, module, ...)                                   \
  VESK_TRACE(::vesk::fs::Module::module,                                              \
             (isError) ? ::vesk::fs::TraceLevel::Err : ::vesk::fs::TraceLevel::level, \
             pthread_self(), __VA_ARGS__)

// For a failure that is sometimes routine: an error, but only a debug statement when `expected`.
#define TRACE_ERROR_UNLESS(expected, module, ...) \
  TRACE_ERROR_OR(!(expected), Debug, module, __VA_ARGS__)

#define VESK_TRACE_THREAD(module, level, ...) \
  VESK_TRACE(::vesk::fs::Module::module, ::vesk::fs::TraceLevel::level, pthread_self(), __VA_ARGS__)

// The general form: module and level are expressions, and `uid` is the identification word.
#define VESK_TRACE(module, level, uid, format, ...)                             \
  do {                                                                          \
    if (__builtin_expect(::vesk::fs::ModuleInfo[module].Wants(level), 0)) {     \
      static const uint16_t veskTraceFileId = ::vesk::fs::FileId::Of(__FILE__); \
      ::vesk::fs::GT.Gtrace(veskTraceFileId, __LINE__, module, level, uid,      \
                            "" format __VA_OPT__(, ) __VA_ARGS__);              \
    }                                                                           \
  } while (false)

namespace vesk::fs {

class GTraceSingleThread;

struct GTraceMode {
  enum : uint8_t {
    DEFAULT,           // Entries wait until the buffer fills, an error arrives or somebody dumps.
    CONTINUOUS,        // Each entry is printed as it is recorded.
    CONTINUOUS_SHORT,  // The same, without level, module and identification.
  };
};

inline constexpr uint32_t kDefaultTraceBufferSize = 2 << 20;
inline constexpr uint32_t kDefaultMaxLogSize = 1024;  // MiB, for all files of a log together.

// Everything of a statement but its arguments.
struct TraceStatement {
  uint16_t fileId;
  uint16_t line;
  uint8_t module;
  uint8_t level;
  uint8_t type;
  uint64_t uid;
  const char* fmt;  // Not copied, so it must last as long as the process.
};

// The front end of tracing: one tracer, or one for each dispatcher queue. Until Initialize has
// succeeded, statements are dropped and the other operations do nothing. Thread-safe when
// initialised with `isFileClient`. The tracers are never destroyed.
class GTrace {
 public:
  // Without a `logFile`, lines go to standard error, which becomes fully buffered. Several tracers
  // need one, and write to "<logFile>-<index>". Returns 0 or EINVAL; after one success it returns 0
  // and changes nothing.
  [[nodiscard]] int Initialize(uint32_t size, uint8_t mode, bool isFileClient, const char* logFile,
                               uint32_t maxLogSize, uint8_t thrCount);

  // These apply to every tracer; see GTraceSingleThread.
  void SetHeader(const char* host, uint32_t ip, uint32_t port, uint32_t pid, const char* prg,
                 const char* custmsg);
  void SetMode(uint8_t mode);
  void Dump(bool shouldLock);

  // There is nothing to report: completes at once with 0 and leaves `resp` alone.
  void GetTracingInfo(void* resp, CallbackFunc* cb, void* cbarg);

  std::span<GTraceSingleThread> tracers() const;

  template <typename... Args>
  void Gtrace(uint16_t fileId, uint16_t line, uint8_t module, uint8_t level, uint64_t uid,
              const char* fmt, const Args&... args) {
    constexpr uint8_t type = TraceShape::TypeOf({TraceArgument::kIsString<Args>...});
    static_assert(type != TraceShape::kInvalid, "no trace entry has this shape; see trace.h");
    Record({fileId, line, module, level, type, uid, fmt}, {TraceArgument(args)...});
  }

 private:
  void Record(const TraceStatement& statement, std::initializer_list<TraceArgument> arguments);
  void StartFlusher();
  static void FlusherThread(void* gtrace);

  std::mutex initMtx_;  // Taken before a tracer's mutex.
  std::atomic<GTraceSingleThread*> GTArray_{nullptr};
  uint8_t thrCount_ = 1;  // Fixed before GTArray_ is published.
  std::atomic<bool> shutdown_{false};
};

extern constinit GTrace GT;

}  // namespace vesk::fs
