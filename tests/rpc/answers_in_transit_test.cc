// The host's answers on their way from its threads to the RPC thread: what their copies may weigh
// before a thread waits, which threads wait and in what order, and that nothing of an answer stays
// behind once it has left, or has been dropped before it was copied.

#include <pthread.h>

#include <atomic>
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

// Whether a thread of the host hands over its answer of `reply` to `ctx` while large answers in
// transit are bound to `bound`, instead of waiting for room that nothing will make. Either way it
// has handed it over when this returns, since the bound is raised again before.
[[nodiscard]] bool HandsOverWithin(size_t bound, RpcCallContext* ctx, const std::string& reply) {
  RepliesInTransit::Get().LowerBoundForTest(bound);
  std::atomic<bool> handed = false;
  std::thread host([&] {
    EXPECT_EQ(RpcThr::SendRawReply(ctx, Bytes(reply)), 0);
    handed = true;
  });
  const bool went = WaitUntil([&] { return handed.load(); });
  RepliesInTransit::Get().RestoreBoundForTest();
  host.join();
  return went;
}

// Threads of the host that answer faster than the RPC thread takes their answers wait, before they
// copy another, until it has taken enough; and then all their answers are written.
TEST(RepliesInTransit, HoldTheHostsThreadsOnceTheyWeighTheirBoundUntilTheRpcThreadTakesThem) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 2 * kMiB;
  const LowBoundInTransit low(kBound);
  const std::string reply = Pattern(kMiB);
  FrameClient peer(port);
  constexpr size_t kAnswers = 4;
  const std::vector<RpcCallContext*> inHand = CallsInHand(peer, kAnswers);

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

// An answer that weighs more than the bound of its lane goes once the lane holds nothing, or it
// would wait for room that no answer can make.
TEST(RepliesInTransit, LetAnAnswerLargerThanTheirBoundGoAlone) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = kMiB;
  const std::string reply = Pattern(2 * kBound);
  FrameClient peer(port);
  ASSERT_TRUE(peer.SendBytes(Requests(peer, 1)));
  EXPECT_TRUE(HandsOverWithin(kBound, RpcThr::FetchNewCall(), reply));
  EXPECT_TRUE(peer.Receive().has_value());
  EXPECT_EQ(RepliesInTransit::Get().mostHeld(), reply.size());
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

// The answer of a thread that comes while another waits for room, ahead of it, beside a first one.
struct Later {
  const char* name;
  size_t bytes;
  bool waits;  // In line, behind the thread that came before it.
};

class LaterAnswers : public testing::TestWithParam<Later> {};

// A thread that waits for room is not passed by those that come after it with smaller answers of
// its lane, which would otherwise keep it waiting for as long as they keep answering; but a small
// answer waits in a lane of its own, behind the copy of no large one.
TEST_P(LaterAnswers, LetTheHostsThreadsCopyInTheOrderThatTheyCameWithinTheirLane) {
  const Later& later = GetParam();
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 2 * kMiB;
  const LowBoundInTransit low(kBound);
  const std::string first = Pattern(kMiB);
  const std::string large = Pattern(kBound);
  const std::string last = Pattern(later.bytes);
  FrameClient peer(port);
  constexpr size_t kAnswers = 3;
  const std::vector<RpcCallContext*> inHand = CallsInHand(peer, kAnswers);

  StalledTurn turn;
  turn.Hold();
  ASSERT_EQ(RpcThr::SendRawReply(inHand[0], Bytes(first)), 0);
  std::thread before([&] { EXPECT_EQ(RpcThr::SendRawReply(inHand[1], Bytes(large)), 0); });
  ASSERT_TRUE(WaitUntil([] { return RepliesInTransit::Get().waiting() == 1; }));
  std::thread after([&] { EXPECT_EQ(RpcThr::SendRawReply(inHand[2], Bytes(last)), 0); });
  const size_t held = first.size() + (later.waits ? 0 : last.size());
  const int waiting = later.waits ? 2 : 1;
  EXPECT_TRUE(WaitUntil([&] {
    return RepliesInTransit::Get().held() == held && RepliesInTransit::Get().waiting() == waiting;
  }));
  turn.Release();
  before.join();
  after.join();
  for (size_t i = 0; i < kAnswers; ++i) EXPECT_TRUE(peer.Receive().has_value()) << i;
  EXPECT_TRUE(WaitUntil([] { return RepliesInTransit::Get().held() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Transit, LaterAnswers,
    // Either would fit beside the first answer; only the small one waits in a lane of its own.
    testing::Values(Later{"OfTheSameLaneWaitTheirTurn", kMiB, true},
                    Later{"SmallPassTheLargeOnes", RepliesInTransit::kSmall, false}),
    [](const testing::TestParamInfo<Later>& info) { return std::string(info.param.name); });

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

// A large answer that is dropped before it is copied, since the connection of its request has gone
// and its share is past its bound, leaves nothing of it in transit either: a later answer as large
// as the bound still goes.
TEST(RepliesInTransit, KeepNothingOfAnAnswerThatIsDroppedUncopied) {
  const uint16_t port = StartRpc();
  constexpr uint32_t kFar = 0x0a000005;  // Only ever parsed.
  std::unique_ptr<FrameClient> keeper = PeerFrom(kFar);
  const Frame first = FromPeerAt(kFar, keeper->Request(kServedProgram, 1));
  ASSERT_TRUE(keeper->Send(first));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  const NumberMsg small = Number(7);
  ASSERT_EQ(RpcThr::SendReply(ctx, &small), 0);
  ASSERT_TRUE(IsAnsweredAlready(*keeper, first));

  // The first answer leaves on the keeper's connection, which reads none of it, and holds the
  // strangers' share past its bound; the second is dropped.
  const std::string reply = Pattern(kTooMuchToBuffer);
  for (const int err : {0, ESTALE}) {
    std::unique_ptr<FrameClient> asker = PeerFrom(kFar);
    ASSERT_TRUE(asker->Send(FromPeerAt(kFar, asker->Request(kServedProgram, 1))));
    RpcCallContext* asked = RpcThr::FetchNewCall();
    ASSERT_EQ(asked->binding, binding);
    ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 2; }));
    asker->Reset();
    ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));
    ASSERT_EQ(RpcThr::SendRawReply(asked, Bytes(reply)), err);
    Settle();
  }
  EXPECT_EQ(RepliesInTransit::Get().held(), 0);

  FrameClient reader(port);
  ASSERT_TRUE(reader.SendBytes(Requests(reader, 1)));
  EXPECT_TRUE(HandsOverWithin(reply.size(), RpcThr::FetchNewCall(), reply));
  EXPECT_TRUE(reader.Receive().has_value());
  keeper->Reset();
  EXPECT_TRUE(WaitUntil([] { return ReplyShare::Of(ReadBudget::kStrangers).held() == 0; }));
}

// A thread of the host that is cancelled while it waits to copy its answer leaves the line, and
// its request ends: the thread behind it, whose answer fits beside those in transit, copies at
// once, while the RPC thread has taken none of them.
TEST(RepliesInTransit, LetTheHostsThreadsBehindOneThatIsCancelledGoOn) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 2 * kMiB;
  const LowBoundInTransit low(kBound);
  const std::string half = Pattern(kBound / 2);
  const std::string whole = Pattern(kBound);
  FrameClient peer(port);
  constexpr size_t kAnswers = 3;
  const std::vector<RpcCallContext*> inHand = CallsInHand(peer, kAnswers);

  StalledTurn turn;
  turn.Hold();
  ASSERT_EQ(RpcThr::SendRawReply(inHand[0], Bytes(half)), 0);
  std::thread cancelled([&] { (void)RpcThr::SendRawReply(inHand[1], Bytes(whole)); });
  ASSERT_TRUE(WaitUntil([] { return RepliesInTransit::Get().waiting() == 1; }));
  std::thread behind([&] { EXPECT_EQ(RpcThr::SendRawReply(inHand[2], Bytes(half)), 0); });
  ASSERT_TRUE(WaitUntil([] { return RepliesInTransit::Get().waiting() == 2; }));
  pthread_cancel(cancelled.native_handle());
  cancelled.join();
  EXPECT_TRUE(WaitUntil([&] {
    return RepliesInTransit::Get().waiting() == 0 && RepliesInTransit::Get().held() == kBound;
  }));
  turn.Release();
  behind.join();
  EXPECT_TRUE(peer.Receive().has_value());
  EXPECT_TRUE(peer.Receive().has_value());
  EXPECT_TRUE(WaitUntil(PeersRequestsHoldNothing));
}

}  // namespace
}  // namespace vesk::test
