#include "fs/client/fileclient/cc/table/put_buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <new>
#include <string_view>
#include <utility>

#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/client/fileclient/cc/table/put_payload.h"
#include "fs/client/fileclient/cc/table/put_sender.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

constexpr auto CompareRow = [](const RowInfo* a, const RowInfo* b) { return a->key < b->key; };

constinit thread_local bool inCompletion = false;

uint64_t TargetSize() { return TARGET_PUTBUFFER_SIZE.load(std::memory_order_relaxed); }

// Makes room for one more element, growing by as much as a push would.
template <typename T>
void ReserveOneMore(std::vector<T>& elements) {
  if (elements.size() == elements.capacity()) {
    elements.reserve(std::max<size_t>(1, 2 * elements.capacity()));
  }
}

}  // namespace

DbClntPutBuffer::DbClntPutBuffer(Table& table, RowSource& source, TabletEntry tablet)
    : table_(table),
      lock_(GetFWLock(table.fid())),
      source_(source),
      tablet_(std::move(tablet)),
      ctime_(static_cast<int64_t>(Clock::NowSeconds())) {
  TRACE_DEBUG(Client, "Alloc putBuf");
  AddCredentials(&creds_);
}

DbClntPutBuffer::~DbClntPutBuffer() { TRACE_DEBUG(Client, "InternalFree: Freeing putBuf"); }

bool DbClntPutBuffer::shouldFlush(const RowSource& source, uint64_t needed) const {
  // All rows of a request are written with one user's rights.
  if (&source != &source_ || !IsActingAs(creds_)) return true;
  // A row that would overfill any buffer might as well join this one.
  return needed > TargetSize() ? hasLargeRow_ : needed + bytesUsed_ > TargetSize();
}

void DbClntPutBuffer::AddRow(const RowInfo& row, uint64_t rowSize) {
  // All that may run out of memory comes first, so that the row is taken whole or not at all: a
  // put that fails must neither be sent nor leave a key in the caller's bytes.
  ReserveOneMore(rowInfoVec_);
  ReserveOneMore(keySlots_);
  RowInfo kept = row;
  kept.key.CopyMem(row.key, &keys_);
  rowInfoVec_.push_back(kept);
  keySlots_.push_back(std::hash<std::string_view>()(row.key.view()) % kKeySlots);
  bytesUsed_ += rowSize;
  hasLargeRow_ |= rowSize > TargetSize();
}

bool DbClntPutBuffer::EnqueueFlush(bool periodicFlush) {
  TRACE_DEBUG(Client, " -- Enter EnqueueFlush -- table %s, periodicFlush = %lld", table_.name(),
              periodicFlush);
  state_ = State::kQueued;
  heldByWriteQueue_ = shared_from_this();
  const bool overfull = g_WriteQueue.Enq(this);
  TRACE_DEBUG(Client, " -- Exit EnqueueFlush -- table %s, periodicFlush = %lld", table_.name(),
              periodicFlush);
  return overfull;
}

void DbClntPutBuffer::FlushPutBufferWithLocks(bool periodicFlush) {
  std::lock_guard lock(lock_.m);
  if (state_ == State::kCurrent) table_.puts().FlushPutBuffer(*this, periodicFlush);
}

void DbClntPutBuffer::SendAhead() {
  SendOnce([&] {
    const ScopedUserInfo author(creds_);
    SchemaWatch schemaWatch(table_.schema());
    JNIEnv* env = nullptr;
    RecordResult(AttachThread(&env) ? EncodeAndSend(env, SortRows(), schemaWatch) : EIO);
  });
}

bool DbClntPutBuffer::InCompletion() { return inCompletion; }

std::optional<int> DbClntPutBuffer::TryFlushWrite(JNIEnv** env) {
  TRACE_DEBUG(Client,
              " -- Enter FlushPut -- table %s, pbufptr = %p, nsiov_ = 0, pageSize = %lld, "
              "periodicFlush = 1",
              table_.name(), this, kPageSize);
  const SlowOpTimer timer;
  try {
    FlushPut(env);
  } catch (const std::bad_alloc&) {
    // Before the send handed any row on, or the send would have settled them, or after it had,
    // before any completion: either way the buffer is as it was, and may be flushed again.
    TRACE_ERROR(Client, "FlushPut for table %s ran out of memory", table_.name());
    return std::nullopt;
  }
  TRACE_DEBUG(Client, " -- Exit FlushPut -- table %s, pbufptr = %p, periodicFlush = 1, err = %lld",
              table_.name(), this, flushError_);
  if (const auto ms = timer.Slow(); ms && flushError_ == 0) {
    TRACE_ERROR(Client, "FlushPut for table %s took %lld ms", table_.name(), *ms);
  }
  table_.puts().MarkPutBufferClean(*this);
  return flushError_;
}

// Only its completions are left, for which memory may still be short: each row goes on its own.
void DbClntPutBuffer::FailWrite(JNIEnv** env, int err) {
  SendOnce([&] { RecordResult(err); });
  if (AttachThread(env)) CompleteEachRow(*env);
  table_.puts().MarkPutBufferClean(*this);
}

void DbClntPutBuffer::CompleteEachRow(JNIEnv* env) {
  for (RowInfo& row : rowInfoVec_) {
    if (row.type == RowInfo::kAsyncPut && row.putObj != nullptr) {
      void* const putObj = row.putObj;
      Complete(env, {&putObj, 1});
    }
  }
  for (RowInfo& row : rowInfoVec_) ReleaseRow(env, row);
}

void DbClntPutBuffer::Free() {
  TRACE_DEBUG(Client, "Free: Freeing putBuf");
  const auto mayBeTheLast = std::move(heldByWriteQueue_);
}

void DbClntPutBuffer::FlushPut(JNIEnv** env) {
  const bool attached = AttachThread(env);
  // For the tablet lookups and the schema refresh that the send may need.
  const ScopedUserInfo author(creds_);
  SchemaWatch schemaWatch(table_.schema());

  const std::vector<RowInfo*> rows = SortRows();
  // Before the send is claimed: this may wait for a completion that needs it made.
  WaitForEarlierRows(rows);
  SendOnce([&] { RecordResult(attached ? EncodeAndSend(*env, rows, schemaWatch) : EIO); });
  if (attached) CompleteRows(*env, rows);
}

bool DbClntPutBuffer::AttachThread(JNIEnv** env) {
  const int err = source_.AttachThread(env);
  if (err != 0) std::fprintf(stderr, "Failed to attach to JVM, error %d\n", err);
  return err == 0;
}

std::vector<RowInfo*> DbClntPutBuffer::SortRows() {
  std::vector<RowInfo*> rows;
  rows.reserve(rowInfoVec_.size());
  for (RowInfo& row : rowInfoVec_) rows.push_back(&row);
  // The server applies rows in order, so those of one key must stay as they were put.
  std::stable_sort(rows.begin(), rows.end(), CompareRow);
  return rows;
}

int DbClntPutBuffer::EncodeAndSend(JNIEnv* env, SortedRows rows, SchemaWatch& schemaWatch) {
  // Made for a row whose put then ran out of memory, it has nothing to send.
  if (rows.empty()) return 0;
  TRACE_DEBUG(Client, "FlushPut: table %s, nsiov_ = %lld", table_.name(), PagesFor(bytesUsed_));
  PutPayload payload(bytesUsed_);
  // Kept by each writer thread, since a new one would allocate three times for each row.
  thread_local PutRequest putReq;
  putReq.Clear();
  if (const int err = PreparePutRequest(env, rows, &payload, &putReq)) {
    TRACE_ERROR(Client, "Failed to prepare put request for table %s", table_.name());
    return err;
  }
  TRACE_DEBUG(Client,
              "FlushPut: Sending PutRPC: pbufptr=%p, bytescopied = %lld, currentiov = %lld, "
              "currentoff = %lld, rows = %lld",
              this, payload.size(), payload.size() / kPageSize, payload.size() % kPageSize,
              rows.size());
  PutSender sender(table_, creds_, rows, payload, schemaWatch);
  int err = 0;
  try {
    err = sender.Send(tablet_, &putReq);
  } catch (const std::bad_alloc&) {
    // Some rows may be stored already, so none may go again: the send ends here.
    if (!sender.calledServer()) throw;
    TRACE_ERROR(Client, "FlushPut for table %s ran out of memory while it sent", table_.name());
    err = ENOMEM;
  }
  // Only now, since a send that runs out of memory before it calls a server is made again.
  for (RowInfo* row : rows) {
    if (row->type != RowInfo::kAsyncPut) ReleaseRow(env, *row);
  }
  return err;
}

int DbClntPutBuffer::PreparePutRequest(JNIEnv* env, SortedRows rows, PutPayload* payload,
                                       PutRequest* putReq) {
  TRACE_DEBUG(Client,
              " -- Enter PreparePutRequest -- table %s, nsiov_ = %lld, currentIov_ = 0, pageSize = "
              "%lld, totalRows_ = %lld",
              table_.name(), PagesFor(bytesUsed_), kPageSize, rows.size());
  TRACE_DEBUG(Client, "-- AllocIovs -- table %s, nsiov_ = %lld, currentIov_ = 0, pageSize = %lld",
              table_.name(), PagesFor(bytesUsed_), kPageSize);
  putReq->mutable_compressedrows()->Reserve(static_cast<int>(rows.size()));
  for (RowInfo* row : rows) {
    TRACE_DEBUG(Client, "PreparePutRequest: Table %s, nsiov_ = %lld, currentIov_ = %lld",
                table_.name(), PagesFor(bytesUsed_), payload->size() / kPageSize);
    if (const int err = payload->AddRow(source_, env, *row, putReq->add_compressedrows())) {
      return err;
    }
  }
  TRACE_DEBUG(Client, " -- Exit PreparePutRequest -- table %s, nsiov_ = %lld", table_.name(),
              PagesFor(payload->size()));
  return 0;
}

// Buffers go out side by side, so an older put of a key could land after ours. The wait cannot
// deadlock: the writer queue is first in, first out, so every earlier buffer has its thread.
void DbClntPutBuffer::WaitForEarlierRows(SortedRows rows) {
  SlotSet slots;
  for (const uint16_t slot : keySlots_) slots.set(slot);
  for (const auto& earlier : table_.puts().QueuedBefore(*this)) {
    if (earlier->SharesKeyWith(rows, slots)) table_.puts().WaitUntilClean(*earlier);
  }
}

// `slots` are those of `rows`. They rule out nearly every key without a search.
bool DbClntPutBuffer::SharesKeyWith(SortedRows rows, const SlotSet& slots) const {
  for (size_t i = 0; i < keySlots_.size(); ++i) {
    if (slots[keySlots_[i]] &&
        std::binary_search(rows.begin(), rows.end(), &rowInfoVec_[i], CompareRow)) {
      return true;
    }
  }
  return false;
}

void DbClntPutBuffer::RecordResult(int result) {
  sent_ = true;  // Whatever follows, the rows have their result and are not sent again.
  flushError_ = result;
  if (result == 0) return;
  TRACE_ERROR(Client, "Marking Flush-failed for table %s", table_.name());
  table_.puts().set_periodic_flush_failed(true);
}

void DbClntPutBuffer::CompleteRows(JNIEnv* env, SortedRows rows) {
  std::vector<void*> asyncPuts;
  for (const RowInfo* row : rows) {
    if (row->type == RowInfo::kAsyncPut) asyncPuts.push_back(row->putObj);
  }
  if (!asyncPuts.empty()) {
    TRACE_DEBUG(Client, "FlushPut: Table %s, Found %lld async rows issuing callbacks",
                table_.name(), asyncPuts.size());
    Complete(env, asyncPuts);
  }
  for (RowInfo* row : rows) ReleaseRow(env, *row);
}

// The completion is the host's, and has had the rows once it is called, whatever it reported of
// them before it ran out of memory: it is never called for them again, and its failure ends here.
void DbClntPutBuffer::Complete(JNIEnv* env, std::span<void* const> putObjs) {
  const bool outer = std::exchange(inCompletion, true);
  try {
    source_.Complete(env, putObjs, flushError_);
  } catch (const std::bad_alloc&) {
    TRACE_ERROR(Client, "A completion for table %s ran out of memory", table_.name());
  }
  inCompletion = outer;
}

void DbClntPutBuffer::ReleaseRow(JNIEnv* env, RowInfo& row) {
  if (void* putObj = std::exchange(row.putObj, nullptr)) source_.Release(env, putObj);
}

}  // namespace vesk::fs
