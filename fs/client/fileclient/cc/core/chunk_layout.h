#pragma once

// Where the bytes of a file live. The first cluster is kept with the file's own (primary) fid, and
// so is all of a file whose chunk size is 0. Every other byte is in the filelet of its chunk, at
// its offset within that chunk; the first cluster of chunk 0's filelet stays unused.

#include <algorithm>
#include <cstdint>

namespace vesk::fs {

// The unit of checksums and compression.
inline constexpr uint32_t kBlockSize = 8192;
// The unit in which data joins a write request.
inline constexpr uint32_t kClusterSize = 65536;

constexpr bool IsInPrimary(uint64_t fileOffset, uint64_t chunkSize) {
  return fileOffset < kClusterSize || chunkSize == 0;
}

// How much of `length` bytes at `offset` comes before the next multiple of `unit`.
constexpr uint64_t LengthWithin(uint64_t unit, uint64_t offset, uint64_t length) {
  return std::min(length, unit - offset % unit);
}

constexpr int BlocksTouched(uint64_t offset, uint64_t length) {
  if (length == 0) return 0;
  return static_cast<int>((offset % kBlockSize + length - 1) / kBlockSize + 1);
}

// A range within one fid.
struct ChunkPiece {
  uint64_t offset;
  uint64_t length;
};

// The longest start of a range of the file that one fid holds.
constexpr ChunkPiece FirstPiece(uint64_t fileOffset, uint64_t length, uint64_t chunkSize) {
  if (chunkSize == 0) return {fileOffset, length};
  const uint64_t unit = fileOffset < kClusterSize ? kClusterSize : chunkSize;
  return {fileOffset % unit, LengthWithin(unit, fileOffset, length)};
}

}  // namespace vesk::fs
