// Random writes and reads, held against a copy of the file in memory.

#include <random>
#include <thread>

#include "tests/datapath/data_path.h"

namespace vesk::test {
namespace {

struct Case {
  Route route;
  fs::FileCompressionType compression;
  uint64_t chunkSize = kChunk;
};

// The route's value is the index into kRoutes, so both must keep the same order. The chunk size
// keeps names unique where route and compression repeat, as in Local_FCT_LZ4_150001.
std::string NameOf(const testing::TestParamInfo<Case>& info) {
  constexpr const char* kRoutes[] = {"Remote", "Local", "Encrypted"};
  const Case& tested = info.param;
  return std::string(kRoutes[static_cast<int>(tested.route)]) + "_" +
         fs::FileCompressionType_Name(tested.compression) + "_" + std::to_string(tested.chunkSize);
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Route route : {Route::kRemote, Route::kLocal, Route::kEncrypted}) {
    for (const auto compression : {fs::FCT_OFF, fs::FCT_LZF, fs::FCT_LZ4, fs::FCT_ZLIB}) {
      cases.push_back({route, compression});
    }
  }
  // Three cases with other chunk sizes join the 3 * 4 = 12 above. With 150001, which is odd,
  // chunks do not begin on the block grid as they do with kChunk.
  cases.push_back({Route::kRemote, fs::FCT_LZ4, 0});
  cases.push_back({Route::kLocal, fs::FCT_LZ4, 150001});
  cases.push_back({Route::kRemote, fs::FCT_LZF, 40000});
  return cases;
}

ClientSetup SetupOf(const Case& tested) {
  ClientSetup setup = SetupFor(tested.route, tested.compression);
  setup.cluster.layout.chunk_size = tested.chunkSize;
  return setup;
}

// Applies each write to the file and to copy_, and checks each read against copy_. A write that
// reaches only one of them makes later comparisons meaningless.
class Model : public testing::TestWithParam<Case>, public DataPath {
 protected:
  static constexpr uint64_t kSpan = 6 * kChunk;
  static constexpr uint64_t kLongest = 3 * kCluster;

  Model() : DataPath(SetupOf(GetParam())) { MakeFile(); }

  uint64_t Below(uint64_t limit) { return random_() % limit; }
  // Half of all offsets and lengths are on the block grid, where the interesting paths are.
  uint64_t OftenAligned(uint64_t value) { return Below(2) == 0 ? value : value / kBlock * kBlock; }
  // Rounding down to the block grid can give 0, which is raised to 1, so lengths run from 1 to
  // kLongest - 1.
  size_t AnyLength() { return std::max<size_t>(OftenAligned(Below(kLongest)), 1); }

  // One buffer, or pieces of any size with empty ones among them.
  std::vector<size_t> Scatter(size_t length) {
    if (Below(2) == 0) return {length};
    std::vector<size_t> sizes;
    // The pieces add up to exactly `length`. An empty piece leaves `left` as it was, and the loop
    // draws again.
    for (size_t left = length; left > 0; left -= sizes.back()) {
      sizes.push_back(Below(8) == 0 ? 0 : std::min<size_t>(left, Below(3 * kBlock)));
    }
    return sizes;
  }

  void WriteBoth(uint64_t offset, std::string_view bytes) {
    GuardedBuffers buffers(Scatter(bytes.size()));
    buffers.Fill(bytes);
    const int length = static_cast<int>(bytes.size());
    ASSERT_EQ(client->WriteBuffered(file.get(), offset, length, buffers.count(), buffers.iov()),
              length);
    // Growing the string fills the gap with zeros, just as a hole reads: 3 bytes at offset 10 of
    // an empty file leave 13 bytes, the first 10 of them zero.
    copy_.resize(std::max<size_t>(copy_.size(), offset + length));
    copy_.replace(offset, length, bytes);
    lastEnd_ = offset + length;
  }

  void WriteSomething() {
    // Half of the writes go on where the last one ended, until that passes kSpan; the others land
    // anywhere in the span.
    const uint64_t offset =
        Below(2) == 0 && lastEnd_ < kSpan ? lastEnd_ : OftenAligned(Below(kSpan));
    const std::string_view source = Below(4) == 0 ? noise_ : text_;
    // The start and the length both stay below kLongest, so the sources, twice that long, never
    // run out.
    WriteBoth(offset, source.substr(Below(kLongest), AnyLength()));
  }

  void ReadSomething() {
    const uint64_t offset = OftenAligned(Below(kSpan));
    const size_t length = AnyLength();
    // copy_ already has the writes that the client still buffers, so those must reach the servers
    // before the read.
    ASSERT_EQ(file->FlushBuffers(offset + length - 1), 0);

    cluster.switches().compress_partial_blocks = Below(2) == 0;
    const ReadResult read = ReadInto(offset, Scatter(length));
    // substr throws for a start beyond the end; the limit turns such a read into an expected empty
    // one.
    const std::string expected = copy_.substr(std::min<size_t>(offset, copy_.size()), length);
    ASSERT_GE(read.result, 0);
    ASSERT_TRUE(SameBytes(read.bytes, expected)) << length << " bytes at " << offset;
    // A read that stops exactly at the end does not report it: with a file of 100 bytes, reading
    // 100 from 0 gives false and reading 101 gives true.
    ASSERT_EQ(read.eof, expected.size() < length);
  }

  void ExpectDataTookItsRoute() {
    int local = 0;
    for (const standin::Call& call : cluster.log().Calls(standin::Writes())) {
      const auto write = call.As<fs::WriteFileRequest>();
      // A write that is not remote carries no data in the call itself.
      EXPECT_EQ(call.data_length == 0, !write.isremote());
      EXPECT_EQ(write.has_datakey(), GetParam().route == Route::kEncrypted);
      local += write.isremote() ? 0 : 1;
    }
    // One local write is enough for kLocal, since other servers may be reached remotely; the other
    // routes must have none.
    EXPECT_EQ(local > 0, GetParam().route == Route::kLocal);
  }

  // Each random choice draws from this one generator. The fixed seed repeats the steps from run to
  // run, and an extra draw changes all that follow.
  std::mt19937_64 random_{7};
  const std::string text_ = SampleText(2 * kLongest);
  const std::string noise_ = RandomBytes(2 * kLongest);
  std::string copy_;
  uint64_t lastEnd_ = 0;
};

TEST_P(Model, ReadsAndTheStoredFileEqualACopyInMemory) {
  cluster.On(standin::Writes()).RandomDelay(std::chrono::milliseconds(2), /*seed=*/3);
  // An ASSERT in a helper only leaves that helper, so the loop itself has to stop at the first
  // failure.
  for (int step = 0; step < 150 && !HasFailure(); ++step) {
    if (Below(3) == 0) {
      ReadSomething();
    } else {
      WriteSomething();
    }
  }
  // Closing sends what is still buffered, so it must come before the stored file is compared.
  EXPECT_EQ(file.Close(), 0);
  EXPECT_TRUE(SameBytes(Stored(), copy_));
  ExpectDataTookItsRoute();
}

INSTANTIATE_TEST_SUITE_P(EveryWay, Model, testing::ValuesIn(AllCases()), NameOf);

TEST(ManyThreads, EachReadsItsOwnWritesToOneFile) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 40;
  constexpr uint64_t kShare = 5 * kBlock;
  DataPath path(SetupFor(Route::kLocal, fs::FCT_LZ4));
  path.MakeFile();

  const auto work = [&](int thread) {
    for (int round = 0; round < kRounds; ++round) {
      // Neighbours take turns, so that they often meet in one buffer.
      const uint64_t offset = (round % 8 * kThreads + thread) * kShare;
      // The text depends on round and thread, so stale bytes show. Thread 2 in round 9 writes
      // share 1 * 4 + 2 = 6 with seed 38; it wrote the same share in round 1 with seed 6.
      const std::string mine = SampleText(kShare, round * kThreads + thread);
      ASSERT_EQ(path.Write(offset, mine), 0);
      ASSERT_EQ(path.file->FlushBuffers(offset + kShare - 1), 0);
      // Reads the stored file and not through the client, so a flush that returns too early fails
      // here.
      ASSERT_TRUE(SameBytes(path.cluster.files().Read(kPath, offset, kShare), mine));
    }
  };
  // Declared after `path` and `work`, so the threads are joined before what they use is destroyed.
  std::vector<std::jthread> threads;
  for (int thread = 0; thread < kThreads; ++thread) threads.emplace_back(work, thread);
}

}  // namespace
}  // namespace vesk::test
