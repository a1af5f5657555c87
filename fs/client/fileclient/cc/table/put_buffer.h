#pragma once

#include <bitset>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "fs/client/fileclient/cc/core/write_queue.h"
#include "fs/client/fileclient/cc/table/row_source.h"
#include "fs/client/fileclient/cc/table/tablet_entry.h"
#include "fs/common/base/intrusive_list.h"
#include "fs/server/common/arena.h"

namespace vesk::fs {

class PutPayload;
class PutRequest;
class SchemaWatch;
class Table;

// Rows that one user has put into one tablet, to be sent together.
//
// It is shared by its table, the writer queue and whoever waits for it, and may outlive the table,
// which it no longer touches once it is clean. The table's flush-wait lock guards it. The keys of a
// queued buffer never change, so they may be read without.
class DbClntPutBuffer final : public WriteBuffer,
                              public ListEntry<>,
                              public std::enable_shared_from_this<DbClntPutBuffer> {
 public:
  enum class State { kCurrent, kQueued, kClean };

  // For the user of the calling thread.
  DbClntPutBuffer(Table& table, RowSource& source, TabletEntry tablet);
  ~DbClntPutBuffer();

  // ---- These never change.

  const TabletEntry& tablet() const { return tablet_; }
  int64_t ctime() const { return ctime_; }  // In seconds.

  // ---- These need the lock.

  State state() const { return state_; }
  uint64_t bytesUsed() const { return bytesUsed_; }  // By the rows' estimates.
  int flushError() const { return flushError_; }     // Once it is clean, or after SendAhead().

  // Whether the calling thread's next row, of that estimated size, belongs into another buffer.
  bool shouldFlush(const RowSource& source, uint64_t needed) const;
  void AddRow(const RowInfo& row, uint64_t rowSize);
  // Hands the buffer to the writer queue. True when that is now overfull.
  [[nodiscard]] bool EnqueueFlush(bool periodicFlush);
  void MarkClean() { state_ = State::kClean; }

  // ---- These must not have it.

  // Has the table queue the buffer, if it is still current.
  void FlushPutBufferWithLocks(bool periodicFlush);

  // Returns once the rows of a queued buffer have been sent, by this thread if no other has begun.
  // All that were queued before it must have been. Its completion is left to its writer thread.
  void SendAhead();

  // Whether the calling thread is inside RowSource::Complete(), for any buffer.
  static bool InCompletion();

 private:
  using SortedRows = std::span<RowInfo* const>;

  // A key's slot is its hash, cut down.
  static constexpr size_t kKeySlots = 1 << 15;
  using SlotSet = std::bitset<kKeySlots>;

  // ---- On a writer thread.

  std::optional<int> TryFlushWrite(JNIEnv** env) override;
  void FailWrite(JNIEnv** env, int err) override;
  void Free() override;

  void FlushPut(JNIEnv** env);
  void CompleteEachRow(JNIEnv* env);
  // Runs `send` unless it has run through already; one that throws leaves the rows unsent, for the
  // next try. Not std::call_once, whose flag some runtimes leave taken when the callable throws, so
  // that the next try waits for ever.
  template <typename Send>
  void SendOnce(Send send) {
    std::lock_guard lock(sendMtx_);
    if (sent_) return;
    send();
    sent_ = true;
  }
  bool AttachThread(JNIEnv** env);
  std::vector<RowInfo*> SortRows();
  int EncodeAndSend(JNIEnv* env, SortedRows rows, SchemaWatch& schemaWatch);
  int PreparePutRequest(JNIEnv* env, SortedRows rows, PutPayload* payload, PutRequest* putReq);
  void WaitForEarlierRows(SortedRows rows);
  bool SharesKeyWith(SortedRows rows, const SlotSet& slots) const;
  void RecordResult(int result);
  void CompleteRows(JNIEnv* env, SortedRows rows);
  // Calls RowSource::Complete() with the send's result. Never throws.
  void Complete(JNIEnv* env, std::span<void* const> putObjs);
  void ReleaseRow(JNIEnv* env, RowInfo& row);

  Table& table_;
  FlushWaitLock& lock_;
  RowSource& source_;
  const TabletEntry tablet_;
  const int64_t ctime_;
  CredentialsMsg creds_;

  State state_ = State::kCurrent;
  Arena keys_{ArenaDbg::TagPut};
  std::vector<RowInfo> rowInfoVec_;  // In the order of arrival.
  std::vector<uint16_t> keySlots_;   // Of those rows.
  uint64_t bytesUsed_ = 0;
  bool hasLargeRow_ = false;
  // Whether the rows were sent, or ended unsent: once, by whichever thread comes first (SendOnce).
  std::mutex sendMtx_;
  bool sent_ = false;
  int flushError_ = 0;  // Written under `sendMtx_`, not under the lock.
  std::shared_ptr<DbClntPutBuffer> heldByWriteQueue_;
};

}  // namespace vesk::fs
