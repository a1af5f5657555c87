#include <lz4.h>

#include <cerrno>

#include "fs/common/compress/codecs.h"
#include "fs/common/compress/scratch.h"

using vesk::fs::CompressChunkSize;

int LZ4Compressor::Compress(Bytes in, Areas out, uint32_t* crc,
                            CompressorScratchMem& scratch) const {
  // Every decoder takes an LZ4 chunk for a whole one, so a shorter one could not be read back.
  if (in.size() != CompressChunkSize) return -E2BIG;
  LZ4ScratchMem& memory = scratch.lz4;
  static_assert(sizeof(memory.ioBuf) >= LZ4_COMPRESSBOUND(CompressChunkSize), "cannot fail");
  const size_t length = LZ4_compress_fast_extState(
      &memory.scratch, reinterpret_cast<const char*>(in.data()),
      reinterpret_cast<char*>(memory.ioBuf), CompressChunkSize, sizeof(memory.ioBuf),
      /*acceleration=*/1);
  return Deliver({memory.ioBuf, length}, in.size(), out, crc);
}

int LZ4Compressor::Decompress(Areas in, uint8_t* out, int /*outLen*/,
                              CompressorScratchMem& scratch) const {
  // The partial form stops at the end of the chunk, and so accepts other bytes after it.
  const Bytes chunk = Contiguous(in, scratch.lz4.ioBuf);
  const int decoded = LZ4_decompress_safe_partial(
      reinterpret_cast<const char*>(chunk.data()), reinterpret_cast<char*>(out),
      static_cast<int>(chunk.size()), CompressChunkSize, CompressChunkSize);
  return decoded == CompressChunkSize ? 0 : -EBADE;
}
