// The three decompressors: they stay inside their buffers, and agree with the stand-in on every
// chunk that it takes for a whole block.

#include "fs/common/compress/compressor.h"
#include "standin/blocks.h"
#include "tests/fuzz/fuzzer.h"
#include "tests/support/sample_data.h"

namespace vesk::fuzz {
namespace {

using fs::CompressChunkSize;

constexpr fs::FileCompressionType kTypes[] = {fs::FCT_LZF, fs::FCT_LZ4, fs::FCT_ZLIB};

// Text that repeats after `period` bytes, so that its chunk is short.
std::string RepeatingBlock(size_t period) {
  std::string block = test::SampleText(period);
  while (block.size() < CompressChunkSize) block += block;
  return block.substr(0, CompressChunkSize);
}

}  // namespace

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  for (size_t type = 0; type < std::size(kTypes); ++type) {
    for (const size_t period : {1, 100, 1500}) {
      const std::string chunk = *standin::CompressBlock(kTypes[type], RepeatingBlock(period));
      seeds.push_back(Seed().Byte(type).Short(CompressChunkSize).Short(period / 2).Rest(chunk));
    }
  }
  return seeds;
}

void Examine(Input& input) {
  const fs::FileCompressionType type = kTypes[input.Choice(std::size(kTypes))];
  const int wanted = input.Short() % (CompressChunkSize + 1);
  const size_t cut = input.Short();
  const std::string_view chunk = input.Rest();

  // Each area is an allocation of its own, so that the sanitizer sees a step beyond it.
  const bool isCut = cut > 0 && cut < chunk.size();
  std::vector<char> head(chunk.begin(), isCut ? chunk.begin() + cut : chunk.end());
  std::vector<char> tail(chunk.begin() + head.size(), chunk.end());
  const iovec areas[] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
  std::vector<char> block(CompressChunkSize);
  const int result = fs::Compressor::Decompress(type, areas, isCut ? 2 : 1, block.data(), wanted);
  VESK_ASSERT(result == wanted || result < 0);

  if (const std::optional<std::string> expected = standin::ExpandBlock(type, chunk)) {
    VESK_ASSERT(result == wanted && expected->starts_with(std::string_view(block.data(), wanted)));
  }
}

}  // namespace vesk::fuzz
