// When the host is handed a peer's further request, one rule at a time: each test sets up the
// replies that wait, and what the connection has earned or borrowed, so that the request goes to
// the host on one side of the rule and waits on the other.

#include "fs/rpc/reply_window.h"

#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fs/rpc/read_budget.h"
#include "fs/rpc/stats.h"
#include "tests/rpc/rpc_fixture.h"

namespace vesk::test {
namespace {

// Sends `count` requests and returns once the transport has read them all, and judged each.
[[nodiscard]] bool Pipelines(FrameClient& peer, size_t count,
                             std::vector<RpcHeader>* sent = nullptr) {
  const uint64_t before = Received();
  if (!peer.SendBytes(Requests(peer, count, sent))) return false;
  if (!WaitUntil([&] { return Received() == before + count; })) return false;
  Settle();
  return true;
}

// The peer reads `count` answers of `reply`, one call at a time, so that each is taken whole.
[[nodiscard]] bool ReadsOneAtATime(FrameClient& peer, const std::string& reply, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!Pipelines(peer, 1) || AnswerWhatTheHostIsHanded(reply) != 1) return false;
    if (!peer.Receive().has_value()) return false;
  }
  return true;
}

// Whether a reply waits for the kernel to take more.
bool AnyReplyWaitsForRoom() {
  return AnyConnection([](const auto& row) { return row.writenotifyenabled(); });
}

// An answer of more than the kernel holds for a reader of the narrowest window, and of less than
// half of a connection's bound: two calls of its weight fit in the bound, three do not.
const size_t kLargeAnswer = ReplyWindow::kPeerBound * 7 / 16;

// Peers that have made an answered call and then read none of one answer of more than the kernel
// holds: together they put all peers' replies just past their bound, and far short of twice it.
struct JustPastTheBound {
  static constexpr size_t kHolders = ReplyShare::kPeersBound / kTooMuchToBuffer;

  explicit JustPastTheBound(uint16_t port) {
    for (size_t i = 0; i < kHolders; ++i) {
      holders.push_back(
          std::make_unique<FrameClient>(port, Loopback(1), standin::Window::kNarrowest));
      EXPECT_TRUE(CallsTheHost(*holders.back()));
    }
    for (const auto& holder : holders) EXPECT_TRUE(Pipelines(*holder, 1));
    EXPECT_EQ(AnswerWhatTheHostIsHanded(Pattern(kTooMuchToBuffer)), kHolders);
  }
  std::vector<std::unique_ptr<FrameClient>> holders;
};

// While all peers' replies are past their bound, a connection that has not shown that it reads is
// handed one request at a time, and one that has read its answers as many as it has earned; once
// the replies are back to half of the bound, and not before, the newcomer's others go too: below
// the bound but above half, it is still held.
TEST(PeersReplies, PastTheirBoundHandOnlyEarnedCallsUntilTheyAreBackToHalf) {
  const uint16_t port = StartRpc();
  FrameClient reader(port), newcomer(port);
  constexpr size_t kEarned = 8;
  ASSERT_TRUE(ShowsThatItReads(reader, kEarned));
  JustPastTheBound crowd(port);
  ASSERT_GE(PeersReplies(), ReplyShare::kPeersBound);
  ASSERT_LT(PeersReplies(), 2 * ReplyShare::kPeersBound);

  ASSERT_TRUE(Pipelines(reader, kEarned));
  EXPECT_EQ(RpcThr::RequestsWaiting(), kEarned);
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), kEarned);
  for (size_t i = 0; i < kEarned; ++i) ASSERT_TRUE(reader.Receive().has_value()) << i;

  constexpr size_t kPipelined = 4;
  ASSERT_TRUE(Pipelines(newcomer, kPipelined));
  EXPECT_EQ(RpcThr::RequestsWaiting(), 1);
  RpcCallContext* first = RpcThr::FetchNewCall();

  // Three quarters of the bound, and a little more, are left.
  crowd.holders[1]->Reset();
  ASSERT_TRUE(WaitUntil([] { return PeersReplies() < ReplyShare::kPeersBound; }));
  ASSERT_GT(PeersReplies(), ReplyShare::kPeersBound / 2);
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 0);

  // The one left holds a quarter of the bound, and a little more.
  for (size_t i = 2; i < crowd.holders.size(); ++i) crowd.holders[i]->Reset();
  ASSERT_TRUE(WaitUntil([] { return PeersReplies() <= ReplyShare::kPeersBound / 2; }));
  ASSERT_GT(PeersReplies(), ReplyShare::kPeersBound / 4);
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), kPipelined - 1);
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), kPipelined - 1);
  RpcThr::RejectCall(first);
}

// A connection whose replies have queued behind one that waits for room has not shown since that
// it reads. While all peers' replies are past their bound, it is handed no further request, even
// where what it earned, halved for the backlog, would let one go; once they are back to half, the
// one that it earned goes, and another on loan.
TEST(PeersReplies, PastTheirBoundHandNothingToAConnectionWhoseRepliesBackedUpSinceItRead) {
  const uint16_t port = StartRpc();
  FrameClient reader(port, Loopback(1), standin::Window::kNarrowest);
  // More than the kernel holds for the reader. Five of them earn its bound and one answer more:
  // four calls of their weight.
  const std::string answer = Pattern(ReplyWindow::kPeerBound / 4);
  ASSERT_TRUE(CallsTheHost(reader));
  ASSERT_TRUE(ReadsOneAtATime(reader, answer, 5));
  constexpr size_t kInHand = 4;
  constexpr size_t kWaiting = 2;
  ASSERT_TRUE(Pipelines(reader, kInHand + kWaiting));
  ASSERT_EQ(RpcThr::RequestsWaiting(), kInHand);
  std::vector<RpcCallContext*> inHand;
  for (size_t i = 0; i < kInHand; ++i) inHand.push_back(RpcThr::FetchNewCall());
  ASSERT_EQ(RpcThr::SendRawReply(inHand[0], Bytes(answer)), 0);
  Settle();
  ASSERT_TRUE(AnyReplyWaitsForRoom());
  JustPastTheBound crowd(port);
  ASSERT_GE(PeersReplies(), ReplyShare::kPeersBound);

  // With the last of them, half of what it earned has room for one call beside its replies.
  for (size_t i = 1; i < kInHand; ++i) {
    ASSERT_EQ(RpcThr::SendRawReply(inHand[i], Bytes("answer")), 0) << i;
  }
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 0);

  for (const auto& holder : crowd.holders) holder->Reset();
  ASSERT_TRUE(WaitUntil([] { return PeersReplies() <= ReplyShare::kPeersBound / 2; }));
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), kWaiting);
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), kWaiting);
  for (size_t i = 0; i < kInHand + kWaiting; ++i) EXPECT_TRUE(reader.Receive().has_value()) << i;
}

// However much a connection has read, it earns calls only up to its bound and one answer more:
// with answers of 1 MiB, eight calls in hand.
TEST(HostsCalls, ThatAConnectionEarnsAreAtMostItsBoundAndOneAnswer) {
  const uint16_t port = StartRpc();
  FrameClient reader(port);
  constexpr size_t kRead = 12;
  ASSERT_TRUE(ReadsOneAtATime(reader, Pattern(kMiB), kRead));
  ASSERT_TRUE(Pipelines(reader, kRead));
  EXPECT_EQ(RpcThr::RequestsWaiting(), ReplyWindow::kPeerBound / kMiB);
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), kRead);
  for (size_t i = 0; i < kRead; ++i) EXPECT_TRUE(reader.Receive().has_value()) << i;
}

// A reader of the narrowest window that has earned its bound and one large answer more, which four
// large answers reach: three calls of that weight. Its further requests are sent before any reply
// waits, since the connection is not read while one does.
[[nodiscard]] bool EarnsThreeLargeCalls(FrameClient& reader) {
  constexpr size_t kAnswers = 4;
  return CallsTheHost(reader) && ReadsOneAtATime(reader, Pattern(kLargeAnswer), kAnswers);
}

// A connection whose replies have passed its own bound is handed no further request, however much
// it has read, until they leave room within what it earned: the bound and one answer at most.
TEST(HostsCalls, OfAConnectionPastItsOwnBoundWaitUntilItsRepliesLeaveRoom) {
  const uint16_t port = StartRpc();
  FrameClient reader(port, Loopback(1), standin::Window::kNarrowest);
  ASSERT_TRUE(EarnsThreeLargeCalls(reader));
  constexpr size_t kPast = 3;
  ASSERT_TRUE(Pipelines(reader, kPast + 1));
  ASSERT_EQ(RpcThr::RequestsWaiting(), kPast);
  ASSERT_EQ(AnswerWhatTheHostIsHanded(Pattern(kLargeAnswer)), kPast);

  // Two replies wait, more than half of the bound; then one, more than a quarter of it.
  ASSERT_TRUE(reader.Receive().has_value());
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 0);
  ASSERT_TRUE(reader.Receive().has_value());
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 1);
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), 1);
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(reader.Receive().has_value()) << i;
}

// Once a connection's replies queue behind one that waits for room, it has lost half of what it
// earned, and no longer counts as having shown that it reads: it may borrow calls while its replies
// and its calls in hand, each weighed as its largest answer, stay within its bound.
TEST(HostsCalls, OfAConnectionWhoseRepliesBackUpAreHalvedAndMayBeBorrowed) {
  const uint16_t port = StartRpc();
  FrameClient reader(port, Loopback(1), standin::Window::kNarrowest);
  ASSERT_TRUE(EarnsThreeLargeCalls(reader));
  constexpr size_t kPipelined = 5;
  ASSERT_TRUE(Pipelines(reader, kPipelined));
  ASSERT_EQ(RpcThr::RequestsWaiting(), 3);
  ASSERT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(Pattern(kLargeAnswer))), 0);
  Settle();
  ASSERT_TRUE(AnyReplyWaitsForRoom());
  // The backlog leaves it half of three calls, short of its one in hand and another.
  ASSERT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes("answer")), 0);
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 1);
  // Its replies and one call fit in its bound, and it borrows that call; but not two.
  ASSERT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes("answer")), 0);
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 1);
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), kPipelined - 3);
  for (size_t i = 0; i < kPipelined; ++i) EXPECT_TRUE(reader.Receive().has_value()) << i;
}

// The loans of a share are few, so a connection that waits for one is handed its request as soon
// as the host has answered another connection's borrowed call: so too one whose request weighs
// `last`, judged while that other connection has the turn that its answer gave it in the host's
// hands, once that turn has ended. The strangers' share of those hands is `hands`.
void WaitsForALoanUntilAnotherIsGivenBack(size_t last, size_t hands) {
  const uint16_t port = StartRpc();
  RpcThr::RunOnRpcThread(
      [=] { HandedRequests::Of(ReadBudget::kStrangers).SetBoundForTest(hands); });
  // Strangers that read nothing: each has one call for free, and borrows the others.
  FrameClient many(port), few(port);
  constexpr size_t kMany = ReadBudget::kStrangerConnection.requests;
  ASSERT_TRUE(Pipelines(many, kMany));
  ASSERT_EQ(RpcThr::RequestsWaiting(), kMany);
  // The last loan, and one that waits.
  const uint64_t before = Received();
  ASSERT_TRUE(
      few.SendBytes(Requests(few, 2) + few.Request(kServedProgram, 1, Pattern(last)).Encode()));
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + 3; }));
  Settle();
  ASSERT_EQ(RpcThr::RequestsWaiting(), kMany + 2);

  // The host is handed the first of each connection, then the second of each.
  RpcCallContext* free = RpcThr::FetchNewCall();
  RpcCallContext* alsoFree = RpcThr::FetchNewCall();
  RpcThr::RejectCall(RpcThr::FetchNewCall());
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), kMany + 2 - 3 + 1);
  RpcThr::RejectCall(free);
  RpcThr::RejectCall(alsoFree);
  RefuseWaitingRequests();
  RpcThr::RunOnRpcThread([] { HandedRequests::Of(ReadBudget::kStrangers).RestoreBoundForTest(); });
}

TEST(HostsCalls, ThatWaitForALoanGoOnceAnotherIsGivenBack) {
  WaitsForALoanUntilAnotherIsGivenBack(0, HandedRequests::kStrangersBound);
}

// Too large for the room of those that hold little, it waits in the line of the host's hands
// until the turn ends, though the hands hold less than their bound.
TEST(HostsCalls, ThatWaitForALoanAndThenForTheHostsHandsGoOnceAnotherIsGivenBack) {
  constexpr size_t kHands = 1 << 20;
  WaitsForALoanUntilAnotherIsGivenBack(kHands / ReadBudget::kLittleRooms, kHands);
}

// A borrowed call whose connection has gone gives its loan back once it is answered, though its
// reply waits behind another that the other connection of its peer does not read.
TEST(HostsCalls, ThatWaitForALoanGoOnceAGoneConnectionsBorrowedCallIsAnswered) {
  const uint16_t port = StartRpc();
  constexpr uint32_t kFar = 0x0a000018;  // Only ever parsed.
  const std::unique_ptr<FrameClient> keeper = PeerFrom(kFar, nullptr, standin::Window::kNarrowest);
  ASSERT_TRUE(Pipelines(*keeper, 1));
  RpcCallContext* kept = RpcThr::FetchNewCall();
  RpcBinding* binding = kept->binding;
  // Within the strangers' share, which so takes the reply of a connection that has gone.
  ASSERT_EQ(RpcThr::SendRawReply(kept, Bytes(Pattern(2 * kMiB))), 0);
  ASSERT_TRUE(WaitUntil(AnyReplyWaitsForRoom));
  const std::unique_ptr<FrameClient> borrower = PeerFrom(kFar, binding);
  FrameClient waiter(port);
  constexpr size_t kMany = ReadBudget::kStrangerConnection.requests;
  ASSERT_TRUE(Pipelines(*borrower, kMany));
  ASSERT_TRUE(Pipelines(waiter, 3));
  // The last loan, and one that waits.
  ASSERT_EQ(RpcThr::RequestsWaiting(), kMany + 2);
  std::vector<RpcCallContext*> handed;
  while (RpcCallContext* ctx = TakeWaitingRequest()) handed.push_back(ctx);
  ASSERT_EQ(handed.size(), kMany + 2);
  borrower->Reset();
  ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));

  const auto last = std::find_if(handed.rbegin(), handed.rend(), [&](const RpcCallContext* ctx) {
    return ctx->binding == binding;
  });
  ASSERT_EQ(RpcThr::SendRawReply(*last, Bytes("answer")), 0);
  handed.erase(std::next(last).base());
  EXPECT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == 1; }));
  for (RpcCallContext* ctx : handed) RpcThr::RejectCall(ctx);
  RefuseWaitingRequests();
}

// The host is handed the requests of several connections round by round, the first of each, then
// the second of each, and each connection's in the order that they came; so the many calls in
// hand of one connection hold back that connection's later ones and nobody else's.
TEST(HostsCalls, OfSeveralConnectionsComeRoundByRoundEachInItsOrder) {
  const uint16_t port = StartRpc();
  FrameClient deep(port), shallow(port);
  constexpr size_t kDeep = ReadBudget::kStrangerConnection.requests;
  ASSERT_TRUE(Pipelines(deep, kDeep));
  ASSERT_TRUE(Pipelines(shallow, 2));
  ASSERT_EQ(RpcThr::RequestsWaiting(), kDeep + 2);

  std::vector<RpcHeader> handed;
  ASSERT_EQ(AnswerWhatTheHostIsHanded("answer", &handed), kDeep + 2);
  std::vector<std::pair<uint32_t, uint32_t>> order;
  for (const RpcHeader& header : handed) order.emplace_back(header.connid(), header.callid());
  const uint32_t d = handed.front().connid();
  const uint32_t s = handed[1].connid();
  std::vector<std::pair<uint32_t, uint32_t>> expected = {{d, 1}, {s, 1}, {d, 2}, {s, 2}};
  for (uint32_t call = 3; call <= kDeep; ++call) expected.emplace_back(d, call);
  EXPECT_EQ(order, expected);

  // The rounds that went by while the host took the deep connection's calls are not the shallow
  // one's to use later: its next request waits beside the deep one's next, in the order of coming.
  ASSERT_TRUE(Pipelines(shallow, 1));
  ASSERT_TRUE(Pipelines(deep, 1));
  handed.clear();
  ASSERT_EQ(AnswerWhatTheHostIsHanded("answer", &handed), 2);
  EXPECT_EQ(handed[0].connid(), s);
  EXPECT_EQ(handed[1].connid(), d);
}

// What keeps coming while the host takes a connection's requests one at a time.
enum class Coming { kOwnCalls, kNewConnections };

class KeepComing : public testing::TestWithParam<Coming> {};

// Requests of the process itself, or of ever new connections, wait in the round after the one
// under way, so that it ends: they hold a connection's next request back by one of theirs at most,
// and not for as long as they come; nor do they wait behind all of that connection's requests,
// however many wait. So the host takes the connection's and theirs in turn.
TEST_P(KeepComing, RequestsHoldBackAConnectionsNextByOneAtMost) {
  const uint16_t port = StartRpc();
  FrameClient peer(port);
  constexpr int kComing = 4;
  std::vector<RpcHeader> sent;
  ASSERT_TRUE(Pipelines(peer, kComing, &sent));
  RpcBinding* const self = RpcBinding::GetLocalBindingTo();
  std::vector<std::future<int>> own;
  std::vector<std::unique_ptr<FrameClient>> newcomers;
  std::vector<bool> peers;
  for (int i = 0; i < kComing; ++i) {
    // One more waits each time that the host takes a request.
    const size_t waiting = RpcThr::RequestsWaiting();
    if (GetParam() == Coming::kOwnCalls) {
      own.push_back(std::async(std::launch::async, [self] {
        return RpcThr::SendRawRequest(self, kServedProgram, 1, {}, [](auto) {});
      }));
    } else {
      newcomers.push_back(std::make_unique<FrameClient>(port));
      ASSERT_TRUE(newcomers.back()->SendBytes(Requests(*newcomers.back(), 1)));
    }
    ASSERT_TRUE(WaitUntil([&] { return RpcThr::RequestsWaiting() == waiting + 1; }));
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    peers.push_back(ctx->localWA == nullptr && ctx->hdr.connid() == sent.front().connid());
    RpcThr::RejectCall(ctx);
  }
  EXPECT_EQ(peers, (std::vector<bool>{true, false, true, false}));
  RefuseWaitingRequests();
  for (std::future<int>& call : own) EXPECT_EQ(call.get(), ENOSYS);
}

INSTANTIATE_TEST_SUITE_P(Host, KeepComing,
                         testing::Values(Coming::kOwnCalls, Coming::kNewConnections),
                         [](const auto& info) {
                           return info.param == Coming::kOwnCalls ? "OwnCalls" : "NewConnections";
                         });

}  // namespace
}  // namespace vesk::test
