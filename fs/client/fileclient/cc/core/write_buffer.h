#pragma once

#include <cstdint>
#include <optional>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/staged_blocks.h"
#include "fs/client/fileclient/cc/core/write_queue.h"
#include "fs/client/fileclient/cc/core/write_request.h"

namespace vesk::fs {

// The part of a write that lies within one cluster of one fid.
struct WriteCluster {
  const DataAttrs& attrs;
  const FidMsg& filelet;
  uint64_t offsetInPrimary;  // Its offset in the file.
  SourceRange data;
  bool endsPiece;  // The write has no more for this fid.
};

// One write request in the making: a contiguous range of one fid, all by one user. It is used by
// one thread at a time: the writer that its file's WriteBehind lets fill it, then its sender.
class VesClntWriteBuffer final : public WriteBuffer {
 public:
  // A buffer of the calling thread's user that begins where `first` does. Ends with Free().
  static VesClntWriteBuffer* Allocate(VesClient* client, Inode* inode, const WriteCluster& first);

  // Whether the calling thread needs another buffer for `cluster`.
  bool FlushRequired(const WriteCluster& cluster) const;
  // True when the buffer should now be sent.
  [[nodiscard]] bool AddCluster(const WriteCluster& cluster);
  // Nothing more will be added.
  void Seal();

  // The range of the file that it holds.
  uint64_t begin() const { return offsetInPrimary_; }
  uint64_t end() const { return offsetInPrimary_ + writeReq_.count(); }

  // Sends the data as its author, unless the file has failed already, and reports to the file.
  // Returns 0 or a negative error, unless the calling thread runs out of memory for the send: the
  // buffer is then left whole and unsent, to be flushed again, and nothing is returned.
  [[nodiscard]] std::optional<int> TryFlushWrite();
  // The same on a writer thread.
  [[nodiscard]] std::optional<int> TryFlushWrite(JNIEnv** env) override;
  // Reports to the file that the data was not stored.
  void FailWrite(JNIEnv** env, int err) override;
  void Free() override;

 private:
  static auto& Idle();
  int FlushWriteBuffer();
  void Finish(int err);
  int Send();
  int RenewFid();

  VesClient* client_ = nullptr;
  Inode* inode_ = nullptr;
  uint64_t offsetInPrimary_ = 0;
  WriteFileRequest writeReq_;
  StagedBlocks blocks_;
  WriteSender sender_;
  VesClntWriteBuffer* next_ = nullptr;  // While it is idle.
};

}  // namespace vesk::fs
