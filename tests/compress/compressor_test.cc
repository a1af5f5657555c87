#include "fs/common/compress/compressor.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/compress/scratch.h"
#include "fs/common/compress/xor_crc32.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/captured_output.h"
#include "tests/support/sample_data.h"

namespace vesk::fs {
namespace {

using namespace std::string_literals;
using test::RandomBytes;
using test::SampleText;

constexpr size_t kChunk = CompressChunkSize;
constexpr uint8_t kLzf = CompressionType::LZF;
constexpr uint8_t kLz4 = CompressionType::LZ4;
constexpr uint8_t kZlib = CompressionType::ZLIB;

// Bytes that end at a page which faults when touched. Unlike a sanitizer, it also catches the
// system's codec libraries.
class Guarded {
 public:
  explicit Guarded(std::string_view bytes) : size_(bytes.size()) {
    mprotect(pages_ + kRoom, getpagesize(), PROT_NONE);
    bytes.copy(data(), size_);
  }
  explicit Guarded(size_t size) : Guarded(std::string(size, '\0')) {}
  Guarded(const Guarded&) = delete;
  ~Guarded() { munmap(pages_, kRoom + getpagesize()); }

  char* data() const { return pages_ + kRoom - size_; }
  iovec area() const { return {data(), size_}; }
  std::string str() const { return {data(), size_}; }

 private:
  static constexpr size_t kRoom = 65536;
  const size_t size_;
  char* const pages_ = static_cast<char*>(mmap(
      nullptr, kRoom + getpagesize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
};

struct Outcome {
  int result = 0;
  std::string bytes;
  uint32_t crc = 0;

  bool operator==(const Outcome&) const = default;
};

// Compresses into `room` bytes, in two areas when `split` lies inside them.
Outcome Compress(uint8_t type, const std::string& data, size_t split = kChunk,
                 size_t room = kChunk) {
  const Guarded in(data), first(split), second(room - split);
  const iovec areas[] = {first.area(), second.area()};
  Outcome outcome;
  uint16_t length = 0;
  outcome.result = Compressor::Compress(type, in.data(), data.size(), areas, split < room ? 2 : 1,
                                        &length, &outcome.crc);
  outcome.bytes = (first.str() + second.str()).substr(0, length);
  return outcome;
}

Outcome Decompress(uint8_t type, std::string_view chunk, int outLen = kChunk,
                   size_t split = SIZE_MAX) {
  split = std::min(split, chunk.size());
  const Guarded first(chunk.substr(0, split)), second(chunk.substr(split)), out(kChunk);
  const iovec areas[] = {first.area(), second.area()};
  const int result =
      Compressor::Decompress(type, areas, split < chunk.size() ? 2 : 1, out.data(), outLen);
  return {result, out.str().substr(0, std::max(result, 0))};
}

uint32_t BytewiseXor(std::string_view bytes, size_t position = 0) {
  uint32_t sum = 0;
  for (const unsigned char byte : bytes) sum ^= uint32_t{byte} << 8 * (position++ % 4);
  return sum;
}

TEST(XorCrc32, TakesLanesFromTheStreamPositionAtAnyAddressAndLength) {
  EXPECT_EQ(XorCrc32::ComputeUnalign("abc", 0, 3), 0x00636261u);
  EXPECT_EQ(XorCrc32::ComputeAt("abc", 2, 3), 0x62610063u);
  const std::string bytes = RandomBytes(400);
  for (int off = 0; off < 9; ++off) {
    for (int len = 0; len < 300; ++len) {
      ASSERT_EQ(XorCrc32::ComputeUnalign(bytes.data(), off, len),
                BytewiseXor(bytes.substr(off, len), off));
    }
  }
}

TEST(XorCrc32, VerifiesTheFirstTwoAreasOnly) {
  char bytes[] = "abcd";
  const iovec areas[] = {{bytes, 1}, {bytes + 1, 2}, {bytes + 3, 1}};
  EXPECT_EQ(XorCrc32::VerifyCRC(areas, 3, 0x00636261), 0);
  EXPECT_EQ(XorCrc32::VerifyCRC(areas, 1, 0x00636261), EBADE);
}

TEST(CompressionType, TheTwoIdsOfLzfAreOneCodecWithTwoNames) {
  EXPECT_TRUE(CompressionType::Equal(0, 1));
  EXPECT_FALSE(CompressionType::GreaterThan(1, 0));
  EXPECT_EQ(Compress(CompressionType::OLD_LZF, SampleText(kChunk)),
            Compress(kLzf, SampleText(kChunk)));
  EXPECT_STREQ(CompressionName(0), "default");
  EXPECT_STREQ(CompressionName(CompressionType::OFF), "unknown");
}

TEST(Lzf, MakesTheBytesThatPeersMake) {
  EXPECT_EQ(Compress(kLzf, "abcabcabcabcabcabcabcabcabcabc"),
            (Outcome{0, "\x02\x61\x62\x63\xe0\x10\x02\x01\x62\x63", 0x62601280}));

  std::string data(kChunk, '\0');
  const Outcome zeros = Compress(kLzf, data);
  EXPECT_EQ(zeros.bytes.size(), 100u);
  EXPECT_EQ(zeros.crc, 0x800001ffu);

  for (size_t i = 0; i < kChunk; ++i) data[i] = static_cast<char>(i % 251);
  const Outcome ramp = Compress(kLzf, data);
  EXPECT_EQ(ramp.bytes.size(), 355u);
  EXPECT_EQ(ramp.crc, 0x5bb0c25fu);

  for (size_t split = 1; split <= ramp.bytes.size(); ++split) {
    ASSERT_EQ(Compress(kLzf, data, split), ramp) << split;
    ASSERT_EQ(Decompress(kLzf, ramp.bytes, kChunk, split).bytes, data) << split;
  }
}

TEST(Lzf, RoundTripsShortChunksUpToTheirLastByte) {
  for (size_t size = 16; size < 600; ++size) {
    const std::string data = std::string(size, 'x') + RandomBytes(size % 5, size);
    const Outcome chunk = Compress(kLzf, data);
    ASSERT_EQ(chunk.result, 0) << size;
    ASSERT_EQ(Decompress(kLzf, chunk.bytes, data.size()).bytes, data) << size;
  }
}

TEST(Lzf, SaysWhenAChunkHoldsLessThanIsWanted) {
  const test::CapturedStdout output;
  EXPECT_EQ(Decompress(kLzf, "\x01xy", 3).result, -EBADE);
  EXPECT_EQ(output.Text(), "inflate EBADE: ret:2 outLen:3");
}

TEST(Compressor, RefusesWhatItCannotStoreOrDecode) {
  const std::string text = SampleText(kChunk);
  const auto cut = [&](uint8_t type) { return Compress(type, text).bytes.substr(0, 1000); };
  EXPECT_EQ(Compress(CompressionType::OFF, text).result, -EINVAL);
  EXPECT_EQ(Compress(kLz4, text.substr(1)).result, -E2BIG);
  EXPECT_EQ(Decompress(CompressionType::OFF, "x").result, -EINVAL);
  EXPECT_EQ(Decompress(kLzf, "\x20\x00"s).result, -E2BIG);
  EXPECT_EQ(Decompress(kLzf, text, kChunk, 10).result, -EINVAL);
  EXPECT_EQ(Decompress(kLz4, cut(kLz4)).result, -EBADE);
  EXPECT_EQ(Decompress(kZlib, cut(kZlib)).result, Z_DATA_ERROR);

  char out[kChunk];
  const iovec three[] = {{out, 10}, {out + 10, 10}, {out + 20, kChunk - 20}};
  EXPECT_EQ(Compressor::Compress(kLzf, text.data(), kChunk, three, 3, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(Compressor::Compress(kLz4, text.data(), kChunk, three, 0, nullptr, nullptr), -EINVAL);
  EXPECT_EQ(Compressor::Decompress(kLzf, three, 3, out, 1), -EINVAL);
  EXPECT_EQ(Compressor::Decompress(kZlib, three, 0, out, 1), -EINVAL);

  const std::vector<Bytef> zeros(100'000);
  uLongf length = sizeof(out);
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(out), &length, zeros.data(), zeros.size()), Z_OK);
  EXPECT_EQ(Decompress(kZlib, {out, length}).result, Z_BUF_ERROR);
}

TEST(ZlibMemory, RefusesARequestThatDoesNotFitAndStaysUsable) {
  uint8_t area[16];
  MemInfo memory;
  memory.Init(area, sizeof(area));
  EXPECT_EQ(memory.DumbAlloc(8), area);
  EXPECT_EQ(memory.DumbAlloc(9), nullptr);
  EXPECT_EQ(memory.DumbAlloc(uint64_t{1} << 32), nullptr);
  EXPECT_EQ(memory.DumbAlloc(8), area + 8);
}

class EachCodec : public ::testing::TestWithParam<uint8_t> {
 protected:
  const uint8_t type_ = GetParam();
  const std::string text_ = SampleText(kChunk);
  const Outcome chunk_ = Compress(type_, text_);
};

INSTANTIATE_TEST_SUITE_P(, EachCodec, ::testing::Values(kLzf, kLz4, kZlib),
                         [](const auto& info) { return CompressionName(info.param); });

TEST_P(EachCodec, RoundTripsThroughOneAreaOrTwo) {
  for (const std::string& data : {text_, std::string(kChunk, '\0')}) {
    for (const size_t split : {size_t{5}, kChunk}) {
      const Outcome chunk = Compress(type_, data, split);
      ASSERT_EQ(chunk.result, 0);
      EXPECT_EQ(chunk.crc, BytewiseXor(chunk.bytes));
      EXPECT_EQ(Decompress(type_, chunk.bytes, kChunk, split).bytes, data);
      EXPECT_EQ(Decompress(type_, chunk.bytes, 100, split).bytes, data.substr(0, 100));
    }
  }
}

TEST_P(EachCodec, KeepsToItsLimits) {
  EXPECT_EQ(Compress(type_, RandomBytes(kChunk)).result, -E2BIG);
  EXPECT_EQ(Compress(type_, text_, 7, chunk_.bytes.size() - 1).result, -E2BIG);
  EXPECT_EQ(Compress(type_, "").result, -E2BIG);
  EXPECT_EQ(Compress(type_, text_ + 'x').result, -EINVAL);
  EXPECT_EQ(Decompress(type_, "").result, -EINVAL);
  EXPECT_EQ(Decompress(type_, chunk_.bytes, -1).result, -EINVAL);
  EXPECT_EQ(Decompress(type_, chunk_.bytes, kChunk + 1).result, -EINVAL);
}

TEST_P(EachCodec, IgnoresWhatFollowsAWholeChunk) {
  const std::string page = chunk_.bytes + RandomBytes(kChunk - chunk_.bytes.size());
  EXPECT_EQ(Decompress(type_, type_ == kLzf ? page.substr(0, kChunk - 1) : page).bytes, text_);
}

TEST_P(EachCodec, StaysInsideItsAreasOnDamagedChunks) {
  const test::CapturedStdout complaints;
  std::mt19937 random(3);
  for (int i = 0; i < 2000; ++i) {
    std::string damaged = chunk_.bytes;
    if (i % 2 == 0) damaged.resize(1 + random() % damaged.size());
    for (int flips = random() % 4; flips > 0; --flips) {
      damaged[random() % damaged.size()] = static_cast<char>(random());
    }
    const int result = Decompress(type_, damaged, kChunk, 1 + random() % kChunk).result;
    ASSERT_TRUE(result < 0 || result == kChunk) << result;
  }
}

TEST_P(EachCodec, AllocatesOnlyInAThreadsFirstCall) {
  char packed[kChunk];
  char unpacked[kChunk];
  const auto roundTrip = [&] {
    const iovec areas[] = {{packed, 5}, {packed + 5, chunk_.bytes.size()}};
    EXPECT_EQ(Compressor::Compress(type_, text_.data(), kChunk, areas, 2, nullptr, nullptr), 0);
    const iovec stream[] = {areas[0], {packed + 5, chunk_.bytes.size() - 5}};
    EXPECT_EQ(Compressor::Decompress(type_, stream, 2, unpacked, kChunk), CompressChunkSize);
  };
  std::thread([&] {
    EXPECT_GT(test::AllocationsIn(roundTrip), 0u);
    EXPECT_EQ(test::AllocationsIn(roundTrip), 0u);
  }).join();
}

TEST_P(EachCodec, GivesEveryThreadTheSameResultsInAScratchOfItsOwn) {
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([this] {
      const CompressorScratchMem* const scratch = CreateCompressScratchMem();
      for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(Compress(type_, text_), chunk_);
        ASSERT_EQ(Decompress(type_, chunk_.bytes).bytes, text_);
      }
      EXPECT_EQ(CreateCompressScratchMem(), scratch);
    });
  }
}

}  // namespace
}  // namespace vesk::fs
