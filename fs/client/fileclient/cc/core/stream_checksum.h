#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/compress/xor_crc32.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {

// The checksum of the `length` bytes at `offset` of `stream`, which lie at `position` in a block.
inline uint32_t ChecksumOf(IOVHandler& stream, size_t offset, size_t length, size_t position) {
  uint32_t crc = 0;
  stream.Walk(static_cast<int>(offset), static_cast<int>(length), [&](const iovec& piece) {
    crc ^= XorCrc32::ComputeAt(piece.iov_base, position, piece.iov_len);
    position += piece.iov_len;
    return true;
  });
  return crc;
}

}  // namespace vesk::fs
