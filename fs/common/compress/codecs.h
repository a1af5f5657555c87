// The three codecs behind Compressor, which has checked what all of them need.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "fs/common/compress/compressor.h"

// Successful zlib calls, for the host to read.
extern "C" uint64_t zlibDeflateCount;
extern "C" uint64_t zlibInflateCount;

// A codec has no state, so one object serves every thread.
class BaseCompressor {
 public:
  using Bytes = std::span<const uint8_t>;
  using Areas = std::span<const iovec>;

  // The compressed length, with the checksum in `crc` unless that is null, or a negative error.
  virtual int Compress(Bytes in, Areas out, uint32_t* crc, CompressorScratchMem& scratch) const = 0;

  // 0 when at least `outLen` bytes were decoded, else a negative error.
  virtual int Decompress(Areas in, uint8_t* out, int outLen,
                         CompressorScratchMem& scratch) const = 0;

  static constexpr size_t MinCompressSavings(size_t inLen) { return inLen / 8; }
  static constexpr size_t MaxCompressedLength(size_t inLen) {
    return inLen - MinCompressSavings(inLen);
  }

 protected:
  ~BaseCompressor() = default;

  // Ends a Compress of `inLen` bytes whose output lies in the scratch as `stream`.
  static int Deliver(Bytes stream, size_t inLen, Areas out, uint32_t* crc);

  // The chunk in one piece: its first area when that must hold all of it, else a copy in `ioBuf`.
  static Bytes Contiguous(Areas in, uint8_t* ioBuf);

  // Copies the areas to `ioBuf`, up to the size of a chunk.
  static Bytes Gather(Areas in, uint8_t* ioBuf);
};

class LZF final : public BaseCompressor {
 public:
  int Compress(Bytes in, Areas out, uint32_t* crc, CompressorScratchMem& scratch) const override;
  int Decompress(Areas in, uint8_t* out, int outLen, CompressorScratchMem& scratch) const override;

  // The checksum's share of bytes [off, off + len) of the chunk that begins at `base`.
  static uint32_t ComputeCRC(const uint8_t* base, uint16_t off, uint16_t len);
};

class LZ4Compressor final : public BaseCompressor {
 public:
  int Compress(Bytes in, Areas out, uint32_t* crc, CompressorScratchMem& scratch) const override;
  int Decompress(Areas in, uint8_t* out, int outLen, CompressorScratchMem& scratch) const override;
};

class ZLIBCompressor final : public BaseCompressor {
 public:
  int Compress(Bytes in, Areas out, uint32_t* crc, CompressorScratchMem& scratch) const override;
  int Decompress(Areas in, uint8_t* out, int outLen, CompressorScratchMem& scratch) const override;
};
