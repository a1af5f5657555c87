#include "fs/client/fileclient/cc/core/write_buffer.h"

#include <cerrno>
#include <cstdlib>
#include <new>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/free_list.h"
#include "fs/common/compress/compression_type.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

// What a file server expects of a request: no further cluster once it carries more than the first
// of these, and no more of the file, however well that compresses, than the second.
constexpr int kFullWireLength = kClusterSize;
constexpr uint32_t kMaxRequestCount = 512 << 10;

// Servers that lack the newer write procedure know only LZF.
uint32_t ChooseCompressor(VesClient* client, uint8_t ofFile) {
  const bool isCodec = ofFile >= CompressionType::LZF && ofFile <= CompressionType::MaxVal;
  return isCodec && client->procedures().useMCProc() ? ofFile : uint8_t{CompressionType::LZF};
}

}  // namespace

auto& VesClntWriteBuffer::Idle() {
  static auto& avail = *new FreeList<VesClntWriteBuffer, &VesClntWriteBuffer::next_>;
  return avail;
}

VesClntWriteBuffer* VesClntWriteBuffer::Allocate(VesClient* client, Inode* inode,
                                                 const WriteCluster& first) {
  VesClntWriteBuffer* buffer = Idle().Get();
  buffer->client_ = client;
  buffer->inode_ = inode;
  buffer->offsetInPrimary_ = first.offsetInPrimary;
  WriteFileRequest& request = buffer->writeReq_;
  // A buffer that runs out of memory here is deleted, with the pages that it took: a message that
  // failed to make a field of its own may mark it present all the same.
  try {
    buffer->blocks_.Begin();
    request.Clear();
    *request.mutable_fid() = first.filelet;
    request.set_offset(first.data.offset);
    request.set_compressortype(ChooseCompressor(client, first.attrs.compressorType));
    AddCredentials(request.mutable_creds());
  } catch (...) {
    delete buffer;
    throw;
  }
  TRACE_DEBUG(Inode, "AddClusterToBuffer: table: %s, added credentials for user %lld",
              inode->name(), request.creds().uid());
  return buffer;
}

void VesClntWriteBuffer::Free() { Idle().Put(this); }

bool VesClntWriteBuffer::FlushRequired(const WriteCluster& cluster) const {
  const SourceRange& data = cluster.data;
  TRACE_DEBUG(Inode,
              "*>WBUF FlushRequired: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu "
              "off %lld",
              inode_->name(), cluster.offsetInPrimary, data.length, VESK_FID_ARGS(cluster.filelet),
              data.offset);
  if (!SameFid(writeReq_.fid(), cluster.filelet)) {
    TRACE_DEBUG(Inode, "FlushRequired: fids don't match, flush");
    return true;
  }
  if (data.offset != writeReq_.offset() + writeReq_.count()) {
    TRACE_DEBUG(Inode, "FlushRequired: req not contigous, flush");
    return true;
  }
  if (data.offset % kBlockSize != 0) {
    TRACE_DEBUG(Inode, "FlushRequired: req not aligned, flush");
    return true;
  }
  return blocks_.wirelen() > kFullWireLength || !blocks_.HasRoomFor(data) ||
         writeReq_.count() + data.length > kMaxRequestCount || !IsActingAs(writeReq_.creds());
}

bool VesClntWriteBuffer::AddCluster(const WriteCluster& cluster) {
  const SourceRange& data = cluster.data;
  TRACE_DEBUG(Inode,
              "*>WBUF Enter AddCluster: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu "
              "off %lld",
              inode_->name(), cluster.offsetInPrimary, data.length, VESK_FID_ARGS(cluster.filelet),
              data.offset);
  TRACE_DEBUG(Inode, "AddCluster: table: %s, added credentials for user %lld", inode_->name(),
              writeReq_.creds().uid());

  // The first cluster of every fid is stored plain, a filelet's as well as the primary's.
  if (cluster.attrs.canCompress && data.offset >= kClusterSize) {
    blocks_.AddCompressed(data, &writeReq_);
  } else {
    blocks_.AddPlain(data, &writeReq_);
  }
  writeReq_.set_count(writeReq_.count() + data.length);

  TRACE_DEBUG(Inode,
              "*>WBUF Exit AddCluster: File %s, offsetInPrimary %lld len %lld fid %llu.%llu.%llu "
              "off %lld wirelen %lld, niov %lld",
              inode_->name(), cluster.offsetInPrimary, data.length, VESK_FID_ARGS(cluster.filelet),
              data.offset, blocks_.wirelen(), blocks_.sendIov().size());
  return cluster.endsPiece && (blocks_.wirelen() > kFullWireLength || !aggregateWrites);
}

void VesClntWriteBuffer::Seal() {
  TRACE_DEBUG(Inode, "Enter EnqueueFlush %s", inode_->name());
  blocks_.Trim();
}

std::optional<int> VesClntWriteBuffer::TryFlushWrite() {
  int err = 0;
  try {
    err = FlushWriteBuffer();
  } catch (const std::bad_alloc&) {
    err = -ENOMEM;
  }
  // Memory that this thread lacks is no failure of the file, which would then refuse all its data.
  if (err == -ENOMEM) return std::nullopt;
  Finish(err);
  return err;
}

std::optional<int> VesClntWriteBuffer::TryFlushWrite(JNIEnv** /*env*/) { return TryFlushWrite(); }

void VesClntWriteBuffer::FailWrite(JNIEnv** /*env*/, int err) { Finish(-err); }

void VesClntWriteBuffer::Finish(int err) {
  // Before anybody is woken, so that the writer who takes this buffer's place finds the pages.
  if (sender_.TakeLostLocalAttempt()) {
    blocks_.Abandon();
  } else {
    blocks_.Reset();
  }
  inode_->writeBehind().MarkBufferClean(inode_, this, err);
}

int VesClntWriteBuffer::FlushWriteBuffer() {
  if (const int earlier = inode_->wbufErr()) return earlier;

  const ScopedUserInfo author(writeReq_.creds());
  int err = Send();
  if (err == ESTALE) {
    err = RenewFid();
    if (err == 0) err = Send();
  }
  err = std::abs(err);
  if (err != 0) {
    TRACE_ERROR(Inode,
                "FlushWrite failed: File %s, error: %s(%lld), pfid %llu.%llu.%llu, off %lld, "
                "fid %llu.%llu.%llu",
                inode_->name(), STRERROR(err), err, VESK_FID_ARGS(inode_->primaryFid()),
                offsetInPrimary_, VESK_FID_ARGS(writeReq_.fid()));
  }
  return -err;
}

int VesClntWriteBuffer::Send() {
  TRACE_DEBUG(Inode,
              "FlushWrite begin: File: %s, %lld, len: %lld, fid: %llu.%llu.%llu, off: %lld, "
              "wirelen: %lld, niov %lld",
              inode_->name(), offsetInPrimary_, writeReq_.count(), VESK_FID_ARGS(writeReq_.fid()),
              writeReq_.offset(), blocks_.wirelen(), blocks_.sendIov().size());
  if (const int err =
          sender_.DoWriteRPC(client_, inode_, &writeReq_, blocks_.isShared(), blocks_.sendIov())) {
    return err;
  }
  TRACE_DEBUG(Inode,
              "FlushWrite done: File: %s, %lld, len: %lld, fid: %llu.%llu.%llu, off: %lld, "
              "wirelen: %lld, niov %lld",
              inode_->name(), offsetInPrimary_, writeReq_.count(), VESK_FID_ARGS(writeReq_.fid()),
              writeReq_.offset(), blocks_.wirelen(), blocks_.sendIov().size());
  return 0;
}

int VesClntWriteBuffer::RenewFid() {
  Fidmap& fidmap = client_->fidmap();
  fidmap.ClearEntryForOffset(inode_, offsetInPrimary_);
  return fidmap.GetFidForOffset(client_, inode_, offsetInPrimary_, Fidmap::IsUpdate,
                                writeReq_.mutable_fid(), nullptr);
}

}  // namespace vesk::fs
