#include "fs/client/fileclient/cc/core/write_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <new>
#include <optional>
#include <ranges>
#include <semaphore>
#include <vector>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/core/page_pool.h"
#include "tests/support/held_clock.h"
#include "tests/support/wait_until.h"

namespace vesk::fs {
namespace {

// Static, because the writer thread outlives the test.
std::counting_semaphore<> permits(0);
std::atomic<int> started = 0;
std::atomic<int> freed = 0;

struct GatedBuffer final : WriteBuffer {
  std::optional<int> TryFlushWrite(JNIEnv** env) override {
    foundEnv = *env != nullptr;
    *env = reinterpret_cast<JNIEnv*>(&permits);
    turn = started++;
    permits.acquire();
    return 0;
  }
  void FailWrite(JNIEnv** /*env*/, int /*err*/) override { ADD_FAILURE(); }
  void Free() override { ++freed; }

  int turn = -1;
  bool foundEnv = false;
};

TEST(WriteQueue, SendsInOrderAndMakesProducersWaitBeyondItsBound) {
  constexpr int kBuffers = WriteQueue::kMaxQueued + 2;
  std::vector<GatedBuffer> buffers(kBuffers);
  ASSERT_EQ(g_WriteQueue.Init(1), 0);
  ASSERT_EQ(g_WriteQueue.Init(4), 0);  // Starts no more threads.

  EXPECT_FALSE(g_WriteQueue.Enq(&buffers.front()));
  ASSERT_TRUE(test::WaitUntil([] { return started == 1; }));
  for (int i = 1; i <= WriteQueue::kMaxQueued; ++i) ASSERT_FALSE(g_WriteQueue.Enq(&buffers[i]));
  EXPECT_TRUE(g_WriteQueue.Enq(&buffers.back()));

  auto freedWhenLetGo = std::async(std::launch::async, [] {
    g_WriteQueue.Wait();
    return freed.load();
  });
  permits.release();
  EXPECT_EQ(freedWhenLetGo.get(), 1);

  permits.release(kBuffers - 1);
  ASSERT_TRUE(test::WaitUntil([] { return freed == kBuffers; }));
  for (int i = 0; i < kBuffers; ++i) {
    ASSERT_EQ(buffers[i].turn, i);
    ASSERT_EQ(buffers[i].foundEnv, i > 0);
  }
}

// A buffer whose send finds no memory for its first `shortTries`.
struct ShortOfMemory final : WriteBuffer {
  explicit ShortOfMemory(int shortTries) : shortTries(shortTries) {}

  std::optional<int> TryFlushWrite(JNIEnv** /*env*/) override {
    if (++tries <= shortTries) return std::nullopt;
    return 0;
  }
  void FailWrite(JNIEnv** /*env*/, int err) override { failedWith = err; }
  void Free() override { ended.release(); }

  const int shortTries;
  int tries = 0;
  int failedWith = 0;
  std::binary_semaphore ended{0};
};

// A send that runs out of memory is tried again after a short pause, a few times, and then fails
// with ENOMEM; either way the thread goes on with the next buffer.
TEST(WriteQueue, TriesASendThatFindsNoMemoryAgainAndThenFailsIt) {
  constexpr int kTries = 4;
  test::HeldClock clock;
  ASSERT_EQ(g_WriteQueue.Init(1), 0);
  struct Case {
    int shortTries;
    int tries;
    int failedWith;
  };
  for (const Case& c : {Case{0, 1, 0}, Case{kTries - 1, kTries, 0}, Case{kTries, kTries, ENOMEM},
                        Case{100, kTries, ENOMEM}}) {
    SCOPED_TRACE(c.shortTries);
    clock.ClearSleeps();
    ShortOfMemory buffer(c.shortTries);
    EXPECT_FALSE(g_WriteQueue.Enq(&buffer));
    ASSERT_TRUE(buffer.ended.try_acquire_for(std::chrono::seconds(10)));
    EXPECT_EQ(buffer.tries, c.tries);
    EXPECT_EQ(buffer.failedWith, c.failedWith);
    const std::vector<int64_t> sleeps = clock.SleepsMillis();
    EXPECT_EQ(std::ssize(sleeps), c.tries - 1);
    EXPECT_THAT(sleeps, testing::Each(testing::AllOf(testing::Gt(0), testing::Le(100))));
  }
}

TEST(WriteQueue, SizesTheThrottleByTheSharedPool) {
  ASSERT_EQ(g_WriteQueue.Init(1), 0);
  EXPECT_EQ(NumWBufToWaitBehind, 500);
  ASSERT_EQ(shmem.Init(512), 0);
  ASSERT_EQ(g_WriteQueue.Init(1), 0);
  EXPECT_EQ(NumWBufToWaitBehind, 28);
}

constexpr int kPicked = 16;
using Picked = std::array<FidKey, kPicked>;

// The first kPicked ids, in the order a stranger who read the code would try them, that `lockOf`
// gives the lock of the first in this process.
template <typename Lock>
Picked PickedToShare(Lock& (*lockOf)(const FidMsg&)) {
  constexpr uint32_t kMostTries = 1 << 20;
  Picked picked{};
  const Lock* const shared = &lockOf(MakeFid(1, 0, 1));
  int found = 0;
  for (uint32_t cinum = 0; found < kPicked && cinum < kMostTries; ++cinum) {
    if (&lockOf(MakeFid(1, cinum, 1)) == shared) picked[found++] = {1, cinum, 1};
  }
  return picked;
}

// PickedToShare() in a process of its own, forked before this one has hashed anything, so that
// each draws its own secret.
template <typename Lock>
Picked PickedInAnotherProcess(Lock& (*lockOf)(const FidMsg&)) {
  void* const memory =
      mmap(nullptr, sizeof(Picked), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return {};
  auto* const shared = new (memory) Picked{};
  const pid_t child = fork();
  if (child == 0) {
    *shared = PickedToShare(lockOf);
    _exit(EXIT_SUCCESS);
  }
  int status = -1;
  const bool picked = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status);
  const Picked result = picked ? *shared : Picked{};
  munmap(memory, sizeof(Picked));
  return result;
}

// How many of `fids` share the busiest of the locks that `lockOf` gives them here.
template <typename Lock>
int MostOnOneLock(const Picked& fids, Lock& (*lockOf)(const FidMsg&)) {
  std::map<const Lock*, int> users;
  for (const FidKey& fid : fids) ++users[&lockOf(fid.ToMsg())];
  return std::ranges::max(users | std::views::values);
}

// A server chooses the ids of files and tables. Ids chosen to meet on one lock in one process must
// not meet in the next, where threads that write them would otherwise wait on one another.
TEST(LockTables, IdsPickedToShareALockInOneProcessSpreadInAnother) {
  const Picked forWrites = PickedInAnotherProcess(GetFWLock);
  const Picked forTables = PickedInAnotherProcess(GetTBLock);
  ASSERT_NE(forWrites.back().cinum, 0u);
  ASSERT_NE(forTables.back().cinum, 0u);
  // At random, 16 ids put more than 5 on one of 97 locks about once in 10^6 runs, and more than
  // 10 on one of 7 about 8 times in 10^6.
  EXPECT_LE(MostOnOneLock(forWrites, GetFWLock), 5);
  EXPECT_LE(MostOnOneLock(forTables, GetTBLock), 10);
}

}  // namespace
}  // namespace vesk::fs
