// What the host's program holds of the requests that it has been handed and has yet to answer:
// bounded in bytes for each connection and for all, whatever the requests weigh and however long
// the program keeps them, while connections that hold little, and those whose requests the host
// answers, keep being handed theirs.

#include <atomic>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "fs/rpc/read_budget.h"
#include "fs/rpc/reply_window.h"
#include "standin/socket.h"
#include "tests/rpc/rpc_fixture.h"

namespace vesk::test {
namespace {

using Hands = HandedRequests;

size_t Held(ReadBudget::Share share = ReadBudget::kPeers) { return Hands::Of(share).held(); }

// A bound of the requests in the host's hands low enough to be passed by a few requests.
class LowHands {
 public:
  LowHands(ReadBudget::Share share, size_t bytes) : share_(share) {
    RpcThr::RunOnRpcThread([=] { Hands::Of(share).SetBoundForTest(bytes); });
  }
  ~LowHands() {
    RpcThr::RunOnRpcThread([share = share_] { Hands::Of(share).RestoreBoundForTest(); });
  }
  LowHands(const LowHands&) = delete;
  LowHands& operator=(const LowHands&) = delete;

 private:
  ReadBudget::Share share_;
};

// More than a connection that holds little may hold, so that only the bounds let them go.
constexpr size_t kLarge = 2 * ReadBudget::kLittle;

// `count` requests of `peer` whose messages weigh `bytes`, as one stream.
std::string LargeRequests(FrameClient& peer, size_t count, size_t bytes = kLarge) {
  std::string stream;
  for (size_t i = 0; i < count; ++i) {
    stream += peer.Request(kServedProgram, 1, Pattern(bytes)).Encode();
  }
  return stream;
}

// The requests that the host is handed once the transport rests, which it keeps.
std::vector<RpcCallContext*> Handed() {
  Settle();
  std::vector<RpcCallContext*> handed;
  while (RpcCallContext* ctx = TakeWaitingRequest()) handed.push_back(ctx);
  return handed;
}

// The sizes of the messages of the requests that Handed() gives, which join `held`.
std::vector<size_t> SizesHanded(std::vector<RpcCallContext*>* held) {
  std::vector<size_t> sizes;
  for (RpcCallContext* ctx : Handed()) {
    sizes.push_back(ctx->decryptedMsg.size());
    held->push_back(ctx);
  }
  return sizes;
}

// All in one turn of the RPC thread, so that the room that they give back is judged once, however
// the thread keeps pace with the test's.
void Answer(const std::vector<RpcCallContext*>& calls) {
  RpcThr::RunOnRpcThread([&] {
    for (RpcCallContext* ctx : calls) EXPECT_EQ(RpcThr::SendRawReply(ctx, Bytes("answer")), 0);
  });
}

// The host lets go of `held`, and of all that it is handed still, until its hands hold nothing.
[[nodiscard]] bool LetGoOfAll(const std::vector<RpcCallContext*>& held) {
  for (RpcCallContext* ctx : held) RpcThr::RejectCall(ctx);
  return WaitUntil([] {
    for (RpcCallContext* ctx : Handed()) RpcThr::RejectCall(ctx);
    return Held() == 0;
  });
}

// Whether `peer` gets `count` replies.
bool Receives(FrameClient& peer, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!peer.Receive().has_value()) return false;
  }
  return true;
}

// The requests handed of those that wait pass the bound by one at most: without the last, they
// weigh less than it, and with it, at least as much.
void ExpectPassedByOne(size_t handed, size_t bound) {
  ASSERT_GT(handed, 0U);
  const size_t each = Held() / handed;
  EXPECT_LT((handed - 1) * each, bound);
  EXPECT_GE(handed * each, bound);
}

// Past the bound of all, the host is handed no further request of a crowd that earned its calls,
// however many it sends, until it answers some; a peer that holds little is handed all of its
// requests meanwhile. An answer lets its own connection's next request go, and those that the
// host still holds weigh until it lets them go, also once their connection has gone.
TEST(RequestsInTheHostsHands, PastTheirBoundWaitWhileThoseOfAPeerThatHoldsLittleGo) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 4 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  constexpr size_t kSent = 16;
  FrameClient crowd(port);
  ASSERT_TRUE(ShowsThatItReads(crowd, kSent));
  ASSERT_TRUE(crowd.SendBytes(LargeRequests(crowd, kSent)));
  std::vector<RpcCallContext*> held = Handed();
  ExpectPassedByOne(held.size(), kBound);
  ASSERT_LT(held.size(), kSent);
  EXPECT_EQ(Hands::Of(ReadBudget::kPeers).mostHeld(), Held());

  constexpr size_t kPrompt = 32;
  FrameClient prompt(port);
  ASSERT_TRUE(ShowsThatItReads(prompt, kPrompt));
  ASSERT_TRUE(prompt.SendBytes(Requests(prompt, kPrompt)));
  const std::vector<RpcCallContext*> prompts = Handed();
  EXPECT_EQ(prompts.size(), kPrompt);
  Answer(prompts);
  EXPECT_TRUE(Receives(prompt, kPrompt));

  // Each answer, one further request of the crowd.
  size_t handed = held.size();
  for (int i = 0; i < 3; ++i) {
    Answer({held.front()});
    held.erase(held.begin());
    const std::vector<RpcCallContext*> next = Handed();
    EXPECT_EQ(next.size(), 1U) << i;
    held.insert(held.end(), next.begin(), next.end());
    handed += next.size();
  }
  while (handed < kSent) {
    Answer(held);
    held = Handed();
    ASSERT_FALSE(held.empty());
    handed += held.size();
  }
  EXPECT_EQ(handed, kSent);
  EXPECT_TRUE(Receives(crowd, kSent - held.size()));

  const size_t kept = Held();
  EXPECT_GT(kept, 0U);
  // Its requests that wait go with it.
  crowd.Reset();
  EXPECT_TRUE(WaitUntil([] {
    const ReadBudget::Limits waiting = ReadBudget::Get().held(ReadBudget::kPeers);
    return waiting.requests == 0 && waiting.bytes == 0;
  }));
  Settle();
  EXPECT_EQ(Held(), kept);
  EXPECT_TRUE(LetGoOfAll(held));
}

// While the requests of a crowd that wait for room in the host's hands fill the peers' share of
// what is read, peers that hold little are still read, within a room of their own, which they get
// back as the host answers them.
TEST(RequestsInTheHostsHands, OfPeersThatHoldLittleAreReadWhileACrowdsFillTheShare) {
  const uint16_t port = StartRpc();
  const LowHands low(ReadBudget::kPeers, kLarge / 2);
  constexpr size_t kShare = 4 * kLarge;
  RpcThr::RunOnRpcThread([] { ReadBudget::Get().LowerBoundForTest(ReadBudget::kPeers, kShare); });
  FrameClient crowd(port);
  ASSERT_TRUE(ShowsThatItReads(crowd, 8));
  std::future<bool> sent =
      std::async(std::launch::async, [&] { return crowd.SendBytes(LargeRequests(crowd, 8)); });
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() > 0; }));
  const std::vector<RpcCallContext*> held = Handed();
  // Whole requests that fill the share, so that no frame may pass it.
  ASSERT_TRUE(WaitUntil([] { return ReadBudget::Get().held(ReadBudget::kPeers).requests >= 4; }));

  // Together they send more than that room, each less than it may hold as one that holds little.
  constexpr size_t kEach = 120;
  const std::string message = Pattern(ReadBudget::kSmallFrame - 512);
  std::vector<std::unique_ptr<FrameClient>> prompts;
  for (int i = 0; i < 2; ++i) {
    prompts.push_back(std::make_unique<FrameClient>(port));
    ASSERT_TRUE(ShowsThatItReads(*prompts.back(), 16));
  }
  // Twice, since the room is theirs again once the host has answered them.
  for (int round = 0; round < 2; ++round) {
    const uint64_t shown = Received();
    for (auto& prompt : prompts) {
      std::string stream;
      for (size_t i = 0; i < kEach; ++i) {
        stream += prompt->Request(kServedProgram, 1, message).Encode();
      }
      ASSERT_TRUE(prompt->SendBytes(stream));
    }
    ASSERT_TRUE(WaitUntil([&] { return Received() > shown + kEach; })) << round;
    Settle();
    EXPECT_LT(Received() - shown, 2 * kEach) << round;
    size_t answered = 0;
    EXPECT_TRUE(WaitUntil([&] {
      const std::vector<RpcCallContext*> handed = Handed();
      Answer(handed);
      answered += handed.size();
      return answered == 2 * kEach;
    })) << round;
    for (auto& prompt : prompts) EXPECT_TRUE(Receives(*prompt, kEach)) << round;
  }

  // Its sender may still wait for room, which only the end of its stream ends.
  crowd.EndStream();
  crowd.Reset();
  (void)sent.get();
  RpcThr::RunOnRpcThread([] {
    ReadBudget::Get().LowerBoundForTest(ReadBudget::kPeers, ReadBudget::kPeersShare.bytes);
  });
  EXPECT_TRUE(LetGoOfAll(held));
}

// The room that the host's answers make, when their own connections have nothing more for it, goes
// to the connections that wait for it one request each in turn, in the order in which they came.
TEST(RequestsInTheHostsHands, ThatWaitForRoomTakeItInTurn) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 2 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  FrameClient first(port);
  ASSERT_TRUE(ShowsThatItReads(first, 2));
  ASSERT_TRUE(first.SendBytes(LargeRequests(first, 2)));
  const std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), 2U);

  // Told apart by what their requests weigh.
  std::vector<std::unique_ptr<FrameClient>> waiting;
  for (size_t i = 1; i <= 2; ++i) {
    waiting.push_back(std::make_unique<FrameClient>(port));
    FrameClient& peer = *waiting.back();
    ASSERT_TRUE(ShowsThatItReads(peer, 3));
    ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, 3, kLarge + i)));
    ASSERT_TRUE(Handed().empty()) << i;
  }
  Answer(held);
  EXPECT_TRUE(Receives(first, 2));
  std::vector<size_t> sizes;
  for (RpcCallContext* ctx : Handed()) {
    sizes.push_back(ctx->decryptedMsg.size());
    RpcThr::RejectCall(ctx);
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{kLarge + 1, kLarge + 2}));
  for (auto& peer : waiting) peer->Reset();
  EXPECT_TRUE(LetGoOfAll({}));
}

// What waits for room in line keeps its place there, ahead of those that came after it, while its
// replies that have nothing to do with the host's hands are queued and written.
TEST(RequestsInTheHostsHands, ThatWaitForRoomKeepTheirPlaceWhileTheirRepliesAreWritten) {
  const uint16_t port = StartRpc();
  const LowHands low(ReadBudget::kPeers, 2 * kLarge);
  FrameClient full(port);
  ASSERT_TRUE(ShowsThatItReads(full, 2));
  ASSERT_TRUE(full.SendBytes(LargeRequests(full, 2)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), 2U);

  // Told apart by what their requests weigh.
  std::vector<std::unique_ptr<FrameClient>> waiting;
  for (size_t i = 1; i <= 2; ++i) {
    waiting.push_back(std::make_unique<FrameClient>(port));
    FrameClient& peer = *waiting.back();
    ASSERT_TRUE(ShowsThatItReads(peer, 1));
    ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, 1, kLarge + i)));
    ASSERT_TRUE(Handed().empty()) << i;
  }
  // The transport answers this one at once.
  ASSERT_TRUE(IsAnswered(*waiting.front(), Probe(*waiting.front())));
  Answer({held.front()});
  held.erase(held.begin());
  const std::vector<RpcCallContext*> next = Handed();
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next.front()->decryptedMsg.size(), kLarge + 1);
  held.push_back(next.front());

  full.Reset();
  for (auto& peer : waiting) peer->Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// A stranger whose answer gives back too little for its next, larger request waits at the head of
// the peers' line, ahead of one that waited there already, and keeps that place once the answer
// has been written.
TEST(RequestsInTheHostsHands,
     OfAStrangerWhoseAnswerFreesTooLittleWaitAtTheHeadAlsoOnceItIsWritten) {
  const uint16_t port = StartRpc();
  const LowHands low(ReadBudget::kPeers, 2 * kLarge);
  // Above what one that holds little may hold, and beyond a stranger's own bound with the next.
  constexpr size_t kFirst = ReadBudget::kLittle + (64 << 10);
  constexpr size_t kNext = kFirst + 1;
  FrameClient other(port);
  FrameClient waiting(port);
  ASSERT_TRUE(ShowsThatItReads(other, 1));
  ASSERT_TRUE(ShowsThatItReads(waiting, 2));
  FrameClient stranger(port);
  ASSERT_TRUE(stranger.SendBytes(LargeRequests(stranger, 1, kFirst)));
  std::vector<RpcCallContext*> answered = Handed();
  ASSERT_EQ(answered.size(), 1U);
  ASSERT_TRUE(other.SendBytes(LargeRequests(other, 1)));
  std::vector<RpcCallContext*> room = Handed();
  ASSERT_EQ(room.size(), 1U);
  // One is handed and fills the bound; the other waits in line, holding more than the stranger
  // will once answered.
  ASSERT_TRUE(waiting.SendBytes(LargeRequests(waiting, 2)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), 1U);
  // Held back by its own bound until its answer.
  ASSERT_TRUE(stranger.SendBytes(LargeRequests(stranger, 1, kNext)));
  ASSERT_TRUE(Handed().empty());

  Answer(answered);
  EXPECT_TRUE(Receives(stranger, 1));
  ASSERT_TRUE(Handed().empty());
  Answer(room);
  EXPECT_TRUE(Receives(other, 1));
  EXPECT_EQ(SizesHanded(&held), (std::vector<size_t>{kNext, kLarge}));

  other.Reset();
  waiting.Reset();
  stranger.Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// A stranger whose answer shows it a peer has one turn, in both shares, for the room that the
// answer makes: once it is handed a request with it, a further one that the peers' share holds back
// waits behind the one that waited there already.
TEST(RequestsInTheHostsHands, OfAStrangerThatItsAnswerShowsAPeerJoinTheEndOnceItHasHadItsTurn) {
  const uint16_t port = StartRpc();
  const LowHands low(ReadBudget::kPeers, kLarge + ReadBudget::kLittle);
  constexpr size_t kFirst = ReadBudget::kLittle + (64 << 10);
  constexpr size_t kSmall = 64 << 10;
  FrameClient waiting(port);
  ASSERT_TRUE(ShowsThatItReads(waiting, 2));
  FrameClient stranger(port);
  ASSERT_TRUE(stranger.SendBytes(LargeRequests(stranger, 1, kFirst)));
  std::vector<RpcCallContext*> answered = Handed();
  ASSERT_EQ(answered.size(), 1U);
  // One is handed and fills the bound; the other waits in line.
  ASSERT_TRUE(waiting.SendBytes(LargeRequests(waiting, 2)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), 1U);
  // Both held back by the stranger's own bound until its answer; the first takes the turn, and the
  // second, larger, is more than holds little.
  ASSERT_TRUE(stranger.SendBytes(LargeRequests(stranger, 1, kSmall) +
                                 LargeRequests(stranger, 1, kFirst + 1)));
  ASSERT_TRUE(Handed().empty());

  Answer(answered);
  EXPECT_TRUE(Receives(stranger, 1));
  EXPECT_EQ(SizesHanded(&held), (std::vector<size_t>{kSmall, kLarge}));

  waiting.Reset();
  stranger.Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// Strangers that waited for room in the peers' share and then find their own share full join the
// end of its line, in the order in which they came, behind one that waited there already: being
// judged in turn in the one share gives no place at the head of the other.
TEST(RequestsInTheHostsHands, OfStrangersThatWaitInBothSharesTakeTheRoomInTheOrderTheyCame) {
  const uint16_t port = StartRpc();
  // Above what one that holds little may hold, so that only the bounds let them go; and each
  // stranger's request fills the strangers' share alone.
  constexpr size_t kEach = ReadBudget::kLittle + (64 << 10);
  const LowHands lowPeers(ReadBudget::kPeers, 2 * kEach);
  const LowHands lowStrangers(ReadBudget::kStrangers, kEach);
  FrameClient peer(port);
  ASSERT_TRUE(ShowsThatItReads(peer, 2));
  ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, 2, kEach)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), 2U);

  // Told apart by what their requests weigh. The first three wait in the peers' line.
  std::vector<std::unique_ptr<FrameClient>> strangers;
  const auto send = [&](size_t i) {
    strangers.push_back(std::make_unique<FrameClient>(port));
    FrameClient& stranger = *strangers.back();
    return stranger.SendBytes(LargeRequests(stranger, 1, kEach + i));
  };
  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(send(i));
    ASSERT_TRUE(Handed().empty()) << i;
  }
  // The first takes the room that an answer makes, and fills the strangers' share; the fourth
  // waits in its line.
  Answer({held.front()});
  std::vector<RpcCallContext*> stranger = Handed();
  ASSERT_EQ(stranger.size(), 1U);
  ASSERT_TRUE(send(4));
  ASSERT_TRUE(Handed().empty());
  // The second and third now have room in the peers' share, but none in their own.
  Answer({held.back()});
  ASSERT_TRUE(Handed().empty());

  std::vector<size_t> sizes;
  while (stranger.size() == 1) {
    sizes.push_back(stranger.front()->decryptedMsg.size());
    Answer(stranger);
    stranger = Handed();
  }
  EXPECT_TRUE(stranger.empty());
  EXPECT_EQ(sizes, (std::vector<size_t>{kEach + 1, kEach + 4, kEach + 2, kEach + 3}));
  for (auto& each : strangers) each->Reset();
  EXPECT_TRUE(LetGoOfAll(stranger));
}

// Past the bound, connections are handed their requests only while each holds little, with the
// request, and while all that they are so handed stay within a room of their own.
TEST(RequestsInTheHostsHands, PastTheirBoundOfThoseThatHoldLittleStayWithinTheirRoom) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 8 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  FrameClient crowd(port);
  ASSERT_TRUE(ShowsThatItReads(crowd, 10));
  ASSERT_TRUE(crowd.SendBytes(LargeRequests(crowd, 10)));
  std::vector<RpcCallContext*> held = Handed();
  const size_t full = Held();
  ASSERT_GE(full, kBound);

  // Each offers more than it may hold as one that holds little, and all of them more than room.
  constexpr size_t kMedium = ReadBudget::kLittle / 4;
  constexpr size_t kEach = 6;
  std::vector<std::unique_ptr<FrameClient>> peers;
  size_t handed = 0;
  for (size_t i = 0; i < 4; ++i) {
    peers.push_back(std::make_unique<FrameClient>(port));
    FrameClient& peer = *peers.back();
    ASSERT_TRUE(ShowsThatItReads(peer, kEach));
    const size_t before = Held();
    ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, kEach, kMedium)));
    const std::vector<RpcCallContext*> more = Handed();
    if (i == 0) {
      ASSERT_FALSE(more.empty());
      const size_t each = (Held() - before) / more.size();
      EXPECT_LE(more.size() * each, ReadBudget::kLittle);
      EXPECT_GT((more.size() + 1) * each, ReadBudget::kLittle);
    }
    held.insert(held.end(), more.begin(), more.end());
    handed += more.size();
  }
  EXPECT_LT(handed, peers.size() * kEach);
  EXPECT_LE(Held(), full + kBound / 8);

  crowd.Reset();
  for (auto& peer : peers) peer->Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// A connection whose requests the host answers keeps being handed its own beside those that wait
// for room, however far past the bound they are: each answer lets it have one as large before
// them.
TEST(RequestsInTheHostsHands, OfAConnectionThatTheHostAnswersGoBeforeThoseThatWait) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 4 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  FrameClient answered(port);
  ASSERT_TRUE(ShowsThatItReads(answered, 2));
  ASSERT_TRUE(answered.SendBytes(LargeRequests(answered, 1)));
  std::vector<RpcCallContext*> first = Handed();
  ASSERT_EQ(first.size(), 1U);
  // Larger, so that without the answered one they still hold the bound.
  FrameClient waiting(port);
  ASSERT_TRUE(ShowsThatItReads(waiting, 4));
  ASSERT_TRUE(waiting.SendBytes(LargeRequests(waiting, 4, 2 * kLarge)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), 2U);

  ASSERT_TRUE(answered.SendBytes(LargeRequests(answered, 1)));
  ASSERT_TRUE(Handed().empty());
  Answer(first);
  EXPECT_TRUE(Receives(answered, 1));
  ASSERT_GE(Held(), kBound);
  std::vector<RpcCallContext*> next = Handed();
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next.front()->decryptedMsg.size(), kLarge);
  held.push_back(next.front());

  answered.Reset();
  waiting.Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// Those that hold the most give way: the room that an answer makes goes to one that waits holding
// nothing, not back to the answered connection's own backlog.
TEST(RequestsInTheHostsHands, ThatAnAnswerFreesGoToOneThatHoldsLessBeforeTheAnsweredsBacklog) {
  const uint16_t port = StartRpc();
  const LowHands low(ReadBudget::kPeers, 2 * kLarge);
  FrameClient busy(port);
  ASSERT_TRUE(ShowsThatItReads(busy, 8));
  ASSERT_TRUE(busy.SendBytes(LargeRequests(busy, 8)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), 2U);
  FrameClient idle(port);
  ASSERT_TRUE(ShowsThatItReads(idle, 1));
  ASSERT_TRUE(idle.SendBytes(LargeRequests(idle, 1, kLarge + 1)));
  ASSERT_TRUE(Handed().empty());
  Answer({held.front()});
  held.erase(held.begin());
  const std::vector<RpcCallContext*> next = Handed();
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next.front()->decryptedMsg.size(), kLarge + 1);
  held.push_back(next.front());

  busy.Reset();
  idle.Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// The answered connection gives way only to one that holds no more: at the head of the line, it
// takes the room that its answer makes before one behind it that holds more.
TEST(RequestsInTheHostsHands, ThatAnAnswerFreesGoToItsConnectionBeforeOneThatHoldsMore) {
  const uint16_t port = StartRpc();
  const LowHands low(ReadBudget::kPeers, 2 * kLarge);
  FrameClient answered(port);
  FrameClient other(port);
  ASSERT_TRUE(ShowsThatItReads(answered, 2));
  ASSERT_TRUE(ShowsThatItReads(other, 2));
  std::vector<RpcCallContext*> held;
  for (FrameClient* peer : {&answered, &other}) {
    ASSERT_TRUE(peer->SendBytes(LargeRequests(*peer, 1)));
    const std::vector<RpcCallContext*> first = Handed();
    ASSERT_EQ(first.size(), 1U);
    held.push_back(first.front());
  }
  // Told apart by what their requests weigh.
  for (size_t i = 1; i <= 2; ++i) {
    FrameClient& peer = i == 1 ? answered : other;
    ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, 1, kLarge + i)));
    ASSERT_TRUE(Handed().empty()) << i;
  }
  Answer({held.front()});
  held.erase(held.begin());
  const std::vector<RpcCallContext*> next = Handed();
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next.front()->decryptedMsg.size(), kLarge + 1);
  held.push_back(next.front());

  answered.Reset();
  other.Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// One that waits in line behind one that holds more, and whose answer frees too little for its
// next request, moves to the head of the line: the room that another's answer makes next is its.
TEST(RequestsInTheHostsHands, ThatAnAnswerFreesTooLittleForWaitAtTheHeadOfTheLineTheyWaitedIn) {
  const uint16_t port = StartRpc();
  const LowHands low(ReadBudget::kPeers, 2 * kLarge);
  FrameClient ahead(port);
  FrameClient answered(port);
  FrameClient other(port);
  ASSERT_TRUE(ShowsThatItReads(ahead, 2));
  ASSERT_TRUE(ShowsThatItReads(answered, 2));
  ASSERT_TRUE(ShowsThatItReads(other, 1));
  // The first two stay within the bound, and the third passes it, also once the second is answered.
  std::vector<RpcCallContext*> held;
  for (auto [peer, bytes] : {std::pair{&ahead, kLarge}, std::pair{&answered, ReadBudget::kLittle},
                             std::pair{&other, kLarge}}) {
    ASSERT_TRUE(peer->SendBytes(LargeRequests(*peer, 1, bytes)));
    const std::vector<RpcCallContext*> first = Handed();
    ASSERT_EQ(first.size(), 1U) << bytes;
    held.push_back(first.front());
  }
  // Told apart by what their requests weigh: the answered one waits behind the other.
  for (size_t i = 1; i <= 2; ++i) {
    FrameClient& peer = i == 1 ? ahead : answered;
    ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, 1, kLarge + i)));
    ASSERT_TRUE(Handed().empty()) << i;
  }
  Answer({held[1]});
  EXPECT_TRUE(Receives(answered, 1));
  ASSERT_TRUE(Handed().empty());
  // Its connection has nothing more: the room goes to the head of the line.
  Answer({held[2]});
  EXPECT_TRUE(Receives(other, 1));
  held = {held[0]};
  EXPECT_EQ(SizesHanded(&held), std::vector<size_t>{kLarge + 2});

  ahead.Reset();
  answered.Reset();
  other.Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// A stranger whose answer leaves it holding no less than a peer that waits at the head of the
// peers' line gives way to that peer there, though no stranger waits for its own share: its turn
// there would put it at the head of the peers' line.
TEST(RequestsInTheHostsHands, ThatAStrangersAnswerFreesGoToAPeerThatHoldsNoMore) {
  const uint16_t port = StartRpc();
  constexpr size_t kFirst = ReadBudget::kLittle + 64 * kKiB;
  const LowHands low(ReadBudget::kPeers, kLarge + ReadBudget::kLittle);
  FrameClient other(port);
  FrameClient waiting(port);
  ASSERT_TRUE(ShowsThatItReads(other, 1));
  ASSERT_TRUE(ShowsThatItReads(waiting, 1));
  FrameClient stranger(port);
  ASSERT_TRUE(stranger.SendBytes(LargeRequests(stranger, 1, kFirst)));
  std::vector<RpcCallContext*> answered = Handed();
  ASSERT_EQ(answered.size(), 1U);
  ASSERT_TRUE(other.SendBytes(LargeRequests(other, 1)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), 1U);
  // It holds nothing in the host's hands, and waits at the head of the line.
  ASSERT_TRUE(waiting.SendBytes(LargeRequests(waiting, 1)));
  ASSERT_TRUE(Handed().empty());
  // Past the stranger's own bound beside what it holds.
  ASSERT_TRUE(stranger.SendBytes(LargeRequests(stranger, 1, kFirst + 1)));
  ASSERT_TRUE(Handed().empty());

  Answer(answered);
  EXPECT_TRUE(Receives(stranger, 1));
  EXPECT_EQ(SizesHanded(&held), std::vector<size_t>{kLarge});

  other.Reset();
  waiting.Reset();
  stranger.Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// One that holds little and found the room of those full is handed its request as soon as an
// answer makes room there, while the others still hold the bound.
TEST(RequestsInTheHostsHands, ThatFoundTheRoomOfThoseThatHoldLittleFullGoOnceItFrees) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 8 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  FrameClient crowd(port);
  ASSERT_TRUE(ShowsThatItReads(crowd, 10));
  ASSERT_TRUE(crowd.SendBytes(LargeRequests(crowd, 10)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_GE(Held(), kBound);
  constexpr size_t kMedium = ReadBudget::kLittle / 4;
  std::vector<std::unique_ptr<FrameClient>> peers;
  std::vector<RpcCallContext*> little;
  bool parked = false;
  while (!parked && peers.size() < 2 * kBound / 8 / kMedium) {
    peers.push_back(std::make_unique<FrameClient>(port));
    FrameClient& peer = *peers.back();
    ASSERT_TRUE(ShowsThatItReads(peer, 1));
    ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, 1, kMedium)));
    const std::vector<RpcCallContext*> more = Handed();
    parked = more.empty();
    little.insert(little.end(), more.begin(), more.end());
  }
  ASSERT_TRUE(parked);
  Answer({little[0], little[1]});
  little.erase(little.begin(), little.begin() + 2);
  const std::vector<RpcCallContext*> after = Handed();
  EXPECT_EQ(after.size(), 1U);
  little.insert(little.end(), after.begin(), after.end());

  crowd.Reset();
  for (auto& peer : peers) peer->Reset();
  held.insert(held.end(), little.begin(), little.end());
  EXPECT_TRUE(LetGoOfAll(held));
}

// Past the bound, connections that hold little and find the room of those full keep their places
// in the line while that room frees too little for them, and take either room in the order in
// which they came: the bound's as it frees, and theirs once it fits their requests.
TEST(RequestsInTheHostsHands, ThatHoldLittleTakeEitherRoomInTheOrderTheyCame) {
  const uint16_t port = StartRpc();
  // Its room for those that hold little is kLarge.
  constexpr size_t kBound = 8 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  constexpr size_t kSent = kBound / kLarge;
  FrameClient crowd(port);
  ASSERT_TRUE(ShowsThatItReads(crowd, kSent));
  ASSERT_TRUE(crowd.SendBytes(LargeRequests(crowd, kSent)));
  std::vector<RpcCallContext*> crowds = Handed();
  ASSERT_EQ(crowds.size(), kSent);

  std::vector<std::unique_ptr<FrameClient>> peers;
  const auto send = [&](size_t bytes) {
    peers.push_back(std::make_unique<FrameClient>(port));
    FrameClient& peer = *peers.back();
    return ShowsThatItReads(peer, 1) && peer.SendBytes(LargeRequests(peer, 1, bytes));
  };
  // Fill the room of those that hold little but for a sixteenth of it.
  constexpr size_t kLittle = ReadBudget::kLittle;
  std::vector<RpcCallContext*> fillers;
  for (size_t bytes : {kLittle * 3 / 4, kLittle / 2, kLittle / 2, kLittle / 8}) {
    ASSERT_TRUE(send(bytes));
    std::vector<RpcCallContext*> more = Handed();
    ASSERT_EQ(more.size(), 1U) << bytes;
    fillers.push_back(more.front());
  }
  // Told apart by what their requests weigh; all but the second could hold little.
  const std::vector<size_t> waiting = {kLittle - (64 << 10) + 1, kLarge + 2, kLittle / 2 + 3,
                                       kLittle / 2 + 4};
  for (size_t bytes : waiting) {
    ASSERT_TRUE(send(bytes));
    ASSERT_TRUE(Handed().empty()) << bytes;
  }
  const auto next = [](std::vector<RpcCallContext*>& held) {
    std::vector<RpcCallContext*> handed = Handed();
    held.insert(held.end(), handed.begin(), handed.end());
    return handed.size() == 1 ? handed.front()->decryptedMsg.size() : 0;
  };

  // What the smallest gives back fits none of those that wait.
  Answer({fillers.back()});
  fillers.pop_back();
  std::vector<RpcCallContext*> held;
  EXPECT_EQ(next(held), 0U);
  // The bound's room goes to the first that came.
  Answer({crowds.back()});
  crowds.pop_back();
  EXPECT_EQ(next(held), waiting[0]);
  // What a larger one gives back fits one more of them, the first that came.
  Answer({fillers.back()});
  fillers.pop_back();
  EXPECT_EQ(next(held), waiting[2]);

  crowd.Reset();
  for (auto& peer : peers) peer->Reset();
  held.insert(held.end(), crowds.begin(), crowds.end());
  held.insert(held.end(), fillers.begin(), fillers.end());
  EXPECT_TRUE(LetGoOfAll(held));
}

// What an answered connection holds in the room of those that hold little, and what one that
// waits for that room asks.
constexpr size_t kAnsweredHolds = ReadBudget::kLittle * 3 / 8;
constexpr size_t kWaitsFor = ReadBudget::kLittle / 2;

// What the answered connection sends next, once another waits for the room of those that hold
// little, and what the host is handed of the two once the answer frees some of that room.
struct AfterAnAnswer {
  const char* name;
  // One more request of the crowd, which holds more than both, waits at the head of the line: so
  // the answer gives its connection a turn of its own.
  bool crowdWaits;
  size_t next;
  std::vector<size_t> handed;
};

void PrintTo(const AfterAnAnswer& after, std::ostream* os) { *os << after.name; }

class RoomOfThoseThatHoldLittle : public testing::TestWithParam<AfterAnAnswer> {};

// The room of those that hold little that an answer frees goes to the one that has waited for it
// longest, before a request that came after it: the answered connection's next too, whether it
// has a turn of its own or not. That turn is for as much as its answer gave back, within the
// bound, and takes none of that room.
TEST_P(RoomOfThoseThatHoldLittle, GoesToOneThatWaitsBeforeOnesThatCameAfter) {
  const AfterAnAnswer& after = GetParam();
  const uint16_t port = StartRpc();
  // Its room for those that hold little is kLarge.
  constexpr size_t kBound = 8 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  constexpr size_t kSent = kBound / kLarge;
  const size_t sent = after.crowdWaits ? kSent + 1 : kSent;
  FrameClient crowd(port);
  ASSERT_TRUE(ShowsThatItReads(crowd, sent));
  ASSERT_TRUE(crowd.SendBytes(LargeRequests(crowd, sent)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), kSent);

  // The answered one's first, and others', fill that room but for a quarter of a kLittle.
  FrameClient answered(port);
  ASSERT_TRUE(ShowsThatItReads(answered, 2));
  std::vector<std::unique_ptr<FrameClient>> peers;
  std::vector<RpcCallContext*> first;
  for (size_t bytes : {kAnsweredHolds, ReadBudget::kLittle * 3 / 4, ReadBudget::kLittle * 5 / 8}) {
    FrameClient* peer = &answered;
    if (bytes != kAnsweredHolds) {
      peers.push_back(std::make_unique<FrameClient>(port));
      peer = peers.back().get();
      ASSERT_TRUE(ShowsThatItReads(*peer, 1));
    }
    ASSERT_TRUE(peer->SendBytes(LargeRequests(*peer, 1, bytes)));
    std::vector<RpcCallContext*> more = Handed();
    ASSERT_EQ(more.size(), 1U) << bytes;
    (first.empty() ? first : held).push_back(more.front());
  }
  // Neither fits what is left; the answered one's next comes after the other.
  FrameClient waiting(port);
  ASSERT_TRUE(ShowsThatItReads(waiting, 1));
  ASSERT_TRUE(waiting.SendBytes(LargeRequests(waiting, 1, kWaitsFor)));
  ASSERT_TRUE(Handed().empty());
  ASSERT_TRUE(answered.SendBytes(LargeRequests(answered, 1, after.next)));
  ASSERT_TRUE(Handed().empty());

  // What the answer gives back of that room fits either, but not both.
  Answer(first);
  EXPECT_TRUE(Receives(answered, 1));
  EXPECT_EQ(SizesHanded(&held), after.handed);

  crowd.Reset();
  answered.Reset();
  waiting.Reset();
  for (auto& peer : peers) peer->Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

INSTANTIATE_TEST_SUITE_P(
    Hands, RoomOfThoseThatHoldLittle,
    testing::Values(
        // It holds no less than the one that waits, and gives way to it.
        AfterAnAnswer{"WithoutATurn", false, kAnsweredHolds + 1, {kWaitsFor}},
        AfterAnAnswer{"PastItsTurn", true, kAnsweredHolds + 1, {kWaitsFor}},
        AfterAnAnswer{"WithinItsTurn", true, kAnsweredHolds, {kAnsweredHolds, kWaitsFor}}),
    [](const testing::TestParamInfo<AfterAnAnswer>& info) { return std::string(info.param.name); });

// Answers that bring the share below its bound give the first in line a turn there: its next
// request, which could hold little, takes none of the room of those that the answers freed before
// the others in line have had theirs, below the bound or in that room.
TEST(RequestsInTheHostsHands, ThatWaitForTheRoomOfThoseThatHoldLittleTakeItBeforeOneThatHadATurn) {
  const uint16_t port = StartRpc();
  constexpr size_t kLittle = ReadBudget::kLittle;
  // Its room for those that hold little is kLarge.
  constexpr size_t kBound = 8 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  FrameClient crowd(port);
  ASSERT_TRUE(ShowsThatItReads(crowd, kBound / kLarge));
  ASSERT_TRUE(crowd.SendBytes(LargeRequests(crowd, kBound / kLarge)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_GE(Held(), kBound);

  // The answered one's, and others', fill that room but for a quarter of a kLittle.
  std::vector<std::unique_ptr<FrameClient>> peers;
  std::vector<RpcCallContext*> answered;
  for (size_t bytes : {kLittle * 3 / 8, kLittle * 3 / 4, kLittle * 5 / 8}) {
    peers.push_back(std::make_unique<FrameClient>(port));
    FrameClient& peer = *peers.back();
    ASSERT_TRUE(ShowsThatItReads(peer, 1));
    ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, 1, bytes)));
    std::vector<RpcCallContext*> more = Handed();
    ASSERT_EQ(more.size(), 1U) << bytes;
    (answered.empty() ? answered : held).push_back(more.front());
  }
  // The first waits with two, the second of which would hold little beside the first, and the
  // other with one; neither fits what is left.
  constexpr size_t kFirst = kLittle / 2;
  constexpr size_t kNext = kLittle * 3 / 8;
  constexpr size_t kOther = kLittle / 2 + 1;
  FrameClient first(port), other(port);
  ASSERT_TRUE(ShowsThatItReads(first, 4));
  ASSERT_TRUE(ShowsThatItReads(other, 4));
  ASSERT_TRUE(first.SendBytes(LargeRequests(first, 1, kFirst) + LargeRequests(first, 1, kNext)));
  ASSERT_TRUE(Handed().empty());
  ASSERT_TRUE(other.SendBytes(LargeRequests(other, 1, kOther)));
  ASSERT_TRUE(Handed().empty());

  // The answers free room below the bound for the first's first, and room of those that hold
  // little for either the other's or the first's next, but not both: the first's first takes the
  // share to just below the bound, and the other's past it, so all three are handed (the first's
  // next comes from a later round of the host's queue).
  answered.push_back(held.front());
  held.erase(held.begin());
  Answer(answered);
  EXPECT_TRUE(Receives(*peers.front(), 1));
  EXPECT_EQ(SizesHanded(&held), (std::vector<size_t>{kFirst, kOther, kNext}));

  crowd.Reset();
  first.Reset();
  other.Reset();
  for (auto& peer : peers) peer->Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// One whose answer lets it hold little joins the end of the line of those that wait for the room
// of those, though the answer gave it a turn: one that waited for that room before it takes it
// first.
TEST(RequestsInTheHostsHands, ThatAnAnswerLetsHoldLittleTakeTheirRoomAfterThoseThatWaitedForIt) {
  const uint16_t port = StartRpc();
  constexpr size_t kLittle = ReadBudget::kLittle;
  // Its room for those that hold little is kLarge.
  constexpr size_t kBound = 8 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  // Handed within the bound; with its next, it holds more than little.
  FrameClient answered(port);
  ASSERT_TRUE(ShowsThatItReads(answered, 2));
  ASSERT_TRUE(answered.SendBytes(LargeRequests(answered, 1, kLittle / 4)));
  std::vector<RpcCallContext*> first = Handed();
  ASSERT_EQ(first.size(), 1U);
  // The crowd passes the bound, and one more of its requests waits at the head of the line, holding
  // more than the answered one.
  constexpr size_t kSent = kBound / kLarge + 1;
  FrameClient crowd(port);
  ASSERT_TRUE(ShowsThatItReads(crowd, kSent));
  ASSERT_TRUE(crowd.SendBytes(LargeRequests(crowd, kSent)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), kSent - 1);

  // Others fill the room of those that hold little but for half a kLittle.
  std::vector<std::unique_ptr<FrameClient>> peers;
  std::vector<RpcCallContext*> little;
  for (int i = 0; i < 2; ++i) {
    peers.push_back(std::make_unique<FrameClient>(port));
    FrameClient& peer = *peers.back();
    ASSERT_TRUE(ShowsThatItReads(peer, 1));
    ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, 1, kLittle * 3 / 4)));
    const std::vector<RpcCallContext*> more = Handed();
    ASSERT_EQ(more.size(), 1U) << i;
    little.push_back(more.front());
  }
  // It waits for that room; then the answered one's next, which it will hold little with.
  constexpr size_t kWaitsFor = kLittle * 5 / 8;
  constexpr size_t kNext = kLittle * 7 / 8;
  FrameClient waiting(port);
  ASSERT_TRUE(ShowsThatItReads(waiting, 1));
  ASSERT_TRUE(waiting.SendBytes(LargeRequests(waiting, 1, kWaitsFor)));
  ASSERT_TRUE(Handed().empty());
  ASSERT_TRUE(answered.SendBytes(LargeRequests(answered, 1, kNext)));
  ASSERT_TRUE(Handed().empty());
  Answer(first);
  EXPECT_TRUE(Receives(answered, 1));
  ASSERT_TRUE(Handed().empty());

  // What this gives back of that room fits either, but not both.
  Answer({little.front()});
  EXPECT_TRUE(Receives(*peers.front(), 1));
  little.erase(little.begin());
  EXPECT_EQ(SizesHanded(&held), std::vector<size_t>{kWaitsFor});

  crowd.Reset();
  answered.Reset();
  waiting.Reset();
  for (auto& peer : peers) peer->Reset();
  held.insert(held.end(), little.begin(), little.end());
  EXPECT_TRUE(LetGoOfAll(held));
}

// The turn that an answer gives its connection lasts only until that connection has been judged:
// one that had nothing more then waits like any other later.
TEST(RequestsInTheHostsHands, OfAConnectionThatTookNoTurnWaitLikeOthers) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 2 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  std::vector<std::unique_ptr<FrameClient>> peers;
  std::vector<RpcCallContext*> held;
  for (int i = 0; i < 3; ++i) {
    peers.push_back(std::make_unique<FrameClient>(port));
    ASSERT_TRUE(ShowsThatItReads(*peers.back(), 2));
  }
  FrameClient& answered = *peers[0];
  for (FrameClient* peer : {&answered, peers[1].get()}) {
    ASSERT_TRUE(peer->SendBytes(LargeRequests(*peer, 1)));
    const std::vector<RpcCallContext*> more = Handed();
    ASSERT_EQ(more.size(), 1U);
    held.push_back(more.front());
  }
  Answer({held.front()});
  held.erase(held.begin());
  EXPECT_TRUE(Receives(answered, 1));
  // Another takes the room that the answer made.
  ASSERT_TRUE(peers[2]->SendBytes(LargeRequests(*peers[2], 1)));
  std::vector<RpcCallContext*> more = Handed();
  ASSERT_EQ(more.size(), 1U);
  held.push_back(more.front());
  ASSERT_TRUE(answered.SendBytes(LargeRequests(answered, 1)));
  EXPECT_TRUE(Handed().empty());

  for (auto& peer : peers) peer->Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

// A connection that closes leaves what the host still holds of it to the shares, and the next
// connection of its peer starts afresh: it holds nothing in the host's hands.
TEST(RequestsInTheHostsHands, OfAConnectionThatClosedCountForTheSharesAloneUntilAnswered) {
  const uint16_t port = StartRpc();
  const LowHands low(ReadBudget::kPeers, kLarge);
  std::vector<RpcCallContext*> held;
  {
    FrameClient gone(port);
    ASSERT_TRUE(ShowsThatItReads(gone, 2));
    ASSERT_TRUE(gone.SendBytes(LargeRequests(gone, 1)));
    held = Handed();
    ASSERT_EQ(held.size(), 1U);
    gone.Reset();
    ASSERT_TRUE(WaitUntil(
        [] { return CountConnections([](const auto& row) { return row.sock() >= 0; }) == 0; }));
  }
  const size_t kept = Held();

  constexpr size_t kSmall = 8;
  FrameClient next(port);
  ASSERT_TRUE(ShowsThatItReads(next, kSmall));
  ASSERT_TRUE(next.SendBytes(Requests(next, kSmall)));
  const std::vector<RpcCallContext*> handed = Handed();
  EXPECT_EQ(handed.size(), kSmall);
  Answer(handed);
  EXPECT_TRUE(Receives(next, kSmall));
  EXPECT_EQ(Held(), kept);
  EXPECT_TRUE(LetGoOfAll(held));
}

// A connection's requests in the host's hands stay within its own bound, whatever room all have,
// and each answer lets the next go.
TEST(RequestsInTheHostsHands, OfOneConnectionStayWithinItsBound) {
  const uint16_t port = StartRpc();
  constexpr size_t kRequest = 8 << 20;
  constexpr size_t kBound = ReadBudget::kPeerConnection.bytes;
  constexpr size_t kSent = kBound / kRequest + 4;
  FrameClient peer(port);
  ASSERT_TRUE(ShowsThatItReads(peer, kSent));
  const uint64_t before = Received();
  // More than its reads take while the host has not fetched them.
  std::future<bool> sent = std::async(
      std::launch::async, [&] { return peer.SendBytes(LargeRequests(peer, kSent, kRequest)); });
  std::vector<RpcCallContext*> held;
  ASSERT_TRUE(WaitUntil([&] {
    // Read before the transport rests, and not handed once it does: it waits for room.
    const uint64_t read = Received() - before;
    const std::vector<RpcCallContext*> more = Handed();
    held.insert(held.end(), more.begin(), more.end());
    return more.empty() && read > held.size();
  }));
  const size_t each = Held() / held.size();
  EXPECT_LE(held.size() * each, kBound);
  EXPECT_GT((held.size() + 1) * each, kBound);

  size_t handed = held.size();
  while (handed < kSent) {
    Answer({held.front()});
    held.erase(held.begin());
    std::vector<RpcCallContext*> next;
    ASSERT_TRUE(WaitUntil([&] {
      next = Handed();
      return !next.empty();
    }));
    EXPECT_EQ(next.size(), 1U);
    held.insert(held.end(), next.begin(), next.end());
    handed += next.size();
  }
  Answer(held);
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(Receives(peer, kSent));
  EXPECT_EQ(Held(), 0U);
}

// Strangers' requests in the host's hands stay within their own share, while a newcomer's small
// request and a peer's large one go beside them; and an answer to one that has nothing more lets
// the next that waits go.
TEST(RequestsInTheHostsHands, OfStrangersStayWithinTheirShare) {
  const uint16_t port = StartRpc();
  constexpr size_t kRequest = ReadBudget::kLittle + (256 << 10);
  constexpr size_t kBound = 2 << 20;
  const LowHands low(ReadBudget::kStrangers, kBound);
  constexpr size_t kStrangers = 4;
  std::vector<std::unique_ptr<FrameClient>> strangers;
  for (size_t i = 0; i < kStrangers; ++i) {
    strangers.push_back(std::make_unique<FrameClient>(port));
    FrameClient& stranger = *strangers.back();
    ASSERT_TRUE(stranger.SendBytes(LargeRequests(stranger, 1, kRequest)));
  }
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_EQ(held.size(), 2U);
  EXPECT_EQ(Held(ReadBudget::kStrangers), Held());
  EXPECT_GE(Held(ReadBudget::kStrangers), kBound);

  // A newcomer is still a stranger, whose first small call goes beside them.
  FrameClient peer(port);
  ASSERT_TRUE(CallsTheHost(peer));
  ASSERT_TRUE(peer.SendBytes(LargeRequests(peer, 1, kRequest)));
  const std::vector<RpcCallContext*> peers = Handed();
  EXPECT_EQ(peers.size(), 1U);
  Answer(peers);
  EXPECT_TRUE(Receives(peer, 1));

  Answer({held.front()});
  held.erase(held.begin());
  const std::vector<RpcCallContext*> next = Handed();
  EXPECT_EQ(next.size(), 1U);
  held.insert(held.end(), next.begin(), next.end());
  Answer(held);
  Answer(Handed());
  EXPECT_TRUE(WaitUntil([] { return Held(ReadBudget::kStrangers) == 0 && Held() == 0; }));
}

// Keeps each request that it is handed and throws, as a program that runs out of memory on its
// way would.
class ThrowingProgram : public RpcProgram {
 public:
  static constexpr uint32_t kId = 902;

  // The program of requests of `bytes` that `peer` sends it.
  static std::string Requests(FrameClient& peer, size_t bytes) {
    static const bool exported = ExportProgram(new ThrowingProgram, GlobalDispatch::CpuQ_Rpc);
    EXPECT_TRUE(exported);
    return peer.Request(kId, 1, Pattern(bytes)).Encode();
  }

  static inline std::atomic<RpcCallContext*> kept = nullptr;

 private:
  ThrowingProgram() : RpcProgram(kId) {
    SetDispatcher([](RpcBinding* /*binding*/, RpcCallContext* ctx) {
      kept = ctx;
      throw std::bad_alloc();
    });
  }
};

// A program that throws as the line's run hands it a request ends that run, not the line: the one
// that waits behind it is handed its request at the next turn, with nothing else to wake the line.
TEST(RequestsInTheHostsHands, ThatWaitBehindOneWhoseProgramThrowsAreHandedTheirs) {
  const uint16_t port = StartRpc();
  FrameClient thrown(port), waiting(port);
  ASSERT_TRUE(ShowsThatItReads(thrown, 1));
  ASSERT_TRUE(ShowsThatItReads(waiting, 1));
  const LowHands low(ReadBudget::kPeers, 0);
  const uint64_t before = Received();
  ASSERT_TRUE(thrown.SendBytes(ThrowingProgram::Requests(thrown, kLarge)));
  // It waits first.
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + 1; }));
  Settle();
  ASSERT_TRUE(waiting.SendBytes(LargeRequests(waiting, 1)));
  ASSERT_TRUE(Handed().empty());
  ASSERT_EQ(Held(), 0U);

  RpcThr::RunOnRpcThread([] { Hands::Of(ReadBudget::kPeers).SetBoundForTest(8 * kLarge); });
  ASSERT_TRUE(WaitUntil([] { return ThrowingProgram::kept != nullptr; }));
  std::vector<RpcCallContext*> held;
  EXPECT_EQ(SizesHanded(&held), std::vector<size_t>{kLarge});

  RpcThr::RejectCall(ThrowingProgram::kept.exchange(nullptr));
  EXPECT_TRUE(LetGoOfAll(held));
}

// So, past the bound, in the room of those that hold little: the one behind the thrower is handed
// the room that the answer gave back at the next turn, though nothing else is answered.
TEST(RequestsInTheHostsHands,
     ThatWaitForTheRoomOfThoseThatHoldLittleBehindOneWhoseProgramThrowsTakeIt) {
  const uint16_t port = StartRpc();
  constexpr size_t kLittle = ReadBudget::kLittle;
  // Its room for those that hold little is kLarge, two kLittle.
  constexpr size_t kBound = 8 * kLarge;
  const LowHands low(ReadBudget::kPeers, kBound);
  FrameClient thrown(port), waiting(port);
  ASSERT_TRUE(ShowsThatItReads(thrown, 1));
  ASSERT_TRUE(ShowsThatItReads(waiting, 1));
  FrameClient crowd(port);
  ASSERT_TRUE(ShowsThatItReads(crowd, kBound / kLarge + 1));
  ASSERT_TRUE(crowd.SendBytes(LargeRequests(crowd, kBound / kLarge + 1)));
  std::vector<RpcCallContext*> held = Handed();
  ASSERT_GE(Held(), kBound);
  // Two fill the room of those that hold little but for a quarter of a kLittle.
  std::vector<std::unique_ptr<FrameClient>> fillers;
  std::vector<RpcCallContext*> filling;
  for (int i = 0; i < 2; ++i) {
    fillers.push_back(std::make_unique<FrameClient>(port));
    FrameClient& filler = *fillers.back();
    ASSERT_TRUE(ShowsThatItReads(filler, 1));
    ASSERT_TRUE(filler.SendBytes(LargeRequests(filler, 1, kLittle * 7 / 8)));
    const std::vector<RpcCallContext*> more = Handed();
    ASSERT_EQ(more.size(), 1U) << i;
    filling.push_back(more.front());
  }
  const uint64_t before = Received();
  ASSERT_TRUE(thrown.SendBytes(ThrowingProgram::Requests(thrown, kLittle / 2)));
  // It waits first.
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + 1; }));
  Settle();
  ASSERT_TRUE(waiting.SendBytes(LargeRequests(waiting, 1, kLittle / 2)));
  ASSERT_TRUE(Handed().empty());

  // The answer frees room for both; the thrower is judged first.
  Answer({filling.front()});
  ASSERT_TRUE(WaitUntil([] { return ThrowingProgram::kept != nullptr; }));
  EXPECT_EQ(SizesHanded(&held), std::vector<size_t>{kLittle / 2});

  RpcThr::RejectCall(ThrowingProgram::kept.exchange(nullptr));
  held.push_back(filling.back());
  crowd.Reset();
  EXPECT_TRUE(LetGoOfAll(held));
}

}  // namespace
}  // namespace vesk::test
