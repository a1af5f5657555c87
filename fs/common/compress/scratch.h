// The memory in which the codecs work, so that no chunk costs an allocation. It is never cleared:
// each call initialises what it uses.
#pragma once

#include <lz4.h>

#include <cstdint>

#include "fs/common/compress/compressor.h"

struct LZFScratchMem {
  static constexpr int kSlots = 8192;

  uint16_t slots[kSlots];  // By the hash of three bytes, where in the input they were last seen.
  uint8_t ioBuf[vesk::fs::CompressChunkSize];
};

struct LZ4ScratchMem {
  LZ4_stream_t scratch;
  uint8_t ioBuf[2 * vesk::fs::CompressChunkSize];
};

// Hands zlib its state from a fixed area. Nothing is given back until the next Init.
class MemInfo {
 public:
  void Init(uint8_t* area, int len);

  // Checks that all that was taken has been freed.
  void DeInit() const;

  // Null when `bytes` are not left.
  void* DumbAlloc(uint64_t bytes);
  void DumbFree(const void* address);

 private:
  uint8_t* scratch_;
  uint8_t* curr_;
  int numAllocs_;
  int numFrees_;
  int left_;
};

struct ZLIBScratchMem {
  MemInfo mi;
  alignas(8) uint8_t scratch[71680];  // Just enough for deflate at our window and memory level.
  uint8_t ioBuf[9216];                // Holds a chunk that has grown.
};

union CompressorScratchMem {
  LZFScratchMem lzf;
  LZ4ScratchMem lz4;
  ZLIBScratchMem zlib;
};

static_assert(sizeof(CompressorScratchMem) == 80928);
