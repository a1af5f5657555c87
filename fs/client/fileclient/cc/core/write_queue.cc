#include "fs/client/fileclient/cc/core/write_queue.h"

#include <array>
#include <cerrno>
#include <chrono>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/common/base/assert.h"
#include "fs/common/base/clock.h"
#include "fs/common/base/thread.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"

namespace vesk::fs {
namespace {

// Java callbacks run on the writer threads.
constexpr size_t kWriterStackSize = 1 << 20;

// How often a writer thread tries a buffer whose send runs out of memory, and how long it waits
// before each further try.
constexpr int kSendAttempts = 4;
constexpr std::chrono::milliseconds kPauseForMemory{50};

constexpr int kInitialBuffersPerFile = 160;
constexpr int kMaxBuffersPerFile = 500;
// A little more than a buffer takes, so that a file that writes flat out leaves pages for reads.
constexpr int kSharedPagesPerBuffer = 18;

constexpr size_t kFlushWaitSlots = 97;
constexpr size_t kTableLockSlots = 7;

int BuffersPerFile(int sharedPages) {
  const int buffers = sharedPages / kSharedPagesPerBuffer;
  return buffers == 0 ? kMaxBuffersPerFile : std::min(buffers, kMaxBuffersPerFile);
}

// Servers choose the ids, so a fixed formula would let them put chosen files on one lock.
size_t SlotKey(const FidMsg& fid) { return FidKey::Hash()(FidKey::Of(fid)); }

}  // namespace

WriteQueue& g_WriteQueue = *new WriteQueue;
std::atomic<int> NumWBufToWaitBehind = kInitialBuffersPerFile;

int WriteQueue::Init(int numThreads) {
  VESK_ASSERT(numThreads > 0);
  NumWBufToWaitBehind = BuffersPerFile(shmem.TotalPages());

  std::lock_guard lock(qMtx_);
  if (numThreads_ > 0) return 0;
  for (; numThreads_ < numThreads; ++numThreads_) {
    const int err = StartDetachedThread(
        "vesk-writer", [this] { Flusher(); }, kWriterStackSize);
    if (err != 0) return numThreads_ > 0 ? 0 : err;
  }
  return 0;
}

bool WriteQueue::Enq(WriteBuffer* wbuf) {
  std::unique_lock lock(qMtx_);
  queue_.PushBack(wbuf);
  const bool overfull = ++numQueued_ > kMaxQueued;
  lock.unlock();
  qCond_.notify_one();
  return overfull;
}

void WriteQueue::Wait() {
  std::unique_lock lock(qMtx_);
  qfullCond_.wait(lock, [this] { return numQueued_ <= kMaxQueued; });
}

WriteBuffer* WriteQueue::Deq() {
  std::unique_lock lock(qMtx_);
  qCond_.wait(lock, [this] { return !queue_.empty(); });
  if (--numQueued_ == kMaxQueued) qfullCond_.notify_all();
  return queue_.PopFront();
}

void WriteQueue::Flusher() {
  JNIEnv* env = nullptr;
  for (;;) {
    WriteBuffer* wbuf = Deq();
    Flush(wbuf, &env);
    wbuf->Free();
  }
}

// Memory that is short now may be given back soon by the threads that hold it. Until then the
// buffer keeps its thread, as a slow send would; the others go on with the queue.
void WriteQueue::Flush(WriteBuffer* wbuf, JNIEnv** env) {
  for (int attempt = 1;; ++attempt) {
    if (wbuf->TryFlushWrite(env)) return;
    if (attempt == kSendAttempts) break;
    Clock::Sleep(kPauseForMemory);
  }
  TRACE_ERROR(Client, "A writer thread found no memory to send a buffer in %lld attempts",
              kSendAttempts);
  wbuf->FailWrite(env, ENOMEM);
}

FlushWaitLock& GetFWLock(const FidMsg& primaryFid) {
  static auto& fwlTab = *new std::array<FlushWaitLock, kFlushWaitSlots>;
  return fwlTab[SlotKey(primaryFid) % fwlTab.size()];
}

std::mutex& GetTBLock(const FidMsg& primaryFid) {
  static auto& tableLocks = *new std::array<std::mutex, kTableLockSlots>;
  return tableLocks[SlotKey(primaryFid) % tableLocks.size()];
}

}  // namespace vesk::fs
