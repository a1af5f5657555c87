/*
 * Splits a byte range of a regular file into blocks that each lie in one place, stepping from
 * block to block with FirstBlock() until the range or the file ends.
 */
#include "fs/client/fileclient/cc/core/file_blocks.h"

#include <algorithm>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/file_attr.h"

namespace vesk::fs {
namespace {

FileBlock FirstBlock(uint64_t offset, uint64_t len, uint64_t chunkSize, bool usePrimaryFid) {
  if (offset >= kClusterSize) return {offset, LengthWithin(chunkSize, offset, len), offset};
  // With chunks this small, the primary fid holds all of the first.
  if (usePrimaryFid || chunkSize <= kClusterSize) {
    return {offset, LengthWithin(kClusterSize, offset, len), offset};
  }
  // This block counts as part of the first chunk, so the map is asked for the first offset past
  // the primary fid's part, not for the block's own.
  return {offset, LengthWithin(chunkSize, offset, len), kClusterSize};
}

}  // namespace

std::vector<FileBlock> BlocksOf(const VesClntFileAttr& file, uint64_t start, uint64_t len,
                                bool usePrimaryFid) {
  const FileBlock whole = {start, len, start};
  if (!file.isRegular()) return {whole};
  if (start >= file.fileSize || len == 0) return {};
  if (file.chunkSize == 0 || file.fileSize <= kClusterSize) return {whole};

  std::vector<FileBlock> blocks;
  // The test of start above keeps the subtraction from wrapping. With 100 bytes in the file, a
  // range of 500 from 40 ends the loop once done reaches 60.
  for (uint64_t done = 0; done < std::min(len, file.fileSize - start);) {
    blocks.push_back(FirstBlock(start + done, len - done, file.chunkSize, usePrimaryFid));
    done += blocks.back().length;
  }
  return blocks;
}

}  // namespace vesk::fs
