/*
 * Maps a type to its shared codec object, checks the arguments and translates the results. A
 * codec's Compress returns a length, which goes to retLen while the caller gets 0; its Decompress
 * returns 0, which becomes outLen.
 */
#include "fs/common/compress/compressor.h"

#include <cerrno>

#include "fs/common/compress/codecs.h"

namespace vesk::fs {
namespace {

constexpr ::LZF lzfCompressor;
constexpr LZ4Compressor lz4Compressor;
constexpr ZLIBCompressor zlibCompressor;

const BaseCompressor* CodecOf(uint32_t type) {
  switch (type) {
    case CompressionType::OLD_LZF:
    case CompressionType::LZF:
      return &lzfCompressor;
    case CompressionType::LZ4:
      return &lz4Compressor;
    case CompressionType::ZLIB:
      return &zlibCompressor;
    // OFF lands here too, so data stored plain is refused with -EINVAL.
    default:
      return nullptr;
  }
}

CompressorScratchMem& OrOwn(CompressorScratchMem* scratch) {
  return *(scratch != nullptr ? scratch : CreateCompressScratchMem());
}

}  // namespace

int Compressor::Compress(uint32_t type, const void* in, uint32_t inLen, const iovec* out, int nout,
                         uint16_t* retLen, uint32_t* crc, CompressorScratchMem* scratch) {
  const BaseCompressor* codec = CodecOf(type);
  if (codec == nullptr || inLen > CompressChunkSize || nout <= 0) return -EINVAL;
  // Nothing can shrink below empty, so this means "store it plain" and not a bad argument.
  if (inLen == 0) return -E2BIG;
  const int length = codec->Compress({static_cast<const uint8_t*>(in), inLen},
                                     {out, static_cast<size_t>(nout)}, crc, OrOwn(scratch));
  // On failure retLen keeps its old value.
  if (length < 0) return length;
  if (retLen != nullptr) *retLen = length;
  return 0;
}

int Compressor::Decompress(uint32_t type, const iovec* in, int nin, void* out, int outLen,
                           CompressorScratchMem* scratch) {
  const BaseCompressor* codec = CodecOf(type);
  // Contiguous reads the first area unasked, so there must be one with data in it.
  if (codec == nullptr || nin <= 0 || in[0].iov_len == 0) return -EINVAL;
  // LZF adds outLen to an unsigned size, where a negative value would wrap.
  if (outLen < 0 || outLen > CompressChunkSize) return -EINVAL;
  const int error = codec->Decompress({in, static_cast<size_t>(nin)}, static_cast<uint8_t*>(out),
                                      outLen, OrOwn(scratch));
  // A codec may have decoded past outLen, but the caller hears just the count it asked for.
  return error != 0 ? error : outLen;
}

}  // namespace vesk::fs
