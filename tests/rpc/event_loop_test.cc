// The RPC thread's turn when one of its steps throws, as one that runs out of memory does: the
// thread goes on, and what that step's turn had yet to do is still done.

#include "fs/rpc/event_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <new>

#include "tests/rpc/rpc_fixture.h"

namespace vesk::test {
namespace {

void OnRpcThread(const std::function<void()>& step) { ASSERT_EQ(RpcThr::RunOnRpcThread(step), 0); }

// A step that may throw std::bad_alloc the first time that it is tried, and counts its tries.
struct Step {
  void Try() {
    ++tries;
    if (std::exchange(throws, false)) throw std::bad_alloc();
  }

  bool throws = false;  // Set before the RPC thread sees it.
  std::atomic<int> tries = 0;
};

struct Task final : DeferredTask {
  void RunDeferred() override { step.Try(); }
  Step step;
};

TEST(EventLoop, RunsTheDeferredTasksAfterOneThatThrows) {
  StartRpc();
  Task first, second;
  first.step.throws = true;
  OnRpcThread([&] {
    first.Schedule();
    second.Schedule();
  });
  EXPECT_TRUE(WaitUntil([&] { return second.step.tries == 1; }));
  OnRpcThread([&] { second.Unschedule(); });
  EXPECT_EQ(first.step.tries, 1);
}

// The first of a batch to be handled throws, whichever it is.
struct Readable final : EventSource {
  Readable(UniqueFd fd, bool* throws) : readEnd(std::move(fd)), throws_(throws) {}
  void OnEvents(uint32_t) override {
    step.throws = std::exchange(*throws_, false);
    step.Try();
  }

  UniqueFd readEnd;
  Step step;

 private:
  bool* const throws_;
};

TEST(EventLoop, HandlesTheRestOfABatchOfEventsAfterAHandlerThatThrows) {
  StartRpc();
  EventLoop& loop = EventLoop::Get();
  bool throws = true;  // RPC thread only, once it runs.
  UniqueFd writeEnds[2];
  Readable* sources[2];
  for (int i = 0; i < 2; ++i) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    writeEnds[i].reset(ends[1]);
    sources[i] = loop.Adopt(std::make_unique<Readable>(UniqueFd(ends[0]), &throws));
    // Edge-triggered, as sockets are: an event that is dropped is never raised again.
    ASSERT_TRUE(loop.Watch(EPOLL_CTL_ADD, ends[0], EPOLLIN | EPOLLET, sources[i], "test pipe"));
  }
  // Between two looks for events, so that both come in one batch.
  OnRpcThread([&] {
    for (const UniqueFd& end : writeEnds) ASSERT_EQ(write(end.get(), "x", 1), 1);
  });
  EXPECT_TRUE(WaitUntil([&] { return sources[0]->step.tries + sources[1]->step.tries == 2; }));
  OnRpcThread([&] {
    for (Readable* source : sources) {
      loop.UnwatchAndClose(&source->readEnd);
      loop.Retire(source);
    }
  });
}

// One that throws after it has left the line, as a socket that closes does, stays out of it.
struct InLine final : FrameSource {
  int TakeFrames(int) override {
    if (leaves) LeaveTurns();
    step.Try();
    return 0;
  }

  bool leaves = false;
  Step step;
};

TEST(EventLoop, GivesASourceWhoseTurnThrowsAnotherUnlessItLeftTheLine) {
  StartRpc();
  InLine stays, leaves;
  stays.step.throws = leaves.step.throws = true;
  leaves.leaves = true;
  OnRpcThread([&] {
    stays.WaitForTurn();
    leaves.WaitForTurn();
  });
  EXPECT_TRUE(WaitUntil([&] { return stays.step.tries == 2; }));
  Settle();
  EXPECT_EQ(leaves.step.tries, 1);
  OnRpcThread([&] {
    stays.LeaveTurns();
    leaves.LeaveTurns();
  });
}

}  // namespace
}  // namespace vesk::test
