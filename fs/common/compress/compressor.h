#pragma once

#include <sys/uio.h>

#include <cstdint>

#include "fs/common/compress/compression_type.h"

// Working memory for one call at a time; see scratch.h.
union CompressorScratchMem;

namespace vesk::fs {

// File data is compressed in chunks of at most this many bytes.
inline constexpr int CompressChunkSize = 8192;

// The calling thread's scratch, made on first use and freed when the thread ends.
CompressorScratchMem* CreateCompressScratchMem();

// Compresses and decompresses one chunk. A chunk is the codec's bare output: whoever keeps it also
// keeps its type, length and checksum. Thread-safe, and allocates nothing but a thread's scratch,
// which a null `scratch` stands for. Errors are negative; -EINVAL is for a type that names no codec
// and for arguments outside the limits below.
class Compressor {
 public:
  // Compresses up to CompressChunkSize bytes into `out`, whose areas are filled in order (two at
  // most for LZF). On 0, `retLen` and `crc` receive the length and XorCrc32 unless they are null.
  // -E2BIG tells the caller to store the data plain: it does not shrink by an eighth, does not fit,
  // is empty, or is less than the whole chunk that LZ4 needs. zlib's errors are passed on.
  [[nodiscard]] static int Compress(uint32_t type, const void* in, uint32_t inLen, const iovec* out,
                                    int nout, uint16_t* retLen, uint32_t* crc,
                                    CompressorScratchMem* scratch = nullptr);

  // Decodes the chunk in `in` and returns `outLen`, the number of leading bytes wanted. `out` must
  // have room for CompressChunkSize bytes whatever `outLen` is. The chunk may be anything a peer
  // sent: damage gives -E2BIG (LZF), -EBADE (LZ4) or zlib's error, and too little data -EBADE.
  [[nodiscard]] static int Decompress(uint32_t type, const iovec* in, int nin, void* out,
                                      int outLen, CompressorScratchMem* scratch = nullptr);
};

}  // namespace vesk::fs
