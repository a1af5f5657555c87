#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

namespace vesk::fs {

// The checksum of blocks and rows. Despite its name it is the plain XOR of a stream's little-endian
// 32-bit words. A byte's lane follows from its position in the stream, not from its address, so the
// checksum of a stream is the XOR of those of its pieces. Thread-safe.
class XorCrc32 {
 public:
  // The share of the `len` bytes at `piece`, which lie at `position` in their stream.
  static uint32_t ComputeAt(const void* piece, size_t position, size_t len);

  // The share of bytes [off, off + len) of the stream that begins at `stream`.
  static uint32_t ComputeUnalign(const void* stream, int off, int len) {
    return len > 0 ? ComputeAt(static_cast<const char*>(stream) + off, off, len) : 0;
  }

  // 0 when `crc` is the checksum of the first two areas, else EBADE. Further areas are not read.
  [[nodiscard]] static int VerifyCRC(const iovec* iov, int niov, uint32_t crc);
};

}  // namespace vesk::fs
