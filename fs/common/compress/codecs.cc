/*
 * Moves data between a caller's scattered areas and the contiguous buffers that the codecs work
 * on, and applies the limit on compressed length.
 */
#include "fs/common/compress/codecs.h"

#include <algorithm>
#include <cerrno>

#include "fs/common/compress/xor_crc32.h"

using vesk::fs::CompressChunkSize;

int BaseCompressor::Deliver(Bytes stream, size_t inLen, Areas out, uint32_t* crc) {
  // For 8192 bytes of input the limit is 7168, even if the areas have more room.
  if (stream.size() > MaxCompressedLength(inLen)) return -E2BIG;
  Bytes rest = stream;
  for (const iovec& area : out) {
    const size_t take = std::min(area.iov_len, rest.size());
    std::copy_n(rest.data(), take, static_cast<uint8_t*>(area.iov_base));
    rest = rest.subspan(take);
  }
  // The areas are full by now, so after this error they hold the start of a stream.
  if (!rest.empty()) return -E2BIG;
  if (crc != nullptr) *crc = vesk::fs::XorCrc32::ComputeAt(stream.data(), 0, stream.size());
  return static_cast<int>(stream.size());
}

BaseCompressor::Bytes BaseCompressor::Contiguous(Areas in, uint8_t* ioBuf) {
  if (in.size() > 1 && in[0].iov_len <= MaxCompressedLength(CompressChunkSize)) {
    return Gather(in, ioBuf);
  }
  // The libraries take lengths as int.
  return {static_cast<const uint8_t*>(in[0].iov_base), std::min<size_t>(in[0].iov_len, INT32_MAX)};
}

BaseCompressor::Bytes BaseCompressor::Gather(Areas in, uint8_t* ioBuf) {
  size_t length = 0;
  for (const iovec& area : in) {
    // Input past a chunk's size is dropped silently: two areas of 5000 bytes give 5000 + 3192.
    const size_t take = std::min(area.iov_len, CompressChunkSize - length);
    std::copy_n(static_cast<const uint8_t*>(area.iov_base), take, ioBuf + length);
    length += take;
  }
  return {ioBuf, length};
}
