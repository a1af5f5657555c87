/*
 * Creates the tracers once, publishes them to all threads and passes each operation on to them.
 * Every operation fetches the array through tracers(), which is empty until Initialize has
 * succeeded, so earlier calls fall through. A statement goes to the tracer of the calling thread's
 * dispatcher queue, while header, mode and dump requests go to all. A file client with several
 * tracers also gets a detached thread that dumps them periodically.
 */
#include "fs/common/trace/trace.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include "fs/common/base/assert.h"
#include "fs/common/base/clock.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/thread.h"
#include "fs/common/trace/gtrace_single_thread.h"

namespace vesk::fs {
namespace {

constexpr std::chrono::seconds kFlushInterval(60);
constexpr size_t kMaxIndexedNameLength = 255;

std::string IndexedLogFileName(const char* logFile, int index) {
  // The inner parentheses build a string first; without them, adding '-' to logFile would move the
  // pointer. "trace" with index 3 gives "trace-3".
  return (logFile + ('-' + std::to_string(index))).substr(0, kMaxIndexedNameLength);
}

}  // namespace

static_assert(std::is_trivially_destructible_v<GTrace>, "threads trace while the process exits");

constinit GTrace GT;

int GTrace::Initialize(uint32_t size, uint8_t mode, bool isFileClient, const char* logFile,
                       uint32_t maxLogSize, uint8_t thrCount) {
  std::lock_guard lock(initMtx_);
  if (!tracers().empty()) return 0;
  const bool several = thrCount > 1;
  if (thrCount == 0 || (several && logFile == nullptr)) return EINVAL;

  auto array = std::make_unique<GTraceSingleThread[]>(thrCount);
  for (int i = 0; i < thrCount; ++i) {
    const std::string indexedName = several ? IndexedLogFileName(logFile, i) : "";
    const char* name = several ? indexedName.c_str() : logFile;
    // On failure the unique_ptr frees the tracers made so far and nothing is published, so a later
    // call can try again.
    if (int err = array[i].Initialize(size, mode, isFileClient, name, maxLogSize)) return err;
  }
  thrCount_ = thrCount;
  // The release store pairs with the acquire load in tracers(): a thread that sees the array also
  // sees thrCount_ and the initialised tracers. Ownership ends here, and the array is never freed.
  GTArray_.store(array.release(), std::memory_order_release);
  if (several && isFileClient) StartFlusher();
  return 0;
}

void GTrace::SetHeader(const char* host, uint32_t ip, uint32_t port, uint32_t pid, const char* prg,
                       const char* custmsg) {
  for (GTraceSingleThread& tracer : tracers()) tracer.SetHeader(host, ip, port, pid, prg, custmsg);
}

void GTrace::SetMode(uint8_t mode) {
  for (GTraceSingleThread& tracer : tracers()) tracer.SetMode(mode);
}

void GTrace::Dump(bool shouldLock) {
  for (GTraceSingleThread& tracer : tracers()) tracer.Dump(shouldLock);
}

void GTrace::GetTracingInfo(void* /*resp*/, CallbackFunc* cb, void* cbarg) { cb(cbarg, 0); }

std::span<GTraceSingleThread> GTrace::tracers() const {
  GTraceSingleThread* array = GTArray_.load(std::memory_order_acquire);
  if (array == nullptr) return {};
  return {array, thrCount_};
}

void GTrace::Record(const TraceStatement& statement,
                    std::initializer_list<TraceArgument> arguments) {
  VESK_ASSERT(statement.module < Module::Total && statement.level < TraceLevel::Total &&
              statement.fileId <= FileId::Total);
  const std::span<GTraceSingleThread> all = tracers();
  if (all.empty() || !ModuleInfo[statement.module].Wants(statement.level)) return;
  // Callers often trace a failure before they look at errno, and printing may change it.
  const ErrnoKeeper errnoKeeper;
  const unsigned queue = g_Dispatch.GetMyQid();
  // A thread whose queue number is beyond the array shares tracer 0.
  all[queue < all.size() ? queue : 0].Record(statement, arguments);
}

void GTrace::StartFlusher() {
  // An exit handler takes no argument, so the lambda captures nothing and reaches the flag through
  // the global GT.
  std::atexit([] { GT.shutdown_ = true; });
  // Entries are still printed when a buffer fills or an error arrives, so tracing can go on.
  if (int err = StartDetachedThread("vesk-trace", [this] { FlusherThread(this); })) {
    std::fprintf(stderr, "Failed to start the trace flusher, error %s(%d)\n", STRERROR(err), err);
  }
}

void GTrace::FlusherThread(void* gtrace) {
  auto& self = *static_cast<GTrace*>(gtrace);
  std::mutex mutex;
  std::condition_variable neverSignalled;
  std::unique_lock lock(mutex);
  // The first dump comes at once and the others follow each interval. Nothing signals the
  // condition variable; the loop ends when a wait reports shutdown_, without another dump.
  do {
    self.Dump(/*shouldLock=*/true);
  } while (
      !Clock::WaitFor(neverSignalled, lock, kFlushInterval, [&] { return self.shutdown_.load(); }));
}

}  // namespace vesk::fs
