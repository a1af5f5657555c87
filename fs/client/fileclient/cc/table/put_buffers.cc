#include "fs/client/fileclient/cc/table/put_buffers.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fs/client/fileclient/cc/table/client_put_buffers.h"
#include "fs/client/fileclient/cc/table/put_buffer.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/common/trace/printable.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

using State = DbClntPutBuffer::State;

// A column name's length, a type byte and a value's length.
constexpr uint64_t kBytesPerCell = 7;

bool IsNegative(const RowEstimate& estimate) {
  return estimate.rowTotalBytes < 0 || estimate.numFamilies < 0 || estimate.numCells < 0;
}

uint64_t EstimatedSize(const RowEstimate& estimate) {
  return static_cast<uint64_t>(estimate.rowTotalBytes) + estimate.numFamilies +
         kBytesPerCell * estimate.numCells;
}

}  // namespace

PutBuffers::PutBuffers(Table& table, FlushWaitLock& lock, ClientPutBuffers& ofClient)
    : table_(table), lock_(lock), ofClient_(ofClient) {}

// ---- Taking rows

int PutBuffers::PutRow(RowSource& source, const RowInfo& row, const RowEstimate& estimate,
                       PutBufferList* pbufs) {
  const SlowOpTimer timer;
  if (IsNegative(estimate)) return EINVAL;
  const uint64_t rowSize = EstimatedSize(estimate);
  if (rowSize > kMaxRowSize) {
    TRACE_ERROR(Client, "Skipping a large row for table %s, key = %s, size = %lu, limit = %lld",
                table_.name(), Printable(row.key.view()).c_str(), rowSize, kMaxRowSize + 1);
    return E2BIG;
  }
  if (check_and_clear_periodic_flush()) return EIO;

  Lock lock(lock_.m);
  const Buffer* pbuf = GetPutBuffer(lock, source, row.key, rowSize);
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Client, "GetPutBuffer for table %s took %lld ms", table_.name(), *ms);
  }
  if (pbuf == nullptr) return EIO;

  // The caller's list grows first: once the buffer has the row, the put must not fail.
  const bool listIt =
      pbufs != nullptr && std::find(pbufs->rbegin(), pbufs->rend(), *pbuf) == pbufs->rend();
  if (listIt && pbufs->size() == pbufs->capacity()) {
    pbufs->reserve(std::max<size_t>(1, 2 * pbufs->size()));
  }
  (*pbuf)->AddRow(row, rowSize);
  unflushedPutBytes_ += rowSize;
  if (listIt) pbufs->push_back(*pbuf);
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Client, "PutRow for table %s took %lld ms", table_.name(), *ms);
  }
  return 0;
}

// The result, like that of the next two, points into the map and is good while the lock is held.
const PutBuffers::Buffer* PutBuffers::GetPutBuffer(Lock& lock, RowSource& source, StringRef key,
                                                   uint64_t rowSize) {
  if (const Buffer* found = SearchPutBuffer(source, key, rowSize)) return found;
  CheckMemoryLimits();
  const bool mayWait = !DbClntPutBuffer::InCompletion();
  if (mayWait) WaitForMemory(lock);

  const bool mustWait = mayWait && std::exchange(mustWait_, false);
  lock.unlock();
  if (mustWait) WaitForWriterThreads();
  Buffer created = CreatePutBuffer(source, key);
  lock.lock();

  if (created == nullptr) {
    TRACE_ERROR(Client, "Failed to create put buffer -- table: %s, key %s", table_.name(),
                Printable(key.view()).c_str());
    return nullptr;
  }
  // Another thread may have been quicker.
  if (const Buffer* found = SearchPutBuffer(source, key, rowSize)) return found;
  return MakeCurrent(std::move(created));
}

// Queues the key's current buffer if it cannot take the row.
const PutBuffers::Buffer* PutBuffers::SearchPutBuffer(const RowSource& source, StringRef key,
                                                      uint64_t rowSize) {
  const SlowOpTimer timer;
  const Buffer* found = putbufMap_.Lookup(key);
  if (found != nullptr && (*found)->shouldFlush(source, rowSize)) {
    FlushPutBuffer(**std::exchange(found, nullptr));
  }
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Client, "SearchPutBuffer for table %s took %lld ms", table_.name(), *ms);
  }
  return found;
}

const PutBuffers::Buffer* PutBuffers::MakeCurrent(Buffer pbuf) {
  const TabletEntry& tablet = pbuf->tablet();
  // After a merge the range may cover buffers of the tablets that it was made of.
  FlushOverlapping(tablet.startKey, tablet.endKey);
  DbClntPutBuffer* made = pbuf.get();
  // Into the map first: a buffer that fails to enter it is freed, and must not be listed.
  putbufMap_.Insert(tablet.startKey, tablet.endKey, std::move(pbuf));
  ofClient_.AddToGlobalList(made);
  return putbufMap_.Lookup(tablet.startKey);
}

PutBuffers::Buffer PutBuffers::CreatePutBuffer(RowSource& source, StringRef key) {
  const SlowOpTimer timer;
  TabletEntry tablet;
  if (const int err = table_.tablets().GetTabletEntry(key, &tablet)) {
    TRACE_ERROR(Client, " CreatePutBuffer: table: %s, failed to get tablet entry, rc %lld",
                table_.name(), err);
    return nullptr;
  }
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Client, "CreatePutBuffer for table %s took %lld ms", table_.name(), *ms);
  }
  return std::make_shared<DbClntPutBuffer>(table_, source, std::move(tablet));
}

// ---- Holding back those who put faster than the servers take

void PutBuffers::CheckMemoryLimits() {
  TRACE_DEBUG(Client, " -- Enter CheckMemoryLimit -- table: %s", table_.name());
  const SlowOpTimer timer;
  if (unflushedPutBytes_ > PUT_BUFFER_MEMORY_THRESHOLD) {
    DbClntPutBuffer* largest = LargestPutBuffer();
    TRACE_DEBUG(Client, "CheckMemoryLimits for table %s, Flushing PutBuffer %p size = %lld",
                table_.name(), largest, largest->bytesUsed());
    FlushPutBuffer(*largest);
    TRACE_DEBUG(Client, "CheckMemoryLimits: table %s, putbufMap_.count %lld", table_.name(),
                putbufMap_.Count());
  }
  TRACE_DEBUG(Client, " -- Exit CheckMemoryLimit -- table: %s", table_.name());
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Client, "CheckMemoryLimits for table %s took %lld ms", table_.name(), *ms);
  }
}

// There must be a current buffer. Of equals, the first in key order.
DbClntPutBuffer* PutBuffers::LargestPutBuffer() const {
  DbClntPutBuffer* largest = putbufMap_.FirstOverlapping({}, {})->get();
  for (StringRef from = largest->tablet().endKey; !from.empty();) {
    const Buffer* next = putbufMap_.FirstOverlapping(from, {});
    if (next == nullptr) break;
    if ((*next)->bytesUsed() > largest->bytesUsed()) largest = next->get();
    from = (*next)->tablet().endKey;
  }
  return largest;
}

void PutBuffers::WaitForMemory(Lock& lock) {
  const uint64_t limit = PUT_BUFFER_MEMORY_THRESHOLD;
  if (flushedPutBytes_ <= limit) return;

  const SlowOpTimer timer;
  TRACE_DEBUG(Client, "START flushing table %s, bytes = %llu, limit = %llu, buffers = %lld",
              table_.name(), flushedPutBytes_, limit, queued_.size());
  lock_.c.wait(lock, [&] { return flushedPutBytes_ <= limit; });
  TRACE_DEBUG(Client, "DONE flushing table %s, bytes = %llu, limit = %llu, buffers = %lld",
              table_.name(), flushedPutBytes_, limit, queued_.size());
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Client,
                "Waiting for flushedPutBytes to go below PUT_BUFFER_MEMORY_THRESHOLD for table %s "
                "took %lld ms",
                table_.name(), *ms);
  }
}

void PutBuffers::WaitForWriterThreads() {
  const SlowOpTimer timer;
  TRACE_DEBUG(Client, "Table %s, Waiting for background threads. Too many pending requests.",
              table_.name());
  g_WriteQueue.Wait();
  TRACE_DEBUG(Client, "Table %s, Done waiting for background threads.", table_.name());
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Client, "Waiting for background threads for table %s took %lld ms", table_.name(),
                *ms);
  }
}

// ---- Queueing buffers and waiting for them

void PutBuffers::FlushPutBuffer(DbClntPutBuffer& pbuf, bool periodicFlush) {
  const TabletEntry& tablet = pbuf.tablet();
  TRACE_DEBUG(Client, "Removing from putbufMap for table %s: startKey %s, endKey %s", table_.name(),
              Printable(tablet.startKey).c_str(), Printable(tablet.endKey).c_str());
  queued_.push_back(pbuf.shared_from_this());
  putbufMap_.Remove(tablet.startKey, tablet.endKey);
  ofClient_.RemoveFromGlobalList(&pbuf);
  unflushedPutBytes_ -= pbuf.bytesUsed();
  flushedPutBytes_ += pbuf.bytesUsed();
  mustWait_ = pbuf.EnqueueFlush(periodicFlush);
}

void PutBuffers::FlushOverlapping(StringRef startKey, StringRef endKey) {
  while (const Buffer* pbuf = putbufMap_.FirstOverlapping(startKey, endKey)) FlushPutBuffer(**pbuf);
}

int PutBuffers::FlushSpecificPutBuffers(PutBufferList* pbufs, bool shouldBlock) {
  TRACE_DEBUG(Client, " -- Enter FlushSpecificPutBuffers -- table %s, count = %lld", table_.name(),
              pbufs->size());
  const PutBufferList buffers = std::exchange(*pbufs, {});
  Lock lock(lock_.m);
  for (const Buffer& pbuf : buffers) {
    if (pbuf->state() == State::kCurrent) FlushPutBuffer(*pbuf);
  }
  const int err = shouldBlock ? WaitUntilSent(lock, buffers) : 0;
  TRACE_DEBUG(Client, " -- Exit FlushSpecificPutBuffers -- table %s, err %u", table_.name(), err);
  return err;
}

int PutBuffers::FlushRange(StringRef key) {
  TRACE_DEBUG(Client, " -- Enter FlushRange -- table %s", table_.name());
  PutBufferList buffers;
  Lock lock(lock_.m);
  if (const Buffer* current = putbufMap_.Lookup(key)) FlushPutBuffer(**current);
  std::copy_if(queued_.begin(), queued_.end(), std::back_inserter(buffers),
               [&](const Buffer& pbuf) { return pbuf->tablet().Holds(key); });
  const int err = WaitUntilSent(lock, buffers);
  TRACE_DEBUG(Client, " -- Exit FlushRange -- table %s", table_.name());
  return err;
}

int PutBuffers::FlushPutBuffers() {
  Lock lock(lock_.m);
  TRACE_DEBUG(Client, " -- Enter FlushPutBuffers -- table %s, numPutBuffers = %lld", table_.name(),
              queued_.size());
  FlushOverlapping({}, {});
  // Not until none is queued: beside busy writers that might never be.
  const int err = WaitUntilSent(lock, PutBufferList(queued_.begin(), queued_.end()));
  TRACE_DEBUG(Client, " -- Exit FlushPutBuffers -- table %s", table_.name());
  return err == 0 && periodicFlushFailed_ ? EIO : err;
}

bool PutBuffers::IsEmpty() const {
  const Lock lock(lock_.m);
  return putbufMap_.Count() == 0 && queued_.empty();
}

void PutBuffers::Drain() {
  Lock lock(lock_.m);
  for (FlushOverlapping({}, {}); !queued_.empty(); FlushOverlapping({}, {})) lock_.c.wait(lock);
}

// None of `buffers` is current. Returns the first of their errors.
int PutBuffers::WaitUntilSent(Lock& lock, std::span<const Buffer> buffers) {
  if (DbClntPutBuffer::InCompletion()) {
    SendAhead(lock, buffers);
  } else {
    for (const Buffer& pbuf : buffers) WaitUntilClean(lock, *pbuf);
  }
  for (const Buffer& pbuf : buffers) {
    if (pbuf->flushError() != 0) return pbuf->flushError();
  }
  return 0;
}

// Everything up to the last of `buffers` goes, one after the other, which keeps each key's order.
void PutBuffers::SendAhead(Lock& lock, std::span<const Buffer> buffers) {
  const auto last =
      std::find_first_of(queued_.rbegin(), queued_.rend(), buffers.begin(), buffers.end());
  const PutBufferList due(queued_.begin(), last.base());
  lock.unlock();
  for (const Buffer& pbuf : due) pbuf->SendAhead();
  lock.lock();
}

void PutBuffers::WaitUntilClean(Lock& lock, const DbClntPutBuffer& pbuf) {
  lock_.c.wait(lock, [&] { return pbuf.state() == State::kClean; });
}

bool PutBuffers::check_and_clear_periodic_flush() {
  if (!periodicFlushFailed_ || !periodicFlushFailed_.exchange(false)) return false;
  TRACE_ERROR(Tabletcache, "A background flush/put failed for table %s, aborting operation",
              table_.name());
  return true;
}

// ---- For a buffer that is being sent

std::deque<PutBuffers::Buffer>::iterator PutBuffers::FindQueued(const DbClntPutBuffer& pbuf) {
  return std::find_if(queued_.begin(), queued_.end(),
                      [&](const Buffer& queued) { return queued.get() == &pbuf; });
}

PutBufferList PutBuffers::QueuedBefore(const DbClntPutBuffer& pbuf) {
  Lock lock(lock_.m);
  return {queued_.begin(), FindQueued(pbuf)};
}

void PutBuffers::WaitUntilClean(const DbClntPutBuffer& pbuf) {
  Lock lock(lock_.m);
  WaitUntilClean(lock, pbuf);
}

// As soon as this releases the lock, the table and its client may be gone.
void PutBuffers::MarkPutBufferClean(DbClntPutBuffer& pbuf) {
  TRACE_DEBUG(Client, "--- Enter MarkPutBufferClean -- table %s, pbuf = %p", table_.name(), &pbuf);
  Lock lock(lock_.m);
  queued_.erase(FindQueued(pbuf));
  flushedPutBytes_ -= pbuf.bytesUsed();
  pbuf.MarkClean();
  lock_.c.notify_all();
  TRACE_DEBUG(Client, "--- Exit MarkPutBufferClean -- table %s, pbuf = %p", table_.name(), &pbuf);
  ofClient_.NoteClean();
}

}  // namespace vesk::fs
