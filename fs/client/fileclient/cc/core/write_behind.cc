/*
 * Collects a file's clusters in one open buffer, seals it when it can take no more, and tracks
 * sealed buffers until their sends end. AddClusterToBuffer and FlushBuffers both seal through
 * SealOpenBuffer, which lists the buffer and hands it back only if no earlier one overlaps it. A
 * buffer handed back goes to g_WriteQueue or is sent by the flushing thread itself.
 * MarkBufferClean takes a finished buffer off the list, queues those left without a blocker, and
 * wakes the waits in Throttle and FlushBuffers.
 */
#include "fs/client/fileclient/cc/core/write_behind.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/write_buffer.h"
#include "fs/client/fileclient/cc/core/write_queue.h"
#include "fs/common/base/assert.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

FlushWaitLock& SlotOf(const Inode* inode) { return GetFWLock(inode->primaryFid()); }

void WaitForRoomInQueue() {
  TRACE_DEBUG(Inode, "Enter throttle for bgQueue");
  g_WriteQueue.Wait();
  TRACE_DEBUG(Inode, "Exit throttle for bgQueue");
}

}  // namespace

int WriteBehind::AddClusterToBuffer(VesClient* client, Inode* inode, const WriteCluster& cluster) {
  if (const int err = Error(inode)) return err;
  TRACE_DEBUG(Inode,
              "*>WBUF Enter AddClusterToBuffer: File %s, offsetInPrimary %lld fid %llu.%llu.%llu",
              inode->name(), cluster.offsetInPrimary, VESK_FID_ARGS(cluster.filelet));

  std::unique_lock fill(fillMtx_);
  bool mustWait = false;
  if (wbuf_ != nullptr && wbuf_->FlushRequired(cluster)) mustWait = QueueOpenBuffer(inode);
  if (wbuf_ == nullptr) wbuf_ = VesClntWriteBuffer::Allocate(client, inode, cluster);
  const bool mustFlush = wbuf_->AddCluster(cluster);
  if (mustFlush) mustWait |= QueueOpenBuffer(inode);
  fill.unlock();
  TRACE_DEBUG(Inode, "*>WBUF File %s, offsetInPrimary %lld fid %llu.%llu.%llu, mustFlush%lld",
              inode->name(), cluster.offsetInPrimary, VESK_FID_ARGS(cluster.filelet), mustFlush);

  // Runs with fillMtx_ released, so a waiting writer holds up neither other writers nor a flush.
  // An error from here can stem from an earlier buffer, although this cluster has already been
  // copied.
  const int err = Throttle(inode, /*hasOpenBuffer=*/!mustFlush);
  if (err == 0 && mustWait) WaitForRoomInQueue();
  TRACE_DEBUG(Inode,
              "*>WBUF Exit AddClusterToBuffer: File %s, offsetInPrimary %lld fid %llu.%llu.%llu",
              inode->name(), cluster.offsetInPrimary, VESK_FID_ARGS(cluster.filelet));
  return err;
}

int WriteBehind::Throttle(const Inode* inode, bool hasOpenBuffer) {
  const auto mayGoOn = [&] {
    // Were the limit 4, a writer with an open buffer would wait at 4 sealed ones and go on at 3.
    // An error ends the wait at any count.
    return wbufErr_ != 0 || std::ssize(sealed_) + (hasOpenBuffer ? 1 : 0) <= NumWBufToWaitBehind;
  };
  FlushWaitLock& slot = SlotOf(inode);
  std::unique_lock lock(slot.m);
  if (!mayGoOn()) {
    TRACE_DEBUG(Inode, "Enter throttle for bufs");
    slot.c.wait(lock, mayGoOn);
    TRACE_DEBUG(Inode, "Exit throttle for bufs");
  }
  return wbufErr_;
}

VesClntWriteBuffer* WriteBehind::SealOpenBuffer(const Inode* inode) {
  FlushWaitLock& slot = SlotOf(inode);
  // Room on the list first: a buffer that cannot be listed stays open, with all that it accepted.
  // Only a holder of fillMtx_ adds to the list, so the room is still there below.
  {
    std::lock_guard lock(slot.m);
    if (sealed_.size() == sealed_.capacity()) sealed_.reserve(2 * sealed_.size() + 1);
  }
  VesClntWriteBuffer* buffer = std::exchange(wbuf_, nullptr);
  buffer->Seal();

  std::lock_guard lock(slot.m);
  Sealed sealed = {buffer, nextSerial_++, buffer->begin(), buffer->end(), 0};
  for (const Sealed& earlier : sealed_) {
    // With [0, 100) and [50, 150) listed, [120, 200) gets one blocker, the second. A buffer that
    // starts just where another ends gets none.
    if (earlier.Overlaps(sealed)) ++sealed.blockers;
  }
  sealed_.push_back(sealed);
  return sealed.blockers == 0 ? buffer : nullptr;
}

bool WriteBehind::QueueOpenBuffer(const Inode* inode) {
  VesClntWriteBuffer* ready = SealOpenBuffer(inode);
  return ready != nullptr && g_WriteQueue.Enq(ready);
}

void WriteBehind::MarkBufferClean(const Inode* inode, const VesClntWriteBuffer* wbuf, int err) {
  FlushWaitLock& slot = SlotOf(inode);
  std::unique_lock lock(slot.m);
  if (wbufErr_ == 0) wbufErr_ = err;

  const auto clean = std::find_if(sealed_.begin(), sealed_.end(),
                                  [&](const Sealed& sealed) { return sealed.buffer == wbuf; });
  VESK_ASSERT(clean != sealed_.end());
  // Only buffers listed later can have counted this one as a blocker. They are queued after a
  // failure too: their flush then returns the file's error without sending, so the list still
  // drains.
  for (auto later = clean + 1; later != sealed_.end(); ++later) {
    // A writer thread must not wait for room in the queue that it drains.
    if (later->Overlaps(*clean) && --later->blockers == 0) {
      static_cast<void>(g_WriteQueue.Enq(later->buffer));
    }
  }
  sealed_.erase(clean);
  lock.unlock();
  // Threads of several files can sleep on one slot, so waking a single one might miss the right
  // one. After the unlock only the slot is touched, as the inode may be gone.
  slot.c.notify_all();
}

int WriteBehind::FlushBuffers(Inode* inode, uint64_t flushToPos) {
  const uint64_t position = flushToPos != 0 ? flushToPos : std::numeric_limits<uint64_t>::max();
  FlushWaitLock& slot = SlotOf(inode);

  std::unique_lock fill(fillMtx_);
  const bool sealOpen = wbuf_ != nullptr && wbuf_->begin() <= position;
  VesClntWriteBuffer* ready = sealOpen ? SealOpenBuffer(inode) : nullptr;
  // Read after sealing: if the open buffer got serial 7, this is 8, so the wait below covers it
  // even when it is blocked and ready is null.
  const uint64_t firstLater = nextSerial_;
  fill.unlock();

  // This thread has to wait anyway, so it spares the buffer the way through the queue.
  if (ready != nullptr) {
    const int err = ready->FlushWrite(nullptr);
    ready->Free();
    TRACE_DEBUG(Inode, "Exit EnqueueFlush %s, ret = %lld", inode->name(), err);
  }

  const auto isAwaited = [&](const Sealed& sealed) {
    return sealed.serial < firstLater && sealed.begin <= position;
  };
  std::unique_lock lock(slot.m);
  slot.c.wait(lock, [&] { return std::none_of(sealed_.begin(), sealed_.end(), isAwaited); });
  // The error may come from a buffer that begins beyond position.
  return wbufErr_;
}

int WriteBehind::Error(const Inode* inode) const {
  std::lock_guard lock(SlotOf(inode).m);
  return wbufErr_;
}

}  // namespace vesk::fs
