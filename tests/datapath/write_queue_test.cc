#include "fs/client/fileclient/cc/core/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <semaphore>
#include <vector>

#include "fs/client/fileclient/cc/core/page_pool.h"
#include "tests/support/wait_until.h"

namespace vesk::fs {
namespace {

// Static, because the writer thread outlives the test.
std::counting_semaphore<> permits(0);
std::atomic<int> started = 0;
std::atomic<int> freed = 0;

struct GatedBuffer final : WriteBuffer {
  int FlushWrite(JNIEnv** env) override {
    foundEnv = *env != nullptr;
    *env = reinterpret_cast<JNIEnv*>(&permits);
    turn = started++;
    permits.acquire();
    return 0;
  }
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

TEST(WriteQueue, SizesTheThrottleByTheSharedPool) {
  ASSERT_EQ(g_WriteQueue.Init(1), 0);
  EXPECT_EQ(NumWBufToWaitBehind, 500);
  ASSERT_EQ(shmem.Init(512), 0);
  ASSERT_EQ(g_WriteQueue.Init(1), 0);
  EXPECT_EQ(NumWBufToWaitBehind, 28);
}

}  // namespace
}  // namespace vesk::fs
