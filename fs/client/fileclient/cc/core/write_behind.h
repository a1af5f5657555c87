#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace vesk::fs {

class Inode;
class VesClient;
class VesClntWriteBuffer;
struct WriteCluster;

// The data that one file has accepted and its servers have not yet confirmed. A member of Inode.
//
// One buffer at a time is open and takes data. It is then sealed and sent, in parallel with the
// file's other buffers, except that it waits for every earlier one that it overlaps: so bytes are
// stored in the order in which they were written. The first send that fails becomes the file's
// error; from then on no data is accepted and none is sent.
//
// Thread-safe. Lock order: fillMtx_, the file's FlushWaitLock ("the slot"), the writer queue.
// `inode` is always the inode that holds this object. Results are 0 or the file's error, negative.
class WriteBehind {
 public:
  // Copies the cluster into the open buffer, then waits while the file or the process has too many
  // buffers unsent.
  [[nodiscard]] int AddClusterToBuffer(VesClient* client, Inode* inode,
                                       const WriteCluster& cluster);

  // Returns when every buffer that held data before the call and begins at or below `flushToPos`
  // (0: anywhere) has been stored or has failed. Later data is not waited for. One that runs out of
  // memory to seal the open buffer throws std::bad_alloc and leaves it open.
  [[nodiscard]] int FlushBuffers(Inode* inode, uint64_t flushToPos);

  [[nodiscard]] int Error(const Inode* inode) const;

  // Ends the send of a sealed buffer with `err`. The caller must not use the inode or its client
  // afterwards: this may be what their last user was waiting for.
  void MarkBufferClean(const Inode* inode, const VesClntWriteBuffer* wbuf, int err);

 private:
  struct Sealed {
    VesClntWriteBuffer* buffer;
    uint64_t serial;
    uint64_t begin;
    uint64_t end;
    int blockers;  // Earlier buffers that overlap this one. It is sent when none is left.

    bool Overlaps(const Sealed& other) const { return begin < other.end && other.begin < end; }
  };

  // These need fillMtx_. The first returns the buffer unless it has to wait for an earlier one;
  // the second, whether the writer queue is overfull.
  VesClntWriteBuffer* SealOpenBuffer(const Inode* inode);
  bool QueueOpenBuffer(const Inode* inode);

  int Throttle(const Inode* inode, bool hasOpenBuffer);

  // Held while a cluster is copied, so that writers take turns and a flush never misses a buffer
  // that is being filled. The slot will not do for this: other files share it.
  std::mutex fillMtx_;                  // Guards the next two.
  VesClntWriteBuffer* wbuf_ = nullptr;  // The open buffer.
  uint64_t nextSerial_ = 0;

  // Guarded by the slot.
  std::vector<Sealed> sealed_;  // Oldest first.
  int wbufErr_ = 0;
};

}  // namespace vesk::fs
