/*
 * Copies the data of one write into at most sixteen pages and describes it twice: as block entries
 * in the request and as iovecs for the transport. A caller begins, asks whether each cluster has
 * room, adds it plain or compressed, trims, sends, and then resets or abandons. Blocks are written
 * at the cursor, which follows from fill_.ctotal, and Commit() then moves it past them. A cluster
 * goes in whole or is taken back to the mark set before it.
 */
#include "fs/client/fileclient/cc/core/staged_blocks.h"

#include <algorithm>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/common/base/assert.h"
#include "fs/common/compress/compressor.h"
#include "fs/common/compress/xor_crc32.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {
namespace {

// A plain block that starts a page must also end in it, and the compressor must take a whole block
// at once.
static_assert(kBlockSize == kPageSize && kBlockSize == CompressChunkSize);

// A compressed block may run on into the next page.
constexpr int kMaxRunsPerBlock = 2;

// The part of `cluster` from its byte `skip` to the next block boundary.
SourceRange BlockAt(const SourceRange& cluster, int skip) {
  const uint64_t offset = cluster.offset + skip;
  const int length = static_cast<int>(LengthWithin(kBlockSize, offset, cluster.length - skip));
  return {cluster.source, cluster.sourceOffset + skip, offset, length};
}

}  // namespace

void StagedBlocks::Begin() {
  if (!pages_.TakeShared(kMaxPages)) pages_.TakeRegular(kMaxPages);
}

void StagedBlocks::Reset() {
  pages_.Release();
  fill_ = {};
}

void StagedBlocks::Abandon() {
  pages_.Abandon();
  fill_ = {};
}

bool StagedBlocks::HasRoomFor(const SourceRange& cluster) const {
  // The worst case is two iovecs for each block and a page for each block touched. A partly used
  // page counts as full, since no plain block can start in it: with ctotal inside the third page,
  // a cluster may touch at most 13 blocks.
  constexpr int kMaxRunsPerCluster = kMaxRunsPerBlock * kClusterSize / kBlockSize;
  return fill_.nsendiov + kMaxRunsPerCluster <= MaxSendIov &&
         PagesFor(fill_.ctotal) + BlocksTouched(cluster.offset, cluster.length) <= kMaxPages;
}

void StagedBlocks::AddPlain(const SourceRange& cluster, WriteFileRequest* request) {
  const Mark before = MarkOf(*request);
  try {
    AddPlainBlocks(cluster, request);
  } catch (...) {
    TakeBack(before, request);
    throw;
  }
}

void StagedBlocks::AddCompressed(const SourceRange& cluster, WriteFileRequest* request) {
  const Mark before = MarkOf(*request);
  try {
    if (TryCompressed(cluster, request)) return;
    // The blocks before the one that declined have already left entries and iovecs; if they
    // stayed, their data would be sent twice.
    TakeBack(before, request);
    AddPlainBlocks(cluster, request);
  } catch (...) {
    TakeBack(before, request);
    throw;
  }
  auto& entries = *request->mutable_blockinfo();
  // Starting at the mark leaves the entries of earlier clusters, which may well be compressed, as
  // they are.
  for (int i = before.entries; i < entries.size(); ++i) entries[i].set_compressfailed(true);
}

StagedBlocks::Mark StagedBlocks::MarkOf(const WriteFileRequest& request) const {
  return {fill_, request.blockinfo_size()};
}

// Neither allocates, so that a cluster that ran out of memory halfway leaves nothing of itself.
void StagedBlocks::TakeBack(const Mark& mark, WriteFileRequest* request) {
  // Restoring the counts is enough, as the next block overwrites the bytes and iovecs beyond them.
  fill_ = mark.fill;
  auto& entries = *request->mutable_blockinfo();
  while (entries.size() > mark.entries) entries.RemoveLast();
}

void StagedBlocks::AddPlainBlocks(const SourceRange& cluster, WriteFileRequest* request) {
  for (int done = 0; done < cluster.length;) {
    const SourceRange block = BlockAt(cluster, done);
    AddPlainBlock(block, request->add_blockinfo());
    done += block.length;
  }
}

bool StagedBlocks::TryCompressed(const SourceRange& cluster, WriteFileRequest* request) {
  // The iovecs of earlier clusters stay as they are, so that this one can be taken back.
  const int firstOwnIov = fill_.nsendiov;
  for (int done = 0; done < cluster.length;) {
    const SourceRange block = BlockAt(cluster, done);
    WriteRequestBlockInfo* info = request->add_blockinfo();
    // Only the first or last block of a cluster can be cut short; it goes plain between compressed
    // neighbours.
    if (block.length != kBlockSize) {
      AddPlainBlock(block, info);
    } else if (!Compress(block, request->compressortype(), firstOwnIov, info)) {
      return false;
    }
    done += block.length;
  }
  return true;
}

void StagedBlocks::AddPlainBlock(const SourceRange& block, WriteRequestBlockInfo* info) {
  // Skips to a fresh page: a ctotal of kPageSize + 10 becomes 2 * kPageSize. The gap is not sent,
  // so wirelen does not grow with it.
  fill_.ctotal = PagesFor(fill_.ctotal) * kPageSize;
  VESK_ASSERT(fill_.ctotal < kMaxPages * kPageSize);
  block.source.CopyOut(Cursor(), block.length, block.sourceOffset);
  info->set_iscompressed(false);
  info->set_length(block.length);
  // Computed over the copy, so it matches what is sent even if the caller's buffer changes
  // meanwhile.
  info->set_crc(XorCrc32::ComputeAt(Cursor(), block.offset, block.length));
  AddExtent(block.length, info);
  Commit(block.length, /*mayMerge=*/false);
}

bool StagedBlocks::Compress(const SourceRange& block, uint32_t compressorType,
                            int firstMergeableIov, WriteRequestBlockInfo* info) {
  uint8_t gathered[kBlockSize];
  const void* input = block.source.Contiguous(block.sourceOffset, block.length);
  if (input == nullptr) {
    block.source.CopyOut(gathered, block.length, block.sourceOffset);
    input = gathered;
  }

  const int page = fill_.ctotal / kPageSize;
  const int restOfPage = kPageSize - fill_.ctotal % kPageSize;
  iovec room[kMaxRunsPerBlock] = {{Cursor(), static_cast<size_t>(restOfPage)}};
  int areas = 1;
  // The next page need not adjoin this one in memory, so it is a separate area; the last page has
  // none after it.
  if (page + 1 < pages_.size()) room[areas++] = {pages_[page + 1], kPageSize};

  uint16_t length = 0;
  uint32_t crc = 0;
  if (Compressor::Compress(compressorType, input, block.length, room, areas, &length, &crc) != 0) {
    return false;
  }
  info->set_iscompressed(true);
  info->set_length(length);
  info->set_crc(crc);

  // With 300 bytes left in the page, 1000 compressed bytes make runs of 300 and 700. Committing
  // the first puts the cursor at the start of the next page for the second.
  const int firstRun = std::min<int>(length, restOfPage);
  for (const int run : {firstRun, length - firstRun}) {
    if (run == 0) continue;
    // The extent must be added before Commit(), which moves the cursor that it is taken from.
    if (isShared()) AddExtent(run, info);
    Commit(run, /*mayMerge=*/fill_.nsendiov > firstMergeableIov);
  }
  return true;
}

// The address of a heap page means nothing to a server, and is none of its business.
void StagedBlocks::AddExtent(int length, WriteRequestBlockInfo* info) const {
  ShmIovec* extent = info->add_shmiov();
  extent->set_base(isShared() ? shmem.GetShmOff(Cursor()) : 0);
  extent->set_len(length);
}

// Makes the `length` bytes at the cursor part of what is sent.
void StagedBlocks::Commit(int length, bool mayMerge) {
  iovec* last = mayMerge ? &sendIOV_[fill_.nsendiov - 1] : nullptr;
  // Runs merge only where they touch in memory, which compressed blocks in one page do.
  if (last != nullptr && static_cast<uint8_t*>(last->iov_base) + last->iov_len == Cursor()) {
    last->iov_len += length;
  } else {
    VESK_ASSERT(fill_.nsendiov < MaxSendIov);
    sendIOV_[fill_.nsendiov++] = {Cursor(), static_cast<size_t>(length)};
  }
  fill_.ctotal += length;
  fill_.wirelen += length;
}

}  // namespace vesk::fs
