// Cuts a caller's write into the clusters that write-behind takes.

#include <cstdlib>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/core/write_buffer.h"
#include "fs/common/trace/trace.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {
namespace {

// A file that was opened without asking a server does not know whether it wants encryption.
int LearnWireSecurity(VesClient* client, Inode* inode) {
  if (!client->IsDataSecurityOn() || inode->dataAttrs().valid) return 0;
  VesClntFileAttr fattr;
  if (const int err = client->GetAttr(inode->primaryFid(), &fattr)) return err;
  // The answer does not reach an inode that has been invalidated.
  return inode->dataAttrs().valid ? 0 : ESTALE;
}

// Best effort: whoever may write to a file need not be allowed to change its mode.
void ClearSetIdBits(VesClient* client, Inode* inode, int mode) {
  constexpr int kSetIdBits = SetUIDPermMask | SetGIDPermMask;
  if ((mode & kSetIdBits) == 0) return;
  VesClntFileAttr change;
  change.mask = ModeBit | ServerMtimeBit | ServerCtimeBit;
  change.mode = mode & ~kSetIdBits;
  static_cast<void>(client->SetAttr(inode->primaryFid(), change));
}

// `piece` is the data that one fid holds from `fileOffset` on. An error has either sign.
int WritePiece(VesClient* client, Inode* inode, const DataAttrs& attrs, uint64_t fileOffset,
               const SourceRange& piece) {
  FidMsg filelet;
  if (const int err = client->fidmap().GetFidForOffset(client, inode, fileOffset, Fidmap::IsUpdate,
                                                       &filelet, nullptr)) {
    return err;
  }
  for (int done = 0; done < piece.length;) {
    const uint64_t offset = piece.offset + done;
    const int length = static_cast<int>(LengthWithin(kClusterSize, offset, piece.length - done));
    const WriteCluster cluster = {
        .attrs = attrs,
        .filelet = filelet,
        .offsetInPrimary = fileOffset + done,
        .data = {piece.source, piece.sourceOffset + done, offset, length},
        .endsPiece = done + length == piece.length,
    };
    if (const int err = inode->writeBehind().AddClusterToBuffer(client, inode, cluster)) return err;
    done += length;
  }
  inode->GrowFileSize(fileOffset + piece.length);
  return 0;
}

int WriteRange(VesClient* client, Inode* inode, uint64_t startOff, int length, IOVHandler& source) {
  if (const int err = LearnWireSecurity(client, inode)) return err;
  const DataAttrs attrs = inode->dataAttrs();
  ClearSetIdBits(client, inode, attrs.mode);

  for (int done = 0; done < length;) {
    const ChunkPiece piece = FirstPiece(startOff + done, length - done, attrs.chunkSize);
    const SourceRange data = {source, done, piece.offset, static_cast<int>(piece.length)};
    if (const int err = WritePiece(client, inode, attrs, startOff + done, data)) return err;
    done += data.length;
  }
  return 0;
}

}  // namespace

int VesClient::WriteBuffered(Inode* inode, uint64_t startOff, int length, int numIov,
                             const iovec* iov) {
  if (length <= 0) return 0;
  if (TotalLength(iov, numIov) < static_cast<size_t>(length)) return -EINVAL;

  TRACE_DEBUG(Client, " -- Enter WriteBuffered -- %s", inode->name());
  IOVHandler source(iov, numIov, length);
  const int err = WriteRange(this, inode, startOff, length, source);
  // A caller that has met an error may never flush what it wrote before.
  if (err != 0) static_cast<void>(inode->FlushBuffers(0));
  TRACE_DEBUG(Client, " -- Exit WriteBuffered -- %s", inode->name());
  return err != 0 ? -std::abs(err) : length;
}

}  // namespace vesk::fs
