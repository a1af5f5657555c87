#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "fs/client/fileclient/cc/core/write_queue.h"
#include "fs/client/fileclient/cc/table/row_source.h"
#include "fs/server/db/range_map.h"

namespace vesk::fs {

class ClientPutBuffers;
class DbClntPutBuffer;
class Table;

// The buffers that took the rows of one caller, each once.
using PutBufferList = std::vector<std::shared_ptr<DbClntPutBuffer>>;

// What a host says of a row's size. It decides when a buffer is full, and need not be exact.
struct RowEstimate {
  int64_t rowTotalBytes = 0;
  int32_t numFamilies = 0;
  int32_t numCells = 0;
};

// The rows of one table that have been accepted but not yet stored. Each tablet has at most one
// current buffer, which takes rows. A buffer that is full, old or asked for is queued for the
// writer threads, and is clean once its send has ended, well or badly.
//
// A failed send is reported to those who wait for that buffer, to its asynchronous puts, and
// through the table's failure flag to one later operation. The error of a send is that of the
// source, of a tablet lookup or of the call; EACCES or EINVAL when rows were refused; or -EINVAL
// for a reply that does not match its request.
//
// A completion runs on a writer thread, before its own buffer is clean, so it can wait neither for
// that buffer nor for a free writer. Its puts are therefore never held back, and a flush that it
// asks for sends the rows on its own thread and does not wait for their completions.
//
// Thread-safe. The table's flush-wait lock guards it and the state of its buffers, and comes before
// the mutexes of ClientPutBuffers and of the writer queue.
class PutBuffers {
 public:
  // The most that a row may have, by its estimate and when encoded.
  static constexpr uint64_t kMaxRowSize = 0xFFFFFF - 1;

  PutBuffers(Table& table, FlushWaitLock& lock, ClientPutBuffers& ofClient);

  // Buffers `row` under the calling thread's identity, and adds the buffer to `pbufs` if given. The
  // key is copied. Waits while too much is unsent. After an error the handle is still the caller's:
  //   EINVAL  a negative estimate
  //   E2BIG   too large an estimate
  //   EIO     the tablet cannot be found, or the failure flag was set, which this clears
  [[nodiscard]] int PutRow(RowSource& source, const RowInfo& row, const RowEstimate& estimate,
                           PutBufferList* pbufs = nullptr);

  // ---- Flushing. Each returns the first error of the sends that it waited for, and leaves the
  // failure flag as it is.

  // Queues the buffers of `pbufs` and empties it. Waits for them if `shouldBlock`.
  [[nodiscard]] int FlushSpecificPutBuffers(PutBufferList* pbufs, bool shouldBlock);
  // Returns once the rows buffered for `key` so far have been sent.
  [[nodiscard]] int FlushRange(StringRef key);
  // The same for all keys. With no such error it returns EIO while the failure flag is set.
  [[nodiscard]] int FlushPutBuffers();

  // No buffer is being filled, sent or completed.
  bool IsEmpty() const;

  // For the end of the table: returns once no buffer is left, whatever completions put meanwhile.
  void Drain();

  // ---- The failure flag

  void set_periodic_flush_failed(bool failed) { periodicFlushFailed_ = failed; }
  // True for one caller after any number of failures. That caller must fail its operation.
  [[nodiscard]] bool check_and_clear_periodic_flush();

 private:
  friend class DbClntPutBuffer;

  using Lock = std::unique_lock<std::mutex>;
  using Buffer = std::shared_ptr<DbClntPutBuffer>;

  // Those that are given the lock may release it for a while.
  const Buffer* GetPutBuffer(Lock& lock, RowSource& source, StringRef key, uint64_t rowSize);
  void WaitForMemory(Lock& lock);
  int WaitUntilSent(Lock& lock, std::span<const Buffer> buffers);
  void SendAhead(Lock& lock, std::span<const Buffer> buffers);
  void WaitUntilClean(Lock& lock, const DbClntPutBuffer& pbuf);

  // These need the lock.
  const Buffer* SearchPutBuffer(const RowSource& source, StringRef key, uint64_t rowSize);
  const Buffer* MakeCurrent(Buffer pbuf);
  void CheckMemoryLimits();
  DbClntPutBuffer* LargestPutBuffer() const;
  void FlushOverlapping(StringRef startKey, StringRef endKey);
  std::deque<Buffer>::iterator FindQueued(const DbClntPutBuffer& pbuf);
  void FlushPutBuffer(DbClntPutBuffer& pbuf, bool periodicFlush = false);

  // These must not have it.
  void WaitForWriterThreads();
  Buffer CreatePutBuffer(RowSource& source, StringRef key);
  PutBufferList QueuedBefore(const DbClntPutBuffer& pbuf);
  void WaitUntilClean(const DbClntPutBuffer& pbuf);
  void MarkPutBufferClean(DbClntPutBuffer& pbuf);

  Table& table_;
  FlushWaitLock& lock_;
  ClientPutBuffers& ofClient_;

  RangeMap<Buffer> putbufMap_;      // The current buffers.
  std::deque<Buffer> queued_;       // In the order of the writer queue.
  uint64_t unflushedPutBytes_ = 0;  // The estimates of the rows in the one,
  uint64_t flushedPutBytes_ = 0;    // and in the other.
  bool mustWait_ = false;           // The writer queue was overfull when it last got a buffer.

  std::atomic<bool> periodicFlushFailed_ = false;
};

}  // namespace vesk::fs
