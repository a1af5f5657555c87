// The checksum and the codecs on one chunk of text, against memcpy and the bare LZ4 calls.

#include <lz4.h>

#include <cstring>
#include <string>

#include "bench/bench.h"
#include "fs/common/compress/compressor.h"
#include "fs/common/compress/xor_crc32.h"
#include "tests/support/sample_data.h"

namespace vesk::bench {
namespace {

using fs::CompressionType;
using fs::Compressor;

constexpr int kChunk = fs::CompressChunkSize;

struct Buffers {
  Buffers() { test::SampleText(sizeof(text)).copy(text, sizeof(text)); }

  // The compressed length.
  int Compress(uint8_t type) {
    const iovec area = {chunk, sizeof(chunk)};
    uint16_t length = 0;
    uint32_t crc = 0;
    return Compressor::Compress(type, text, kChunk, &area, 1, &length, &crc) == 0 ? length : 0;
  }

  alignas(64) char text[kChunk + 1];
  alignas(64) char chunk[LZ4_COMPRESSBOUND(kChunk)];
  alignas(64) char out[kChunk];
};

// Repeats `step`, which handles one chunk and says whether it succeeded.
template <typename Step>
void EachChunk(benchmark::State& state, Step step) {
  for (auto _ : state) {
    if (!step()) return state.SkipWithError("a codec failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * kChunk);
}

// This and Memcpy take an aligned and an unaligned block in turn.
void Checksum(benchmark::State& state) {
  Buffers b;
  int offset = 0;
  EachChunk(state, [&] {
    benchmark::DoNotOptimize(fs::XorCrc32::ComputeUnalign(b.text, offset ^= 1, kChunk));
    return true;
  });
}

void Memcpy(benchmark::State& state) {
  Buffers b;
  int offset = 0;
  size_t size = kChunk;
  benchmark::DoNotOptimize(size);  // So that the C library's copy is called, not an inlined one.
  EachChunk(state, [&] {
    benchmark::DoNotOptimize(std::memcpy(b.out, b.text + (offset ^= 1), size));
    return true;
  });
}

template <uint8_t kType>
void Compress(benchmark::State& state) {
  Buffers b;
  EachChunk(state, [&] { return b.Compress(kType) > 0; });
}

template <uint8_t kType>
void Decompress(benchmark::State& state) {
  Buffers b;
  const iovec area = {b.chunk, static_cast<size_t>(b.Compress(kType))};
  EachChunk(state, [&] { return Compressor::Decompress(kType, &area, 1, b.out, kChunk) > 0; });
}

void BareCompress(benchmark::State& state) {
  Buffers b;
  EachChunk(state, [&] { return LZ4_compress_default(b.text, b.chunk, kChunk, sizeof(b.chunk)); });
}

void BareDecompress(benchmark::State& state) {
  Buffers b;
  const int length = b.Compress(CompressionType::LZ4);
  EachChunk(state, [&] { return LZ4_decompress_safe(b.chunk, b.out, length, kChunk) == kChunk; });
}

const Row kRows[] = {
    {"xor32", Checksum, Memcpy, 0.5},
    {"lz4_compress", Compress<CompressionType::LZ4>, BareCompress, 0.9},
    {"lz4_decompress", Decompress<CompressionType::LZ4>, BareDecompress, 0.9},
    {"lzf_compress", Compress<CompressionType::LZF>, BareCompress, 0.4},
    {"lzf_decompress", Decompress<CompressionType::LZF>, BareDecompress, 0.45},
};

}  // namespace
}  // namespace vesk::bench
