#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "fs/common/base/intrusive_list.h"

struct JNIEnv_;
using JNIEnv = JNIEnv_;

namespace vesk::fs {

class FidMsg;

// Something that a writer thread can send: buffered file data, or buffered table rows.
class WriteBuffer {
 public:
  // Sends the buffer, and reports its result to its file or table, which records its errors. `env`
  // is the writer thread's own JNI environment: null until some buffer attaches the thread and
  // stores it there. Never throws: when the thread runs out of memory before the buffer's result is
  // reported, nothing is returned and the buffer is left for another try or for FailWrite(). One
  // left unsent is whole; one whose send ran through is not sent again, and keeps that result.
  [[nodiscard]] virtual std::optional<int> TryFlushWrite(JNIEnv** env) = 0;
  // Ends a buffer that TryFlushWrite() left without a result: one still unsent as a write that
  // failed with `err`, a positive error number, reported as its send's result would have been; one
  // that was sent with its send's own result. Never throws.
  virtual void FailWrite(JNIEnv** env, int err) = 0;
  // Follows the end of the buffer. The queue does not touch the buffer afterwards.
  virtual void Free() = 0;

 protected:
  ~WriteBuffer() = default;

 private:
  friend class WriteQueue;
  WriteBuffer* nextbuf_ = nullptr;
};

// Hands buffers, first in first out, to a fixed set of writer threads. Their sends overlap and end
// in any order. Thread-safe; its mutex is a leaf and is not held during a send.
class WriteQueue {
 public:
  static constexpr int kMaxQueued = 1000;

  // Starts `numThreads` (at least 1) writer threads, unless some run already, and sizes
  // NumWBufToWaitBehind from the shared page pool. Returns 0 when at least one thread runs, or
  // else a positive error number. The threads never end, so the queue must never be destroyed.
  [[nodiscard]] int Init(int numThreads);

  // Never blocks. True when the queue is now overfull: the caller should then Wait(), once it has
  // released the locks that a writer thread needs to finish a buffer.
  [[nodiscard]] bool Enq(WriteBuffer* wbuf);
  // Blocks while more than kMaxQueued buffers are queued.
  void Wait();

 private:
  [[noreturn]] void Flusher();
  WriteBuffer* Deq();
  static void Flush(WriteBuffer* wbuf, JNIEnv** env);

  std::mutex qMtx_;  // Guards everything below.
  std::condition_variable qCond_;
  std::condition_variable qfullCond_;
  IntrusiveQueue<WriteBuffer, &WriteBuffer::nextbuf_> queue_;
  int numQueued_ = 0;
  int numThreads_ = 0;
};

extern WriteQueue& g_WriteQueue;

// How many unsent buffers a file may have before its writers wait.
extern std::atomic<int> NumWBufToWaitBehind;

// Guards the buffers of the files and tables that share it, and carries the waits for them. Since
// it is shared, wait with a predicate and wake with notify_all(). It outlives every inode, and is
// taken before the writer queue's mutex and the page pools'.
struct FlushWaitLock {
  std::mutex m;
  std::condition_variable c;
};

// A file's slots in the two process-wide lock tables, which need no start-up. The second guards a
// table's tablet map and schema. Both are chosen by the keyed hash of the whole id, so ids picked
// to share a slot in one process spread in the next.
FlushWaitLock& GetFWLock(const FidMsg& primaryFid);
std::mutex& GetTBLock(const FidMsg& primaryFid);

}  // namespace vesk::fs
