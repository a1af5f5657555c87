/*
 * Runs work through a Compression object and checks on which queue it runs, where its callback
 * arrives and which result it gets. The fixture gives the test thread a queue, starts an operation
 * and then serves that queue in Completion::Await until the callback has come. A small piece is
 * finished, callback included, before the call returns; a large one goes to a worker thread once
 * threads have been started. Buffers, work areas and the Completion must stay alive until Await
 * returns, because a worker may still be using them.
 */
#include "fs/common/security/compression.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "fs/common/security/security.h"
#include "tests/security/reference.h"
#include "tests/support/wait_until.h"

namespace vesk::fs {
namespace {

using namespace test;
using ::testing::ElementsAre;

constexpr unsigned kCallerQueue = GlobalDispatch::CpuQ_FS;
const Key kKey = KeyOf(Counting(0, 32));

struct Completion {
  static void Record(void* arg, int err) {
    auto* completion = static_cast<Completion*>(arg);
    completion->err = err;
    completion->queue = GlobalDispatch::GetMyQid();
  }

  // Serves the caller's queue until the callback has run, and returns its result.
  std::optional<int> Await() {
    // Dispatch does not block here, so the wait can look at err between rounds. If the wait fails,
    // err stays empty, and the nullopt equals none of the numbers a test compares it with.
    EXPECT_TRUE(WaitUntil([&] {
      GlobalDispatch::Dispatch(/*forever=*/false);
      return err.has_value();
    }));
    return err;
  }

  // Empty until the callback runs, which keeps "not yet" apart from success, 0.
  std::optional<int> err;
  unsigned queue = 0;
};

int CallbacksRunOn(unsigned queue) {
  CallbackFunc* history[8];
  return GlobalDispatch::GetDispatchHistory(queue, history, 8);
}

// Linux lists one directory per thread here, so counting the entries counts the live threads.
auto ThreadCount() {
  return std::distance(std::filesystem::directory_iterator("/proc/self/task"), {});
}

class Facade : public ::testing::Test {
 protected:
  Facade() { GlobalDispatch::SetMyCpuQid(kCallerQueue); }

  // Seals `size` bytes of a known pattern into `sealed_`.
  void StartSealing(int size) {
    plain_ = Counting(1, size);
    sealed_.assign(size + 32, '\0');
    // Without this reset Await would return at once with the result of the previous operation.
    done_ = {};
    facade_.Encrypt(security_, &kKey, Bytes(plain_), size, MutableBytes(sealed_), size + 32,
                    &length_, Completion::Record, &done_, &wa_);
  }

  unsigned QueueOfNextWorker() {
    // The worker writes to this local, so the method may not return before Await does.
    unsigned queue = 0;
    const auto work = [](void* arg, void* scratch) {
      EXPECT_NE(scratch, nullptr);
      *static_cast<unsigned*>(arg) = GlobalDispatch::GetMyQid();
    };
    done_ = {};
    facade_.RunWorker(&queue, work, Completion::Record, &done_, &wa_.compressionwa);
    EXPECT_EQ(done_.Await(), 0);
    return queue;
  }

  Security* security_ = Security::GetSecurityInstance();
  Compression facade_;
  SecurityWA wa_;
  Completion done_;
  std::string plain_;
  std::string sealed_;
  int length_ = 0;
};

TEST_F(Facade, LargePiecesTakeTurnsOnTheThreadsAndCompleteOnTheCallersQueue) {
  facade_.Initialize(2);
  // 16,384 bytes is the largest size done inline: err is set with no dispatching. One byte more
  // goes to a thread.
  StartSealing(16'384);
  EXPECT_EQ(done_.err, 0);

  // The turn goes to queue 16, then 15, then 16 again, so the running totals are (0, 1), (1, 1)
  // and (1, 2). They hold only if neither queue has run a callback earlier in the process.
  for (const std::pair<int, int>& runsOn15And16 : {std::pair(0, 1), {1, 1}, {1, 2}}) {
    StartSealing(16'385);
    EXPECT_EQ(done_.err, std::nullopt);
    ASSERT_EQ(done_.Await(), 0);
    EXPECT_EQ(done_.queue, kCallerQueue);
    EXPECT_EQ(std::pair(CallbacksRunOn(15), CallbacksRunOn(16)), runsOn15And16);
    EXPECT_EQ(length_, 16'385 + 32);
    EXPECT_EQ(ReferenceOpen(kKey.key(), sealed_), plain_);
  }
}

TEST_F(Facade, AHandedOffDecryptionReportsItsResult) {
  facade_.Initialize(1);
  sealed_ = ReferenceSeal(kKey.key(), Counting(1, 20'000));
  plain_.resize(20'000);
  // 20,000 bytes of text plus 32 make 20,032, cut here into two halves.
  const iovec in[] = {{sealed_.data(), 10'016}, {sealed_.data() + 10'016, 10'016}};
  const iovec out = {plain_.data(), plain_.size()};
  for (const int result : {0, EINVAL}) {
    done_ = {};
    facade_.Decrypt(security_, &kKey, in, 2, &out, 1, &length_, Completion::Record, &done_, &wa_);
    EXPECT_EQ(done_.err, std::nullopt);
    EXPECT_EQ(done_.Await(), result);
    EXPECT_EQ(plain_, Counting(1, 20'000));
    // The envelope ends with its tag, so this flip makes the second round fail with EINVAL while
    // the ciphertext stays the same.
    sealed_.back() ^= 1;
  }
}

TEST_F(Facade, UsesBetweenZeroAndThreeThreadsAndStartsEachOnce) {
  facade_.Initialize(-1);
  EXPECT_EQ(QueueOfNextWorker(), kCallerQueue);

  facade_.Initialize(5);
  const auto threads = ThreadCount();
  // Neither a second object nor a repeated call may add threads to those already running.
  Compression().Initialize(3);
  facade_.Initialize(5);
  EXPECT_EQ(ThreadCount(), threads);
  // Braces evaluate their elements from left to right, so the array keeps the order of the calls.
  // The turn starts at the second queue and wraps round to 15.
  const std::array queues = {QueueOfNextWorker(), QueueOfNextWorker(), QueueOfNextWorker()};
  EXPECT_THAT(queues, ElementsAre(16, 17, 15));
}

// One chunk on its way through the facade. The steps return what the callback got.
struct Chunk {
  std::optional<int> Compress(Compression& facade, uint32_t type) {
    Completion done;
    const iovec out = {packed.data(), packed.size()};
    facade.Compress(type, Bytes(plain), plain.size(), &out, 1, &length, &crc, Completion::Record,
                    &done, &wa);
    return done.Await();
  }

  std::optional<int> Decompress(Compression& facade, uint32_t type, bool verify) {
    Completion done;
    const iovec in = {packed.data(), length};
    // The dashes show whether a failed call wrote anything.
    unpacked.assign(plain.size(), '-');
    if (verify) {
      facade.DecompressAndVerifyCRC(type, &in, 1, MutableBytes(unpacked), unpacked.size(), crc,
                                    Completion::Record, &done, &wa);
    } else {
      facade.Decompress(type, &in, 1, MutableBytes(unpacked), unpacked.size(), Completion::Record,
                        &done, &wa);
    }
    return done.Await();
  }

  std::string plain = Counting(0, CompressChunkSize);
  std::string packed = std::string(CompressChunkSize, '\0');
  std::string unpacked;
  uint16_t length = 0;
  uint32_t crc = 0;
  CompressionWA wa;
};

TEST_F(Facade, CompressionErrorsAreNegativeAndDecompressionErrorsPositive) {
  facade_.Initialize(1);
  Chunk chunk;
  ASSERT_EQ(chunk.Compress(facade_, CompressionType::LZ4), 0);
  ++chunk.crc;
  EXPECT_EQ(chunk.Decompress(facade_, CompressionType::LZ4, /*verify=*/true), EBADE);
  EXPECT_EQ(chunk.unpacked, std::string(CompressChunkSize, '-'));
  EXPECT_EQ(chunk.Decompress(facade_, CompressionType::LZ4, /*verify=*/false), 0);

  Security::GenerateRandomBlock(MutableBytes(chunk.plain), CompressChunkSize);
  EXPECT_EQ(chunk.Compress(facade_, CompressionType::LZ4), -E2BIG);
  // Decompress sizes its output after plain, so this one change gives both directions a length
  // they refuse.
  chunk.plain.resize(20'000);
  EXPECT_EQ(chunk.Compress(facade_, CompressionType::LZ4), -EINVAL);
  EXPECT_EQ(chunk.Decompress(facade_, CompressionType::LZ4, /*verify=*/false), EINVAL);
}

TEST_F(Facade, ThreadsCompressInlineAtOnce) {
  facade_.Initialize(0);
  // The threads share facade_ but have a queue and a Chunk each. Destroying the vector joins them
  // while the fixture is still alive.
  std::vector<std::jthread> threads;
  for (unsigned queue = 4; queue < 12; ++queue) {
    threads.emplace_back([this, queue] {
      GlobalDispatch::SetMyCpuQid(queue);
      Chunk chunk;
      for (int round = 0; round < 100; ++round) {
        const uint32_t type = round % (CompressionType::MaxVal + 1);
        // Only the first eighth becomes random; the rest keeps its repeating pattern, so the chunk
        // still shrinks enough to fit.
        Security::GenerateRandomBlock(MutableBytes(chunk.plain), CompressChunkSize / 8);
        ASSERT_EQ(chunk.Compress(facade_, type), 0);
        ASSERT_EQ(chunk.Decompress(facade_, type, /*verify=*/true), 0);
        ASSERT_EQ(chunk.unpacked, chunk.plain);
      }
    });
  }
}

}  // namespace
}  // namespace vesk::fs
