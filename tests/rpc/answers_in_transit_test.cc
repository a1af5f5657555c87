// The host's answers on their way from its threads to the RPC thread: what their copies may weigh
// before a thread waits, which threads wait and in what order, and that nothing of an answer stays
// behind once it has left.

#include <pthread.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs/rpc/handed_reply.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/reply_window.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/allocations/allocations.h"

namespace vesk::test {
namespace {

// `count` calls of `peer`, which has earned them, in the hands of the host's threads.
std::vector<RpcCallContext*> EarnedCallsInHand(FrameClient& peer, size_t count) {
  std::vector<RpcCallContext*> inHand;
  EXPECT_TRUE(ShowsThatItReads(peer, count));
  EXPECT_TRUE(peer.SendBytes(Requests(peer, count)));
  EXPECT_TRUE(WaitUntil([&] { return RpcThr::RequestsWaiting() == count; }));
  for (size_t i = 0; i < count; ++i) inHand.push_back(RpcThr::FetchNewCall());
  return inHand;
}

// The requests of peers hold nothing of what the transport reads.
bool PeersRequestsHoldNothing() {
  const ReadBudget::Limits held = ReadBudget::Get().held(ReadBudget::kPeers);
  return held.requests == 0 && held.bytes == 0;
}

// Lowers the bound of the answers that wait for the RPC thread while it lives.
class LowBoundInTransit {
 public:
  explicit LowBoundInTransit(size_t bytes) { RepliesInTransit::Get().LowerBoundForTest(bytes); }
  ~LowBoundInTransit() { RepliesInTransit::Get().RestoreBoundForTest(); }
};

// Threads of the host that answer faster than the RPC thread takes their answers wait, before they
// copy another, until it has taken enough; and then all their answers are written.
TEST(RepliesInTransit, HoldTheHostsThreadsOnceTheyWeighTheirBoundUntilTheRpcThreadTakesThem) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 2 * kMiB;
  const LowBoundInTransit low(kBound);
  const std::string reply = Pattern(kMiB);
  FrameClient peer(port);
  constexpr size_t kAnswers = 4;
  const std::vector<RpcCallContext*> inHand = EarnedCallsInHand(peer, kAnswers);

  StalledTurn turn;
  turn.Hold();
  std::thread host([&] {
    for (RpcCallContext* ctx : inHand) EXPECT_EQ(RpcThr::SendRawReply(ctx, Bytes(reply)), 0);
  });
  EXPECT_TRUE(WaitUntil([] { return RepliesInTransit::Get().waiting() == 1; }));
  EXPECT_EQ(RepliesInTransit::Get().held(), kBound);
  turn.Release();
  host.join();
  for (size_t i = 0; i < kAnswers; ++i) EXPECT_TRUE(peer.Receive().has_value()) << i;
  EXPECT_EQ(RepliesInTransit::Get().mostHeld(), kBound);
  EXPECT_EQ(RepliesInTransit::Get().held(), 0);
}

// Many threads of the host that answer large leave nothing of their answers behind once those have
// been written, as the heap would keep a freed one for each thread.
TEST(HostsAnswers, ThatHaveLeftLeaveTheHostsThreadsNoneOfTheirMemory) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(4 * kMiB);
  constexpr size_t kThreads = 8;
  constexpr size_t kRounds = 3;
  // Each of them calls once at a time, and so is always handed its request.
  std::vector<std::unique_ptr<FrameClient>> peers;
  for (size_t i = 0; i < kThreads; ++i) peers.push_back(std::make_unique<FrameClient>(port));
  const size_t resident = ResidentBytes();
  for (size_t round = 0; round < kRounds; ++round) {
    for (const auto& peer : peers) ASSERT_TRUE(peer->SendBytes(Requests(*peer, 1)));
    ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kThreads; })) << round;
    std::vector<std::thread> host;
    for (size_t i = 0; i < kThreads; ++i) {
      host.emplace_back(
          [&] { EXPECT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(reply)), 0); });
    }
    for (const auto& peer : peers) EXPECT_TRUE(peer->Receive().has_value()) << round;
    for (std::thread& thread : host) thread.join();
  }
  ASSERT_TRUE(WaitUntil([] { return AllReplies::Get().held() == 0; }));
  if (kResidentMemoryTells) {
    EXPECT_LT(ResidentBytes(), resident + kThreads * reply.size() / 2);
  }
}

// A thread that waits for room is not passed by those that come after it with smaller answers,
// which would otherwise keep it waiting for as long as they keep answering.
TEST(RepliesInTransit, LetTheHostsThreadsCopyInTheOrderThatTheyCame) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 2 * kMiB;
  const LowBoundInTransit low(kBound);
  const std::string small = Pattern(kMiB);
  const std::string large = Pattern(kBound);
  FrameClient peer(port);
  constexpr size_t kAnswers = 3;
  const std::vector<RpcCallContext*> inHand = EarnedCallsInHand(peer, kAnswers);

  StalledTurn turn;
  turn.Hold();
  ASSERT_EQ(RpcThr::SendRawReply(inHand[0], Bytes(small)), 0);
  std::thread first([&] { EXPECT_EQ(RpcThr::SendRawReply(inHand[1], Bytes(large)), 0); });
  ASSERT_TRUE(WaitUntil([] { return RepliesInTransit::Get().waiting() == 1; }));
  // It would fit beside the first answer, but the thread that came before it waits.
  std::thread later([&] { EXPECT_EQ(RpcThr::SendRawReply(inHand[2], Bytes(small)), 0); });
  EXPECT_TRUE(WaitUntil([] { return RepliesInTransit::Get().waiting() == 2; }));
  EXPECT_EQ(RepliesInTransit::Get().held(), small.size());
  turn.Release();
  first.join();
  later.join();
  for (size_t i = 0; i < kAnswers; ++i) EXPECT_TRUE(peer.Receive().has_value()) << i;
  EXPECT_TRUE(WaitUntil([] { return RepliesInTransit::Get().held() == 0; }));
}

// A thread of the host that runs out of memory as it hands over an answer is told so, and leaves
// nothing of it in transit, where it would hold back for ever each later answer that does not fit
// beside it; the request ends, as for any answer that cannot leave.
TEST(RepliesInTransit, KeepNothingOfAnAnswerWhoseCopyRanOutOfMemory) {
  const uint16_t port = StartRpc();
  // Copied on the heap, where an allocation can fail.
  constexpr size_t kBound = 512 * kKiB;
  const LowBoundInTransit low(kBound);
  const std::string reply = Pattern(kBound);
  FrameClient peer(port);
  constexpr size_t kAsked = 8;
  ASSERT_TRUE(ShowsThatItReads(peer, kAsked));
  ASSERT_TRUE(peer.SendBytes(Requests(peer, kAsked)));
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kAsked; }));
  bool failed = true;
  uint64_t nth = 1;
  for (; failed && nth <= kAsked; ++nth) {
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    const FailingAllocation failing(nth);
    const int err = RpcThr::SendRawReply(ctx, Bytes(reply));
    failed = failing.Failed();
    if (failed) {
      EXPECT_EQ(err, ENOMEM) << nth;
      EXPECT_EQ(RepliesInTransit::Get().held(), 0) << nth;
    }
  }
  ASSERT_FALSE(failed);
  EXPECT_GT(nth, 2) << "no allocation of the reply failed";
  EXPECT_TRUE(peer.Receive().has_value());
}

// A thread of the host that is cancelled while it waits to copy its answer leaves the line, and
// its request ends: the threads behind it go on.
TEST(RepliesInTransit, LetTheHostsThreadsBehindOneThatIsCancelledGoOn) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 2 * kMiB;
  const LowBoundInTransit low(kBound);
  const std::string reply = Pattern(kBound);
  FrameClient peer(port);
  constexpr size_t kAnswers = 3;
  const std::vector<RpcCallContext*> inHand = EarnedCallsInHand(peer, kAnswers);

  StalledTurn turn;
  turn.Hold();
  ASSERT_EQ(RpcThr::SendRawReply(inHand[0], Bytes(reply)), 0);
  std::thread cancelled([&] { (void)RpcThr::SendRawReply(inHand[1], Bytes(reply)); });
  ASSERT_TRUE(WaitUntil([] { return RepliesInTransit::Get().waiting() == 1; }));
  pthread_cancel(cancelled.native_handle());
  cancelled.join();
  EXPECT_EQ(RepliesInTransit::Get().waiting(), 0);
  turn.Release();
  EXPECT_EQ(RpcThr::SendRawReply(inHand[2], Bytes(reply)), 0);
  EXPECT_TRUE(peer.Receive().has_value());
  EXPECT_TRUE(peer.Receive().has_value());
  EXPECT_TRUE(WaitUntil(PeersRequestsHoldNothing));
}

}  // namespace
}  // namespace vesk::test
