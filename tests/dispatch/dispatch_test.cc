/*
 * Checks g_Dispatch, the process-wide dispatcher, in two ways. The fixture tests post items from
 * the test's own thread under different queue ids, advance a held clock and run single passes by
 * hand, so callback order, wake-ups and timers can be compared exactly. The later tests start
 * detached threads that serve a queue without end while other threads post to it, and look for
 * lost or reordered items. The poster owns each item, which must stay in place until it has run.
 */
#include "fs/rpc/dispatch/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <numeric>
#include <thread>
#include <vector>

#include "fs/common/base/thread.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/held_clock.h"
#include "tests/support/wait_until.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr unsigned kRpc = GlobalDispatch::CpuQ_Rpc;
constexpr unsigned kUnbound = GlobalDispatch::CpuQ_None;
constexpr unsigned kWorker = GlobalDispatch::CpuQ_Compress1;

// Nothing here resets this counter or the dispatcher's history between tests, so the exact counts
// expected below rely on a fresh process.
std::atomic<int> wakeCalls = 0;

// The test's thread serves the RPC queue. An item's error number is its label.
class Dispatcher : public testing::Test {
 protected:
  Dispatcher() {
    g_Dispatch.SetMyCpuQid(kRpc);
    g_Dispatch.SetRpcWakeHook([] { ++wakeCalls; });
  }

  static void Note(void* self, int label) { static_cast<Dispatcher*>(self)->ran_.push_back(label); }

  GlobalDispatchWA* NewItem() { return &items_.emplace_back(); }

  // The dispatcher files an item by the id of the posting thread, so the thread takes the sender's
  // id for one call. The RPC id must be restored, or Pass() would serve another queue.
  void PostAs(unsigned sender, int label) {
    g_Dispatch.SetMyCpuQid(sender);
    g_Dispatch.ExecuteAt(kRpc, Note, this, label, 0, NewItem());
    g_Dispatch.SetMyCpuQid(kRpc);
  }

  void AddTimer(uint64_t millis, int label) {
    g_Dispatch.AddTimed(millis, Note, this, label, 0, NewItem());
  }

  // The labels of the items that one pass runs.
  std::vector<int> Pass() {
    moreWork_ = g_Dispatch.Dispatch(false);
    leftWorkOver_ = g_Dispatch.LeftWorkOver();
    // Empties ran_, so that the next pass reports only its own labels.
    return std::exchange(ran_, {});
  }

  std::vector<int> PassAfter(std::chrono::milliseconds step) {
    clock_.Advance(step);
    return Pass();
  }

  test::HeldClock clock_;
  // A deque leaves its elements in place as it grows; a vector would move items that are still
  // queued.
  std::deque<GlobalDispatchWA> items_;
  std::vector<int> ran_;
  bool moreWork_ = false;
  bool leftWorkOver_ = false;
};

std::vector<int> Labels(int first, int count) {
  std::vector<int> labels(count);
  std::iota(labels.begin(), labels.end(), first);
  return labels;
}

TEST_F(Dispatcher, FortyPostsRunAsThirtyOneAndNineAfterOneWake) {
  for (int label : Labels(0, 40)) PostAs(kUnbound, label);
  EXPECT_EQ(Pass(), Labels(0, 31));
  EXPECT_TRUE(moreWork_);
  EXPECT_TRUE(leftWorkOver_);
  EXPECT_EQ(Pass(), Labels(31, 9));
  EXPECT_FALSE(moreWork_);
  EXPECT_FALSE(leftWorkOver_);
  EXPECT_EQ(wakeCalls, 1);
}

TEST_F(Dispatcher, WakesTheRpcThreadOnlyWhenItIsIdle) {
  // The queue now counts as busy, so the post below needs no wake-up. The pass after it leaves the
  // queue idle again.
  g_Dispatch.MarkInDispatch();
  PostAs(kUnbound, 1);
  EXPECT_EQ(wakeCalls, 0);
  Pass();
  PostAs(kUnbound, 2);
  EXPECT_EQ(wakeCalls, 1);
  Pass();

  g_Dispatch.SetRpcWakeHook(nullptr);
  PostAs(kUnbound, 3);
  EXPECT_THAT(Pass(), ElementsAre(3));
}

TEST_F(Dispatcher, APassRunsInboxesBySenderThenTimersThenItsOwnPosts) {
  // Posted in the reverse of the expected order, so the result cannot come from the order of
  // posting.
  PostAs(kRpc, 4);
  AddTimer(0, 3);
  PostAs(kWorker, 2);
  PostAs(kUnbound, 1);
  EXPECT_THAT(PassAfter(1ms), ElementsAre(1, 2, 3, 4));
}

TEST_F(Dispatcher, ACallbackMayRepostItsOwnItemForALaterPass) {
  const auto repost = [](void* self, int) {
    auto* test = static_cast<decltype(this)>(self);
    // The front item is the one now running. Its id, 77, becomes the label of the second run,
    // which shows that id() is that of the current item.
    g_Dispatch.Execute(Note, test, static_cast<int>(g_Dispatch.id()), 0, &test->items_.front());
  };
  g_Dispatch.Execute(repost, this, 0, /*dispatchId=*/77, NewItem());
  PostAs(kRpc, 1);
  EXPECT_THAT(Pass(), ElementsAre(1));
  EXPECT_TRUE(moreWork_);
  // What a pass posts is no work that it left over.
  EXPECT_FALSE(leftWorkOver_);
  EXPECT_THAT(Pass(), ElementsAre(77));
}

TEST_F(Dispatcher, ABatchRunsInOrderAndTheHistoryKeepsTheLastEight) {
  CallbackFunc* const ignore = [](void*, int) {};
  std::vector<GlobalDispatchWA> chain(10);
  for (int i = 0; i < 10; ++i) {
    // The tenth item leaves no label, but its distinct callback marks the newest entry of the
    // history.
    chain[i].cb = i < 9 ? Note : ignore;
    chain[i].arg = this;
    chain[i].err = i;
    chain[i].next = &chain[(i + 1) % 10];  // The last link is the dispatcher's to clear.
  }
  CallbackFunc* history[10];
  EXPECT_EQ(g_Dispatch.GetDispatchHistory(kRpc, history, 10), 0);
  g_Dispatch.ExecuteBatch(kRpc, &chain.front(), &chain.back());
  EXPECT_EQ(Pass(), Labels(0, 9));
  EXPECT_EQ(g_Dispatch.GetDispatchHistory(kRpc, history, 3), 3);
  // Ten callbacks ran, so items 2 to 9 remain, oldest first, and item 9 is at index 7.
  ASSERT_EQ(g_Dispatch.GetDispatchHistory(kRpc, history, 10), 8);
  EXPECT_EQ(history[7], ignore);
}

TEST_F(Dispatcher, TimersRunInOrderOnceTheirMillisecondIsOver) {
  timeval sleep;
  EXPECT_FALSE(g_Dispatch.TimeTillFirstEvent(&sleep, nullptr));
  AddTimer(1501, 3);
  AddTimer(1500, 1);
  AddTimer(1500, 2);
  ASSERT_TRUE(g_Dispatch.TimeTillFirstEvent(&sleep, nullptr));
  EXPECT_THAT(sleep, testing::FieldsAre(1, 500'000));

  // At exactly 1500 ms the timers are not yet due: 1000 microseconds remain. Labels 1 and 2 run at
  // 1501 ms in the order they were added, and label 3 at 1502 ms.
  EXPECT_THAT(PassAfter(1500ms), IsEmpty());
  ASSERT_TRUE(g_Dispatch.TimeTillFirstEvent(&sleep, nullptr));
  EXPECT_THAT(sleep, testing::FieldsAre(0, 1000));
  EXPECT_THAT(PassAfter(1ms), ElementsAre(1, 2));
  EXPECT_THAT(PassAfter(1ms), ElementsAre(3));
}

TEST_F(Dispatcher, TimersRestartOnlyWhenTheClockGoesBackMoreThanFiveSeconds) {
  // After a jump of -6 s the 2 s timer starts anew and needs 2 s. After -5 s it keeps its
  // deadline, so it needs 5 + 2 = 7 s.
  for (const auto& [jump, wait] : {std::pair{-6s, 2s}, std::pair{-5s, 7s}}) {
    AddTimer(2000, 1);
    Pass();
    EXPECT_THAT(PassAfter(jump), IsEmpty());
    EXPECT_THAT(PassAfter(wait), IsEmpty());
    EXPECT_THAT(PassAfter(1ms), ElementsAre(1));
  }
}

TEST_F(Dispatcher, PostsTimersAndPassesAllocateNothing) {
  GlobalDispatchWA foreign, own, timer;
  // Room for the three labels is made beforehand, and the items are locals, so the test's own
  // bookkeeping allocates nothing while it is measured.
  ran_.reserve(3);
  const auto postAndRun = [&] {
    g_Dispatch.SetMyCpuQid(kUnbound);
    g_Dispatch.ExecuteAt(kRpc, Note, this, 1, 0, &foreign);
    g_Dispatch.SetMyCpuQid(kRpc);
    g_Dispatch.AddTimed(0, Note, this, 2, 0, &timer);
    g_Dispatch.Execute(Note, this, 3, 0, &own);
    clock_.Advance(1ms);
    g_Dispatch.Dispatch(false);
  };
  EXPECT_EQ(test::AllocationsIn(postAndRun), 0u);
  EXPECT_THAT(ran_, ElementsAre(1, 2, 3));
}

// Uses no fixture, because its constructor would bind the thread to the RPC queue.
TEST(DispatcherDeathTest, AnUnboundThreadCannotAddATimer) {
  GlobalDispatchWA item;
  EXPECT_DEATH(g_Dispatch.AddTimed(1, nullptr, nullptr, 0, 0, &item), "CpuQ_None");
}

// Counts the items of several senders, each of which numbers its own from 0.
class Tally {
 public:
  static constexpr int kSenders = 8;
  static constexpr int kItemsEach = 20'000;

  // Half the senders are unbound and so share an inbox. Each waits now and then for its items to
  // run, so that the queue keeps falling idle and a lost wake-up stalls it.
  void SendAll(unsigned target) {
    std::vector<std::jthread> senders;
    for (int sender = 0; sender < kSenders; ++sender) {
      senders.emplace_back([this, target, sender] {
        g_Dispatch.SetMyCpuQid(sender % 2 == 0 ? kUnbound : GlobalDispatch::CpuQ_FS + sender);
        for (int i = 0; i < kItemsEach; ++i) {
          g_Dispatch.ExecuteAt(target, Count, this, i, sender, &items_[sender * kItemsEach + i]);
          // The last index, 19'999, also gives 199 here, so each sender ends by waiting for its
          // final item. The jthreads join on return, and the items can then be destroyed.
          if (i % 200 != 199) continue;
          ASSERT_TRUE(test::WaitUntil([&] { return ran_[sender] > i; }));
        }
      });
    }
  }

  int outOfOrder() const { return outOfOrder_; }

 private:
  static void Count(void* arg, int number) {
    auto& self = *static_cast<Tally*>(arg);
    // SendAll() passes the sender as the dispatch id, which selects the counter here. The counter
    // is also the number expected next.
    std::atomic<int>& ran = self.ran_[g_Dispatch.id()];
    if (ran != number) ++self.outOfOrder_;
    // Comes last, since a sender that sees the final count may finish and let the Tally be
    // destroyed.
    ++ran;
  }

  std::vector<GlobalDispatchWA> items_{kSenders * kItemsEach};
  std::atomic<int> ran_[kSenders] = {};
  std::atomic<int> outOfOrder_ = 0;
};

void ServeForever(unsigned qid) {
  const auto serve = [qid] {
    g_Dispatch.SetMyCpuQid(qid);
    while (true) {
      // Read before the pass: a wake-up between the pass and the wait then changes the value, and
      // wait() returns at once instead of sleeping through it.
      const int wakeCallsBefore = wakeCalls;
      if (!g_Dispatch.Dispatch(/*forever=*/true)) wakeCalls.wait(wakeCallsBefore);
    }
  };
  ASSERT_EQ(StartDetachedThread("queue", serve), 0);
}

TEST(DispatcherThreads, ALoopWithNoTimeOutRunsEveryPostOnceInItsSendersOrder) {
  g_Dispatch.SetRpcWakeHook([] {
    // The value must change before the notification, because wait() goes back to sleep if it finds
    // the old one.
    ++wakeCalls;
    wakeCalls.notify_one();
  });
  for (const unsigned target : {kRpc, kWorker}) {
    ServeForever(target);
    Tally tally;
    tally.SendAll(target);
    EXPECT_EQ(tally.outOfOrder(), 0);
  }
}

TEST(DispatcherThreads, UnboundThreadsCanPostToQueueZeroAtOnce) {
  // The serving thread has the same id as half the senders, so an equal id does not mean that a
  // post comes from the queue's own thread.
  ServeForever(kUnbound);
  Tally tally;
  tally.SendAll(kUnbound);
  EXPECT_EQ(tally.outOfOrder(), 0);
}

TEST(DispatcherThreads, ASleepingQueueWakesForItsTimerAndCompletesOnTheCallersQueue) {
  // Static, so that the callbacks can reach them without captures and remain plain function
  // pointers. The one item is reused for each step in turn.
  static GlobalDispatchWA item;
  static unsigned home = kUnbound;
  static std::atomic<bool> completed = false;
  static constexpr CallbackFunc* complete = [](void*, int) { completed = true; };
  static constexpr CallbackFunc* goHome = [](void*, int) {
    g_Dispatch.ExecuteAt(home, complete, nullptr, 0, 0, &item);
  };
  const auto pause = [](void*, int) { g_Dispatch.AddTimed(2, goHome, nullptr, 0, 0, &item); };

  ServeForever(kWorker);
  g_Dispatch.SetMyCpuQid(GlobalDispatch::CpuQ_FS);
  // Stores this thread's id in home, replacing kUnbound. The worker runs pause, its timer runs
  // goHome 2 ms later, and that posts complete back here.
  g_Dispatch.SaveCpuQidAndExecuteAt(kWorker, &home, pause, nullptr, 0, 0, &item);
  // The polling itself serves this thread's queue; without it complete would never run.
  EXPECT_TRUE(test::WaitUntil([] { return !g_Dispatch.Dispatch(false) && completed; }));
}

}  // namespace
}  // namespace vesk::fs
