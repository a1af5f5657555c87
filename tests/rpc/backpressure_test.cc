// What peers and strangers can make the host hold, however they send and however they read:
// requests that wait for a program or for their replies to be written, frames that are still
// arriving, and the connections themselves.

#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <map>
#include <new>
#include <thread>
#include <tuple>

#include "fs/common/base/unique_fd.h"
#include "fs/rpc/accept_quota.h"
#include "fs/rpc/handed_reply.h"
#include "fs/rpc/program.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/reply_window.h"
#include "fs/rpc/server.h"
#include "fs/rpc/stats.h"
#include "standin/socket.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

using Budget = ReadBudget;

// The host takes `count` requests and refuses them.
void RefuseRequests(size_t count) {
  for (size_t i = 0; i < count; ++i) RpcThr::RejectCall(RpcThr::FetchNewCall());
}

// Until a peer's stream of frames, which it keeps sending, is no longer read.
[[nodiscard]] bool WaitUntilReadsStop() {
  if (!WaitUntil(AnyIsNoLongerRead)) return false;
  Settle();
  return true;
}

// Until the RPC thread takes no more of what has arrived, and holds no more for it.
[[nodiscard]] bool WaitUntilReadingRests() {
  const auto reading = [] {
    return std::tuple(Received(), Budget::Get().held(Budget::kPeers).bytes,
                      Budget::Get().held(Budget::kStrangers).bytes);
  };
  return WaitUntil([&] {
    const auto before = reading();
    Settle();
    return reading() == before;
  });
}

TEST(HostsRequests, ThatItHasNotTakenStopTheirConnectionUntilItTakesSome) {
  const uint16_t port = StartRpc();
  FrameClient stranger(port);
  const size_t sent = 4 * Budget::kStrangerConnection.requests;
  ASSERT_TRUE(stranger.SendBytes(Requests(stranger, sent)));
  ASSERT_TRUE(WaitUntilReadsStop());
  EXPECT_EQ(Received(), Budget::kStrangerConnection.requests);

  // As the host takes them, the rest is read, and none is lost.
  RefuseRequests(sent);
  for (size_t i = 0; i < sent; ++i) {
    ASSERT_EQ(stranger.Receive().value().rejection(), standin::kCallRefused) << i;
  }
}

TEST(HostsRequests, OfAllStrangersTogetherStayWithinTheirShareButNeitherPeersNorNewcomersWait) {
  const uint16_t port = StartRpc();
  FrameClient peer(port);
  ASSERT_TRUE(CallsTheHost(peer));
  const uint64_t before = Received();
  // Each sends fewer than its connection may, but together they send twice their share.
  const size_t each = Budget::kStrangerConnection.requests / 2;
  const size_t crowd = 4 * Budget::kStrangersShare.requests / Budget::kStrangerConnection.requests;
  const int taken = AcceptQuota::Get().taken();
  std::vector<std::unique_ptr<FrameClient>> strangers;
  for (size_t i = 0; i < crowd; ++i) {
    strangers.push_back(std::make_unique<FrameClient>(port));
    ASSERT_TRUE(strangers.back()->SendBytes(Requests(*strangers.back(), each)));
  }
  // All of them, since one that is accepted later may still bring a request.
  ASSERT_TRUE(
      WaitUntil([&] { return AcceptQuota::Get().taken() == taken + static_cast<int>(crowd); }));
  ASSERT_TRUE(WaitUntilReadingRests());
  // Those that hold nothing yet may each bring one.
  EXPECT_GE(Received(), before + Budget::kStrangersShare.requests);
  EXPECT_LE(Received(), before + Budget::kStrangersShare.requests + crowd);

  const uint64_t held = Received();
  FrameClient newcomer(port);
  ASSERT_TRUE(newcomer.Send(newcomer.Request(kServedProgram, 1)));
  EXPECT_TRUE(WaitUntil([&] { return Received() == held + 1; }));
  // A peer draws on a share of its own.
  const size_t peerSends = Budget::kStrangerConnection.requests;
  ASSERT_TRUE(peer.SendBytes(Requests(peer, peerSends)));
  EXPECT_TRUE(WaitUntil([&] { return Received() == held + 1 + peerSends; }));

  RefuseRequests(crowd * each + 1 + peerSends);
  EXPECT_EQ(Received(), before + crowd * each + 1 + peerSends);
}

// A frame that may not begin while its share is full holds none of it, and its rest is not the
// peer's to send until the host has taken enough: the peer keeps its connection however long that
// takes.
TEST(Peers, WhoseFrameWaitsForRoomToBeginAreNotClosedMeanwhile) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  FrameClient crowd(port), waiting(port);
  ASSERT_TRUE(CallsTheHost(crowd));
  ASSERT_TRUE(CallsTheHost(waiting));
  const uint64_t before = Received();
  const size_t filling = Budget::kPeersShare.requests;
  ASSERT_TRUE(crowd.SendBytes(Requests(crowd, filling)));
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + filling; }));
  // More than a connection that holds little, which is read whatever its share holds.
  const Frame first = waiting.Request(kServedProgram, 1, Pattern(Budget::kLittle));
  ASSERT_TRUE(waiting.Send(first));
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + filling + 1; }));
  const Frame second = waiting.Request(kServedProgram, 1);
  ASSERT_TRUE(waiting.Send(second));
  ASSERT_TRUE(WaitUntilReadingRests());
  ASSERT_EQ(Received(), before + filling + 1);

  clock.Advance(std::chrono::seconds(2 * AcceptQuota::kFirstFrameSeconds));
  Settle();
  // The last of them only once the host has taken enough of the others.
  RefuseRequests(filling + 2);
  EXPECT_EQ(Received(), before + filling + 2);
  for (const Frame* request : {&first, &second}) {
    const std::optional<Frame> refusal = waiting.Receive();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->header.callid(), request->header.callid());
  }
}

// One way in which the host ends the `i`th of the requests that it has taken, and what follows.
struct Ending {
  const char* name;
  std::function<void(FrameClient& peer, RpcCallContext* ctx, size_t i)> end;
  std::function<void()> then = [] {};
  bool peerStays = true;
};

bool HoldsNothing(Budget::Share share) {
  const Budget::Limits held = Budget::Get().held(share);
  return held.requests == 0 && held.bytes == 0;
}

// However a request ends, it gives back what it counted against its connection, which is then read
// again, and against its share, which holds nothing once the peer has gone.
TEST(HostsRequests, GiveBackWhatTheyHeldHoweverTheyEnd) {
  const uint16_t port = StartRpc();
  const NumberMsg reply = Number(7);
  std::string data = Pattern(kTooMuchToBuffer);
  const Ending endings[] = {
      {"a reply",
       [&](FrameClient&, RpcCallContext* ctx, size_t) { RpcThr::SendReply(ctx, &reply); }},
      {"a refusal", [](FrameClient&, RpcCallContext* ctx, size_t) { RpcThr::RejectCall(ctx); }},
      {"a release",
       [](FrameClient&, RpcCallContext* ctx, size_t) {
         EXPECT_EQ(Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
                     ctx->binding->ReleaseResources(ctx, done, arg, wa);
                   }),
                   0);
       }},
      {"a reply to a peer that has gone",
       [&](FrameClient& peer, RpcCallContext* ctx, size_t i) {
         if (i == 0) peer.Reset();
         (void)RpcThr::SendReply(ctx, &reply);
       },
       [] {}, false},
      {"a reply that the peer does not read before it times out",
       [&](FrameClient&, RpcCallContext* ctx, size_t i) {
         // The last, since its connection's further requests wait for it to be written.
         const bool last = i + 1 == Budget::kStrangerConnection.requests;
         EXPECT_EQ(RpcThr::SendReply(ctx, &reply, last ? Cut(data, 1) : std::vector<iovec>()), 0);
       },
       [] { Tick(RpcBinding::TimeoutSeconds() + 1); }, false},
  };
  for (const Ending& ending : endings) {
    FrameClient peer(port, Loopback(1), standin::Window::kNarrowest);
    const size_t bound = Budget::kStrangerConnection.requests;
    ASSERT_TRUE(peer.SendBytes(Requests(peer, bound))) << ending.name;
    ASSERT_TRUE(WaitUntilReadsStop()) << ending.name;
    // All of them first: a peer that goes takes with it those that the host has yet to fetch.
    std::vector<RpcCallContext*> taken;
    for (size_t i = 0; i < bound; ++i) taken.push_back(RpcThr::FetchNewCall());
    for (size_t i = 0; i < bound; ++i) ending.end(peer, taken[i], i);
    ending.then();
    if (ending.peerStays) {
      const uint64_t read = Received();
      ASSERT_TRUE(peer.Send(peer.Request(kServedProgram, 1))) << ending.name;
      ASSERT_TRUE(WaitUntil([&] { return Received() == read + 1; })) << ending.name;
      ending.end(peer, RpcThr::FetchNewCall(), bound);
    }
    peer.Reset();
    EXPECT_TRUE(WaitUntil([] { return HoldsNothing(Budget::kPeers); })) << ending.name;
    EXPECT_TRUE(WaitUntil([] { return HoldsNothing(Budget::kStrangers); })) << ending.name;
  }
}

// A call of `program` on the ONC RPC port, as one record, with nothing after the words that the
// transport reads.
std::string OncCall(uint32_t xid, uint32_t program) {
  constexpr uint32_t kCall = 0;
  constexpr uint32_t kRpcVersion = 2;
  constexpr uint32_t kLastFragment = 1U << 31;
  const uint32_t words[] = {xid, kCall, kRpcVersion, program, /*version=*/1, /*procedure=*/1};
  std::string record;
  const auto put = [&](uint32_t word) {
    word = htonl(word);
    record.append(reinterpret_cast<const char*>(&word), sizeof word);
  };
  put(kLastFragment | sizeof words);
  for (const uint32_t word : words) put(word);
  return record;
}

TEST(HostsRequests, ThatCameOnTheOncPortStayWithinTheStrangersShareToo) {
  StartRpc();
  const int oncPort = g_Server.load()->ListenOnOncPort(0);
  ASSERT_GT(oncPort, 0);
  const uint64_t before = Received();
  const size_t each = Budget::kStrangerConnection.requests / 2;
  const size_t crowd = 4 * Budget::kStrangersShare.requests / Budget::kStrangerConnection.requests;
  std::vector<std::unique_ptr<standin::Socket>> strangers;
  for (size_t i = 0; i < crowd; ++i) {
    std::string calls;
    for (size_t j = 0; j < each; ++j) calls += OncCall(static_cast<uint32_t>(j), kServedProgram);
    strangers.push_back(standin::Socket::Connect(Loopback(1), static_cast<uint16_t>(oncPort)));
    ASSERT_TRUE(strangers.back()->Write({calls}));
  }
  ASSERT_TRUE(WaitUntil([&] { return Received() >= before + Budget::kStrangersShare.requests; }));
  ASSERT_TRUE(WaitUntilReadingRests());
  EXPECT_LE(Received(), before + Budget::kStrangersShare.requests + crowd);

  // As the host takes them, the rest is read.
  RefuseRequests(crowd * each);
  EXPECT_EQ(Received(), before + crowd * each);
  for (const auto& stranger : strangers) stranger->Abort();
}

TEST(StoppedConnections, StillTakeTheRawDataOfTheRequestThatStoppedThem) {
  const uint16_t port = StartRpc();
  auto& keeper = *new Keeper;
  FrameClient stranger(port);
  std::string stream;
  for (size_t i = 1; i < Budget::kStrangerConnection.requests; ++i) {
    stream += stranger.Request(kTestProgram, 1).Encode();
  }
  const std::string data = Pattern(64 * kKiB);
  stream += stranger.Request(kTestProgram, 1).EncodeHead(data.size());
  ASSERT_TRUE(stranger.SendBytes(stream));
  ASSERT_TRUE(WaitUntilReadsStop());

  std::string room(data.size(), '-');
  const std::vector<iovec> pieces = Cut(room, 4);
  std::promise<int> read;
  RpcWorkArea wa;
  RpcThr::RunOnRpcThread([&] {
    RpcCallContext* last = keeper.kept.back();
    last->binding->GetData(
        last, pieces,
        [](void* arg, int err) { static_cast<std::promise<int>*>(arg)->set_value(err); }, &read,
        &wa);
  });
  // Only now, so that the read must wait for it.
  ASSERT_TRUE(stranger.SendBytes(data));
  std::future<int> done = read.get_future();
  ASSERT_TRUE(WaitUntil(
      [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(room, data);
  Settle();
  keeper.RefuseAll();
}

// Replies that nobody reads pile up behind a full socket.
TEST(AdministrationProbes, ThatAreNeverReadHoldLittleOnEachConnectionAndOnAll) {
  const uint16_t port = StartRpc();
  FrameClient tool(port);
  const std::string probe = Probe(tool).Encode();
  // Far more replies than the kernel holds for a peer that reads none of them.
  constexpr int kProbes = 20'000;
  std::string flood;
  for (int i = 0; i < kProbes; ++i) flood += probe;
  constexpr int kStrangers = 24;
  const size_t resident = ResidentBytes();
  std::vector<std::unique_ptr<standin::Socket>> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back(standin::Socket::Connect(Loopback(1), port, standin::Window::kNarrowest));
    ASSERT_TRUE(strangers.back()->Write({flood}));
  }
  ASSERT_TRUE(WaitUntilReadingRests());
  if (kResidentMemoryTells) {
    EXPECT_LT(ResidentBytes(), resident + 4 * kMiB);
  }
  EXPECT_LE(Budget::Get().held(Budget::kStrangers).requests,
            Budget::kStrangersShare.requests + kStrangers);
  for (const auto& stranger : strangers) stranger->Abort();
}

TEST(LargeRequests, ToProgramsThatAnswerAtOnceAreRefusedBeforeTheirBodyArrives) {
  const uint16_t port = StartRpc();
  const size_t large = 2 * Budget::kSmallFrame;
  struct Announcement {
    const char* name;
    int program;
    size_t message;
    size_t data;
  };
  const Announcement cases[] = {
      {"a long message to the administration", kAdminProgram, large, 0},
      {"raw data to the administration", kAdminProgram, 0, large},
      {"a long message to the handshake", kHandshakeProgram, large, 0},
  };
  for (const Announcement& announced : cases) {
    FrameClient peer(port);
    const Frame request =
        peer.Request(announced.program, 1, Pattern(announced.message), Pattern(announced.data));
    const std::string bytes = request.Encode();
    const size_t head = bytes.size() - announced.message - announced.data;
    ASSERT_TRUE(peer.SendBytes(bytes.substr(0, head)));
    const std::optional<Frame> refusal = peer.Receive();
    ASSERT_TRUE(refusal) << announced.name;
    EXPECT_EQ(refusal->rejection(), standin::kCallRefused) << announced.name;
    EXPECT_EQ(refusal->header.callid(), request.header.callid()) << announced.name;
    // What follows is skipped, and the connection serves on.
    ASSERT_TRUE(peer.SendBytes(bytes.substr(head)));
    EXPECT_TRUE(IsAnswered(peer, Probe(peer))) << announced.name;
  }

  // A program of the host is asked only by peers, as far as a cluster without security can tell.
  FrameClient newcomer(port);
  const std::string message = Pattern(256 * kKiB);
  ASSERT_TRUE(newcomer.Send(newcomer.Request(kServedProgram, 1, message)));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  EXPECT_EQ(Text(ctx->decryptedMsg), message);
  RpcThr::RejectCall(ctx);
}

// All but the last byte of a request of the host's program, which a cluster without security
// cannot refuse.
std::string AllButTheLastByte(FrameClient& peer, size_t length) {
  std::string bytes = peer.Request(kServedProgram, 1, Pattern(length)).Encode();
  bytes.pop_back();
  return bytes;
}

TEST(LargeFrames, HoldNoMoreThanHasArrivedAndTheirShare) {
  const uint16_t port = StartRpc();
  constexpr size_t kLarge = 2 * kMiB;
  constexpr int kSenders = 16;
  std::vector<std::unique_ptr<FrameClient>> senders;
  for (int i = 0; i < kSenders; ++i) senders.push_back(std::make_unique<FrameClient>(port));
  // One copy for all, so that the test's own memory does not grow with them.
  const std::string bytes = AllButTheLastByte(*senders.front(), kLarge);
  const size_t resident = ResidentBytes();
  for (const auto& sender : senders) ASSERT_TRUE(sender->SendBytes(bytes));
  ASSERT_TRUE(WaitUntilReadingRests());
  if (kResidentMemoryTells) {
    // One of them may pass the share, so that they cannot all wait for each other; and the heap
    // may keep what that one's growth copied, less than its own size again.
    EXPECT_LT(ResidentBytes(), resident + Budget::kStrangersShare.bytes + 2 * kLarge + 2 * kMiB);
  }
  // Each may also hold its small part, its context and what it has read ahead.
  EXPECT_LE(Budget::Get().held(Budget::kStrangers).bytes,
            Budget::kStrangersShare.bytes + kLarge + kSenders * 4 * Budget::kSmallFrame);

  // A peer's call is still read and answered.
  FrameClient peer(port);
  EXPECT_TRUE(CallsTheHost(peer));
}

TEST(LargeFrames, ThatTogetherPassTheirShareAreAllTaken) {
  const uint16_t port = StartRpc();
  const size_t large = Budget::kStrangersShare.bytes / 2;
  constexpr int kSenders = 3;
  std::vector<std::unique_ptr<FrameClient>> senders;
  std::vector<std::string> frames;
  for (int i = 0; i < kSenders; ++i) {
    senders.push_back(std::make_unique<FrameClient>(port));
    frames.push_back(senders.back()->Request(kServedProgram, 1, Pattern(large)).Encode());
  }
  // In step, so that they fill the share together and none could end if each waited for room.
  const size_t step = large / 8;
  for (size_t sent = 0; sent < frames.front().size(); sent += step) {
    for (int i = 0; i < kSenders; ++i) {
      ASSERT_TRUE(senders[i]->SendBytes(frames[i].substr(sent, step)));
    }
    ASSERT_TRUE(WaitUntilReadingRests());
  }
  for (int i = 0; i < kSenders; ++i) {
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    EXPECT_EQ(ctx->decryptedMsg.size(), large);
    RpcThr::RejectCall(ctx);
  }
}

// The sender of the one frame that may pass the share leaves, and the next to take its turn waits
// for what that frame held to come back, but no longer.
TEST(LargeFrames, ThatWaitBehindOneWhoseSenderResetsAreTakenOneAfterAnother) {
  const uint16_t port = StartRpc();
  // Each has to pass the share.
  constexpr size_t kBeyond = Budget::kStrangersShare.bytes + kMiB;
  FrameClient passing(port);
  ASSERT_TRUE(passing.SendBytes(AllButTheLastByte(passing, kBeyond)));
  ASSERT_TRUE(WaitUntilReadingRests());
  // The host's hands take them all, so that only what their frames hold shows.
  RpcThr::RunOnRpcThread([] { HandedRequests::Of(Budget::kStrangers).SetBoundForTest(SIZE_MAX); });
  // Each from a thread of its own, since the host's kernel keeps little of what a stranger sends.
  constexpr size_t kWaiting = 3;
  std::vector<std::unique_ptr<FrameClient>> waiting;
  std::vector<std::future<bool>> sending;
  for (size_t i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<FrameClient>(port));
    FrameClient& sender = *waiting.back();
    sending.push_back(std::async(std::launch::async, [&sender, frame = Pattern(kBeyond)] {
      return sender.Send(sender.Request(kServedProgram, 1, frame));
    }));
  }
  ASSERT_TRUE(WaitUntilReadingRests());

  passing.Reset();
  // Each is taken before the host answers any, since a request counts again while its answer is
  // written.
  std::vector<RpcCallContext*> taken;
  for (size_t i = 0; i < kWaiting; ++i) {
    taken.push_back(RpcThr::FetchNewCall());
    EXPECT_EQ(taken.back()->decryptedMsg.size(), kBeyond);
  }
  Settle();
  EXPECT_LE(Budget::Get().mostHeld(Budget::kStrangers),
            Budget::kStrangersShare.bytes + kBeyond + (kWaiting + 1) * 4 * Budget::kSmallFrame);
  for (std::future<bool>& sent : sending) EXPECT_TRUE(sent.get());
  for (RpcCallContext* ctx : taken) RpcThr::RejectCall(ctx);
  RpcThr::RunOnRpcThread([] { HandedRequests::Of(Budget::kStrangers).RestoreBoundForTest(); });
}

// How a crowd of senders whose large frames wait for room in one share leaves.
struct Leaving {
  const char* name;
  Budget::Share share;
  size_t turns;  // Over which their resets arrive.
};

void PrintTo(const Leaving& leaving, std::ostream* out) { *out << leaving.name; }

class CrowdThatResets : public testing::TestWithParam<Leaving> {};

// Senders whose frames wait behind the one that may pass the share leave with resets. Each of their
// connections reads what its kernel holds before it closes, and may pass the share in its turn, so
// it must find back what the frames of those that closed before it held, also in the same turn.
TEST_P(CrowdThatResets, NeverHoldsMoreThanItsShareAndOneFrame) {
  const uint16_t port = StartRpc();
  const Leaving& leaving = GetParam();
  // The peers' share is far larger, so that it would take far more frames to fill.
  RpcThr::RunOnRpcThread(
      [] { Budget::Get().LowerBoundForTest(Budget::kPeers, Budget::kStrangersShare.bytes); });
  constexpr size_t kLarge = 2 * kMiB;
  constexpr size_t kCrowd = 16;
  std::vector<std::unique_ptr<FrameClient>> crowd;
  for (size_t i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<FrameClient>(port));
    if (leaving.share == Budget::kPeers) {
      ASSERT_TRUE(CallsTheHost(*crowd.back()));
    }
  }
  for (const auto& sender : crowd) {
    ASSERT_TRUE(sender->SendBytes(AllButTheLastByte(*sender, kLarge)));
  }
  ASSERT_TRUE(WaitUntilReadingRests());

  ForgetPeakResident();
  const size_t resident = ResidentBytes();
  StalledTurn turn;
  const size_t each = kCrowd / leaving.turns;
  for (size_t first = 0; first < kCrowd; first += each) {
    turn.Hold();
    for (size_t i = first; i < first + each; ++i) crowd[i]->Reset();
    turn.Release();
    ASSERT_TRUE(WaitUntilReadingRests());
  }
  EXPECT_TRUE(HoldsNothing(leaving.share));
  // Each may also hold its small part, its context and what it has read ahead.
  EXPECT_LE(Budget::Get().mostHeld(leaving.share),
            Budget::kStrangersShare.bytes + kLarge + kCrowd * 4 * Budget::kSmallFrame);
  if (kResidentMemoryTells) {
    // Those frames that were read before are resident already; one more may grow at a time.
    EXPECT_LT(PeakResidentBytes(), resident + 2 * kLarge + 2 * kMiB);
  }
}

INSTANTIATE_TEST_SUITE_P(Leaving, CrowdThatResets,
                         testing::Values(Leaving{"StrangersAllAtOnce", Budget::kStrangers, 1},
                                         Leaving{"StrangersOverTwoTurns", Budget::kStrangers, 2},
                                         Leaving{"PeersAllAtOnce", Budget::kPeers, 1},
                                         Leaving{"PeersOverTwoTurns", Budget::kPeers, 2}),
                         [](const testing::TestParamInfo<Leaving>& info) {
                           return std::string(info.param.name);
                         });

TEST(IdleStrangers, CostTheHostLittleMemoryEach) {
  const uint16_t port = StartRpc();
  Settle();
  constexpr int kIdle = 1000;
  const int taken = AcceptQuota::Get().taken();
  const size_t resident = ResidentBytes();
  std::vector<UniqueFd> idle;
  const sockaddr_in address = {AF_INET, htons(port), {htonl(Loopback(1))}, {}};
  // They leave with a reset, so that no port of theirs waits in TIME_WAIT for the next tests.
  const linger noLinger = {1, 0};
  for (int i = 0; i < kIdle; ++i) {
    idle.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    setsockopt(idle.back().get(), SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    ASSERT_EQ(
        connect(idle.back().get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return AcceptQuota::Get().taken() == taken + kIdle; }));
  Settle();
  if (kResidentMemoryTells) {
    EXPECT_LT(ResidentBytes(), resident + kIdle * kKiB);
  }
}

// Peers that have made an answered call, then pipeline requests and read none of the replies.
struct NonReaders {
  NonReaders(uint16_t port, size_t count, size_t requestsEach) {
    for (size_t i = 0; i < count; ++i) {
      peers.push_back(
          std::make_unique<FrameClient>(port, Loopback(1), standin::Window::kNarrowest));
      EXPECT_TRUE(CallsTheHost(*peers.back()));
    }
    const uint64_t before = Received();
    for (const auto& peer : peers) EXPECT_TRUE(peer->SendBytes(Requests(*peer, requestsEach)));
    EXPECT_TRUE(WaitUntil([&] { return Received() == before + count * requestsEach; }));
  }
  std::vector<std::unique_ptr<FrameClient>> peers;
};

// The frame of a raw reply of `bytes` bytes weighs a little more, its prefix and header.
constexpr size_t kReplyHeadroom = 256;

// How many replies of `reply` come to twice what the kernel and a peer connection's bound hold.
size_t TwiceWhatAConnectionHolds(const std::string& reply) {
  return 2 * (ReplyWindow::kPeerBound + kTooMuchToBuffer) / reply.size();
}

// The most calls that a peer that has made one answered call, and then reads nothing, can have at
// the host: the one that it is always handed, the one that its answer earned, and one for each
// reply of `reply` that the kernel takes whole. It has shown that it reads, so it borrows none.
size_t MostInHandOfANonReader(const std::string& reply) {
  return 2 + kTooMuchToBuffer / reply.size();
}

// Enough peers that read nothing to hold all peers' replies past their bound with replies of more
// than the kernel holds, each of which has sent twice what its connection holds; the host has
// answered what it was handed of them.
struct UnreadCrowd {
  static constexpr size_t kCount = 4 * ReplyShare::kPeersBound / ReplyWindow::kPeerBound;
  UnreadCrowd(uint16_t port, const std::string& reply)
      : nonReaders(port, kCount, TwiceWhatAConnectionHolds(reply)),
        answered(AnswerWhatTheHostIsHanded(reply)) {}
  NonReaders nonReaders;
  size_t answered;
};

TEST(UnreadReplies, PastTheirConnectionsBoundKeepItsFurtherRequestsFromTheHostUntilTheyAreRead) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(kMiB);
  const size_t sent = TwiceWhatAConnectionHolds(reply);
  NonReaders nonReader(port, 1, sent);
  FrameClient& peer = *nonReader.peers.front();

  const size_t answered = AnswerWhatTheHostIsHanded(reply);
  // What the kernel has taken of them the transport no longer holds. The host had in hand what the
  // peer had earned or borrowed when the replies passed the bound.
  const size_t inHand = MostInHandOfANonReader(reply);
  EXPECT_LE(answered, (ReplyWindow::kPeerBound + kTooMuchToBuffer) / reply.size() + inHand);
  EXPECT_LE(PeersReplies(), ReplyWindow::kPeerBound + inHand * (reply.size() + kReplyHeadroom));
  EXPECT_GT(PeersReplies(), 0);

  // Once the peer reads, the rest are handed too, and it loses none of them.
  std::future<size_t> received = std::async(std::launch::async, [&] {
    size_t count = 0;
    for (size_t i = 0; i < sent; ++i) count += peer.Receive().has_value();
    return count;
  });
  for (size_t i = answered; i < sent; ++i) {
    EXPECT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(reply)), 0);
  }
  EXPECT_EQ(received.get(), sent);
  EXPECT_TRUE(WaitUntil([] { return PeersReplies() == 0; }));
}

// However many peers do not read, what their replies hold together stays within the bound of all
// peers' replies and what each of them had earned at the host; but a peer that holds no reply is
// always served.
TEST(UnreadReplies, OfAllPeersStayWithinTheirBoundWhileAPeerThatReadsIsServed) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(kTooMuchToBuffer);
  const UnreadCrowd crowd(port, reply);
  EXPECT_LT(crowd.answered, UnreadCrowd::kCount * TwiceWhatAConnectionHolds(reply));
  EXPECT_LE(PeersReplies(), ReplyShare::kPeersBound + UnreadCrowd::kCount *
                                                          MostInHandOfANonReader(reply) *
                                                          (reply.size() + kReplyHeadroom));

  {
    FrameClient steady(port);
    for (int i = 0; i < 3; ++i) {
      const Frame call = steady.Request(kServedProgram, 1);
      ASSERT_TRUE(steady.Send(call));
      ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == 1; })) << i;
      ASSERT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(reply)), 0);
      ASSERT_TRUE(IsAnsweredAlready(steady, call)) << i;
    }
  }

  // While those are past their bound, one that has shown that it reads is handed as many requests
  // as it has earned, and borrows none: one small answer earns one call.
  NonReaders late(port, 1, 8);
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 1);

  // Once they have gone, and the host has ended what it was handed, nothing of them is left.
  late.peers.front()->Reset();
  for (const auto& peer : crowd.nonReaders.peers) peer->Reset();
  EXPECT_TRUE(WaitUntil([] {
    RefuseWaitingRequests();
    return HoldsNothing(Budget::kPeers) && PeersReplies() == 0;
  }));
}

// Requests that reached the host's queue while their connection was a stranger's wait like any
// peer's once the host's first answer to them has made it a peer's, and the replies of all peers
// are past their bound: the host is not asked for the rest of them meanwhile.
TEST(UnreadReplies, OfAStrangerThatTheHostsAnswerMakesAPeerHoldBackItsOtherRequests) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(kTooMuchToBuffer);
  const UnreadCrowd crowd(port, reply);
  ASSERT_GE(PeersReplies(), ReplyShare::kPeersBound);

  FrameClient stranger(port, Loopback(1), standin::Window::kNarrowest);
  constexpr size_t kPipelined = 8;
  const uint64_t before = Received();
  ASSERT_TRUE(stranger.SendBytes(Requests(stranger, kPipelined)));
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + kPipelined; }));
  Settle();
  // Not even before that answer: threads of the host could take all of them at once.
  EXPECT_EQ(RpcThr::RequestsWaiting(), 1u);
  EXPECT_EQ(AnswerWhatTheHostIsHanded(reply), 1);

  stranger.Reset();
  for (const auto& peer : crowd.nonReaders.peers) peer->Reset();
  EXPECT_TRUE(WaitUntil([] {
    RefuseWaitingRequests();
    return HoldsNothing(Budget::kPeers) && HoldsNothing(Budget::kStrangers) && PeersReplies() == 0;
  }));
}

TEST(UnreadReplies, LetTheRequestsThatWaitForThemGoWhenTheirConnectionCloses) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(kMiB);
  const size_t sent = TwiceWhatAConnectionHolds(reply);
  NonReaders nonReader(port, 1, sent);
  const size_t answered = AnswerWhatTheHostIsHanded(reply);
  ASSERT_LT(answered, sent);
  ASSERT_GE(Budget::Get().held(Budget::kPeers).requests, sent - answered);

  nonReader.peers.front()->Reset();
  EXPECT_TRUE(WaitUntil([] { return HoldsNothing(Budget::kPeers); }));
  EXPECT_EQ(PeersReplies(), 0);
  // The host never gets them.
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 0);
}

// A connection whose replies leave as they come has all the calls that it sends at the host at
// once, counted by the host's hand and not by time, however many another connection holds there
// unanswered: the others' calls are not the calls that it earned.
TEST(HostsCalls, OfAConnectionWhoseRepliesLeaveAreAllHandedAtOnceWhateverOthersHold) {
  const uint16_t port = StartRpc();
  FrameClient holder(port);
  constexpr size_t kHeld = 32;
  ASSERT_TRUE(ShowsThatItReads(holder, kHeld));
  ASSERT_TRUE(holder.SendBytes(Requests(holder, kHeld)));
  std::vector<RpcCallContext*> held;
  for (size_t i = 0; i < kHeld; ++i) held.push_back(RpcThr::FetchNewCall());

  constexpr size_t kInFlight = 64;
  FrameClient prompt(port);
  ASSERT_TRUE(ShowsThatItReads(prompt, kInFlight));
  std::vector<RpcHeader> sent;
  ASSERT_TRUE(prompt.SendBytes(Requests(prompt, kInFlight, &sent)));
  EXPECT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kInFlight; }));
  const std::string reply = "answer";
  EXPECT_EQ(AnswerWhatTheHostIsHanded(reply), kInFlight);
  for (size_t i = 0; i < kInFlight; ++i) EXPECT_TRUE(prompt.Receive().has_value()) << i;

  for (RpcCallContext* ctx : held) RpcThr::RejectCall(ctx);
  holder.Reset();
  prompt.Reset();
  EXPECT_TRUE(WaitUntil([] { return HoldsNothing(Budget::kPeers) && PeersReplies() == 0; }));
}

// The first answer of the host to a stranger makes its connection a peer's, whose bounds let more
// of its requests go; but only once that answer has been weighed, since each that the host is
// handed may be answered with as much.
TEST(HostsCalls, ThatAStrangersFirstAnswerLetsGoAreJudgedByItsWeight) {
  const uint16_t port = StartRpc();
  FrameClient peer(port, Loopback(1), standin::Window::kNarrowest);
  constexpr size_t kInHand = Budget::kStrangerConnection.requests;
  constexpr size_t kSent = 2 * kInHand;
  const uint64_t before = Received();
  ASSERT_TRUE(peer.SendBytes(Requests(peer, kInHand)));
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kInHand; }));
  std::vector<RpcCallContext*> held;
  for (size_t i = 0; i < kInHand; ++i) held.push_back(RpcThr::FetchNewCall());
  // Only once the transport knows that the host has taken them all, so that the connection holds
  // none and reads all the others: sent earlier, they would stop its reads at its bound and resume
  // them only at half of it.
  Settle();
  ASSERT_TRUE(peer.SendBytes(Requests(peer, kSent - kInHand)));
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + kSent; }));
  Settle();
  // One that it borrowed for.
  ASSERT_EQ(RpcThr::SendRawReply(held[1], Bytes(Pattern(kTooMuchToBuffer))), 0);
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 0);

  held.erase(held.begin() + 1);
  for (RpcCallContext* ctx : held) RpcThr::RejectCall(ctx);
  peer.Reset();
  EXPECT_TRUE(WaitUntil([] {
    RefuseWaitingRequests();
    return HoldsNothing(Budget::kPeers) && HoldsNothing(Budget::kStrangers) && PeersReplies() == 0;
  }));
}

// However many calls a peer has earned with small answers, the host has at most kMostInHand of
// them in hand at once, since they may be answered with large ones.
TEST(HostsCalls, OfOneConnectionAreAtMostSoManyInHand) {
  const uint16_t port = StartRpc();
  constexpr size_t kSent = ReplyWindow::kMostInHand + 8;
  FrameClient peer(port);
  ASSERT_TRUE(ShowsThatItReads(peer, kSent));
  ASSERT_TRUE(peer.SendBytes(Requests(peer, kSent)));
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == ReplyWindow::kMostInHand; }));
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), ReplyWindow::kMostInHand);
  EXPECT_TRUE(WaitUntil([&] {
    (void)AnswerWhatTheHostIsHanded("answer");
    return HoldsNothing(Budget::kPeers);
  }));
  for (size_t i = 0; i < kSent; ++i) EXPECT_TRUE(peer.Receive().has_value()) << i;
}

// The host's refusals are no answers, which anybody may have for free: a peer whose calls are
// refused earns nothing by them, and has shown that it reads already, so it borrows nothing.
TEST(HostsCalls, ThatTheHostRefusesEarnNothing) {
  const uint16_t port = StartRpc();
  FrameClient peer(port);
  ASSERT_TRUE(CallsTheHost(peer));
  constexpr size_t kRefused = 32;
  for (size_t i = 0; i < kRefused; ++i) {
    const Frame call = peer.Request(kServedProgram, 1);
    ASSERT_TRUE(peer.Send(call));
    RpcThr::RejectCall(RpcThr::FetchNewCall());
    ASSERT_TRUE(peer.Receive().has_value()) << i;
  }
  constexpr size_t kPipelined = 8;
  const uint64_t before = Received();
  ASSERT_TRUE(peer.SendBytes(Requests(peer, kPipelined)));
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + kPipelined; }));
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 1);
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), kPipelined);
}

// While the replies of all peers are past their bound, a connection that has not shown yet that
// it reads has one call at the host; once they are back to half, the rest of what it sent goes to
// the host although that call is still unanswered.
TEST(UnreadReplies, OfAllPeersHoldBackANewcomerUntilTheyAreBackToHalf) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(kTooMuchToBuffer);
  auto crowd = std::make_unique<UnreadCrowd>(port, reply);
  ASSERT_GE(PeersReplies(), ReplyShare::kPeersBound);

  FrameClient newcomer(port);
  constexpr size_t kPipelined = 4;
  const uint64_t before = Received();
  ASSERT_TRUE(newcomer.SendBytes(Requests(newcomer, kPipelined)));
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + kPipelined; }));
  RpcCallContext* first = RpcThr::FetchNewCall();
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 0);

  for (const auto& peer : crowd->nonReaders.peers) peer->Reset();
  EXPECT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kPipelined - 1; }));
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), kPipelined - 1);
  RpcThr::RejectCall(first);
  newcomer.Reset();
  EXPECT_TRUE(WaitUntil([] { return HoldsNothing(Budget::kPeers) && PeersReplies() == 0; }));
}

// Whether a reply waits on some connection for its peer to take more of it.
bool ReplyWaitsForRoom() {
  return AnyConnection([](const auto& row) { return row.writenotifyenabled(); });
}

// The host takes `count` requests before it answers any, since the connection's own bound might
// keep the later ones from it, and answers each with more than the kernel holds; until one of the
// replies waits for room.
[[nodiscard]] bool AnswerEachWithMoreThanTheKernelHolds(int count) {
  std::vector<RpcCallContext*> calls;
  for (int i = 0; i < count; ++i) calls.push_back(RpcThr::FetchNewCall());
  const std::string reply = Pattern(kTooMuchToBuffer);
  for (RpcCallContext* call : calls) {
    if (RpcThr::SendRawReply(call, Bytes(reply)) != 0) return false;
  }
  return WaitUntil(ReplyWaitsForRoom);
}

// What the kernel holds of the bytes written to our socket `fd`, sent or not, that the other end
// has yet to acknowledge.
size_t Unacknowledged(int fd) {
  int bytes = 0;
  return ioctl(fd, SIOCOUTQ, &bytes) == 0 ? static_cast<size_t>(bytes) : 0;
}

// A reply keeps its connection while the kernel takes bytes of it, and for as long as a frame that
// stalls, no longer; reading, or sending further requests, is no progress of the reply.
TEST(UnreadReplies, CloseTheirConnectionOnceNoByteOfThemIsTakenForThirtySeconds) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  FrameClient encoder(port);
  const std::unique_ptr<standin::Socket> peer =
      standin::Socket::Connect(Loopback(1), port, standin::Window::kNarrowest);
  // More than the kernel holds after the peer has read as much.
  constexpr int kReplies = 3;
  const uint64_t before = Received();
  ASSERT_TRUE(peer->Write({Requests(encoder, kReplies)}));
  // All of them, since the connection is no longer read once a reply waits.
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + kReplies; }));
  ASSERT_TRUE(AnswerEachWithMoreThanTheKernelHolds(kReplies));
  const auto open = ReplyWaitsForRoom;
  int ours = -1;
  ASSERT_TRUE(AnyConnection([&](const auto& row) {
    if (row.writenotifyenabled()) ours = row.sock();
    return row.writenotifyenabled();
  }));

  const auto stall = std::chrono::seconds(AcceptQuota::kFirstFrameSeconds);
  clock.Advance(stall - std::chrono::seconds(1));
  Settle();
  ASSERT_TRUE(open());
  // The kernel tells the transport of the room that the peer makes by reading when it gets round
  // to it, which on a busy machine can be after the clock has moved on. So the peer reads while
  // the RPC thread is held, until the kernel holds a quarter of what it held, far past the point
  // at which it wakes the transport; then the transport fills our socket again at this time. Once
  // that is full, what little the peer's window still lets go can never wake it again.
  const size_t full = Unacknowledged(ours);
  {
    StalledTurn turn;
    turn.Hold();
    char byte;
    while (Unacknowledged(ours) > full / 4) {
      ASSERT_TRUE(peer->Read(&byte, 1));
      while (peer->has_buffered()) ASSERT_TRUE(peer->Read(&byte, 1));
    }
  }
  // The peer reads no more, so only the transport's writes raise what the kernel holds.
  ASSERT_TRUE(WaitUntil([&] { return Unacknowledged(ours) > full / 2; }));
  Settle();
  clock.Advance(stall - std::chrono::seconds(1));
  Settle();
  EXPECT_TRUE(open());
  // Further requests are no progress.
  ASSERT_TRUE(peer->Write({Requests(encoder, 1)}));
  clock.Advance(std::chrono::seconds(2));
  Settle();
  EXPECT_TRUE(WaitUntil([&] { return !open(); }));
  // With its replies, and what they held.
  EXPECT_TRUE(WaitUntil([] { return HoldsNothing(Budget::kPeers); }));
  EXPECT_EQ(PeersReplies(), 0);
}

// The sequences of requests, connection by connection, in the order of `headers`.
std::map<uint32_t, std::vector<uint64_t>> ByConnection(const std::vector<RpcHeader>& headers) {
  std::map<uint32_t, std::vector<uint64_t>> sequences;
  for (const RpcHeader& header : headers) sequences[header.connid()].push_back(header.sequence());
  return sequences;
}

// While the replies of all peers are past their bound, two peers that read their replies pipeline
// requests, which the bound holds back and lets go as the host answers. The host still takes the
// requests of each connection in the order in which they arrived, and each of them once.
TEST(UnreadReplies, OfAllPeersPastTheirBoundLeaveEachConnectionsRequestsInTheOrderOfArrival) {
  const uint16_t port = StartRpc();
  FrameClient first(port), second(port);
  ASSERT_TRUE(CallsTheHost(first));
  ASSERT_TRUE(CallsTheHost(second));
  const std::string reply = Pattern(kTooMuchToBuffer);
  const UnreadCrowd crowd(port, reply);
  ASSERT_GE(PeersReplies(), ReplyShare::kPeersBound);

  constexpr size_t kPipelined = 4;
  std::vector<RpcHeader> sent;
  for (FrameClient* peer : {&first, &second}) {
    const uint64_t before = Received();
    ASSERT_TRUE(peer->SendBytes(Requests(*peer, kPipelined, &sent)));
    ASSERT_TRUE(WaitUntil([&] { return Received() == before + kPipelined; }));
  }
  std::vector<RpcHeader> handed;
  EXPECT_TRUE(WaitUntil([&] {
    AnswerWhatTheHostIsHanded("answer", &handed);
    return handed.size() >= sent.size();
  }));
  EXPECT_EQ(ByConnection(handed), ByConnection(sent));
}

// A server that calls a program of the host back on the connection that we opened to it, and reads
// none of the replies, holds them with the peers' replies, and loses the connection once the kernel
// has taken no byte of them for as long as a frame may stall: else it would keep them, and the
// requests that they answer, for ever.
TEST(UnreadReplies, ToCallsBackOnAConnectionThatWeOpenedWeighLikeAPeersAndCloseItOnceTheyStall) {
  HeldClock clock;
  StartRpc();
  SlowReader server;
  RpcBinding* binding = server.Bind();
  server.On(kEcho).Once().AnswerEarly().StopReading();
  ASSERT_EQ(Call(binding), 0);
  const int connection = server.Calls(kEcho).front().connection;
  // More than the kernel holds.
  constexpr int kReplies = 3;
  const uint64_t before = Received();
  for (int i = 0; i < kReplies; ++i) {
    ASSERT_TRUE(server.CallBack(connection, kServedProgram, 1));
  }
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + kReplies; }));
  ASSERT_TRUE(AnswerEachWithMoreThanTheKernelHolds(kReplies));
  const auto open = ReplyWaitsForRoom;
  // The kernel has taken less than one of them.
  EXPECT_GE(PeersReplies(), kTooMuchToBuffer);

  // Once the socket is full, nothing that the server's window lets go wakes the transport, so no
  // byte is taken from now on.
  const auto stall = std::chrono::seconds(AcceptQuota::kFirstFrameSeconds);
  clock.Advance(stall - std::chrono::seconds(1));
  Settle();
  EXPECT_TRUE(open());
  clock.Advance(std::chrono::seconds(1));
  Settle();
  EXPECT_TRUE(WaitUntil([&] { return !open(); }));
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 0);
  EXPECT_TRUE(WaitUntil([] { return PeersReplies() == 0; }));
}

// A request of `peer` to the host's program, as a peer at `far` sends it.
Frame Named(FrameClient& peer, uint32_t far) {
  return FromPeerAt(far, peer.Request(kServedProgram, 1));
}

// A peer with two connections on one binding, as its address and advertised port say: the one that
// asks resets while the host answers, and the answers leave on the other, which reads nothing. They
// are weighed with their requests' share, and dropped, not even copied, once its replies are past
// their bound, however often the peer asks anew.
TEST(UnreadReplies, WhoseConnectionHasGoneAreWeighedAndDroppedPastTheirBound) {
  StartRpc();
  constexpr uint32_t kFar = 0x0a000005;  // Only ever parsed.
  std::unique_ptr<FrameClient> keeper = PeerFrom(kFar);
  const Frame first = Named(*keeper, kFar);
  ASSERT_TRUE(keeper->Send(first));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  const NumberMsg small = Number(7);
  ASSERT_EQ(RpcThr::SendReply(ctx, &small), 0);
  ASSERT_TRUE(IsAnsweredAlready(*keeper, first));

  const std::string reply = Pattern(kTooMuchToBuffer);
  // A small answer is not judged before it is copied, but is dropped as it is queued.
  const std::string smallReply = Pattern(RepliesInTransit::kSmall);
  const ReplyShare& strangers = ReplyShare::Of(Budget::kStrangers);
  constexpr size_t rounds = 8;
  for (size_t i = 0; i < rounds; ++i) {
    std::unique_ptr<FrameClient> asker = PeerFrom(kFar);
    ASSERT_TRUE(asker->Send(Named(*asker, kFar)));
    RpcCallContext* asked = RpcThr::FetchNewCall();
    ASSERT_EQ(asked->binding, binding) << i;
    ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 2; }))
        << i;
    asker->Reset();
    ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }))
        << i;
    // Once they are past their bound, the host is told so before it copies another.
    const bool large = i < rounds / 2;
    const size_t held = strangers.held();
    ASSERT_EQ(RpcThr::SendRawReply(asked, Bytes(large ? reply : smallReply)),
              i == 0 || !large ? 0 : ESTALE)
        << i;
    Settle();
    if (i > 0) {
      EXPECT_EQ(strangers.held(), held) << i;
    }
  }
  // The requests came before their connections showed a peer, so their replies count as strangers'.
  EXPECT_GE(strangers.mostHeld(), ReplyShare::kStrangersBound);
  EXPECT_LE(strangers.mostHeld(), ReplyShare::kStrangersBound + reply.size() + kReplyHeadroom);
  keeper->Reset();
  EXPECT_TRUE(WaitUntil([&] { return strangers.held() == 0; }));
}

// A stranger's request becomes a peer's with the host's answer, so while all peers' replies are
// past their bound, the answer to it whose connection has gone is dropped, and not even copied,
// although it would count against the strangers' share.
TEST(UnreadReplies, OfAStrangerWhoseConnectionHasGoneAreDroppedWhilePeersArePastTheirBound) {
  const uint16_t port = StartRpc();
  const UnreadCrowd crowd(port, Pattern(kTooMuchToBuffer));
  ASSERT_GE(PeersReplies(), ReplyShare::kPeersBound);
  constexpr uint32_t kFar = 0x0a000010;  // Only ever parsed.
  std::unique_ptr<FrameClient> keeper = PeerFrom(kFar);
  ASSERT_TRUE(keeper->Send(Named(*keeper, kFar)));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  const NumberMsg small = Number(7);
  ASSERT_EQ(RpcThr::SendReply(ctx, &small), 0);
  std::unique_ptr<FrameClient> asker = PeerFrom(kFar);
  ASSERT_TRUE(asker->Send(Named(*asker, kFar)));
  RpcCallContext* asked = RpcThr::FetchNewCall();
  ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 2; }));
  asker->Reset();
  ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));

  EXPECT_EQ(RpcThr::SendRawReply(asked, Bytes(Pattern(kMiB))), ESTALE);
  EXPECT_EQ(ReplyShare::Of(Budget::kStrangers).held(), 0);
  keeper->Reset();
  for (const auto& peer : crowd.nonReaders.peers) peer->Reset();
}

// A stranger's requests wait within a stranger's bounds until it shows itself a peer, also by
// answering a call of ours on its connection: then those that wait go at once.
TEST(HostsCalls, OfAStrangerThatAnswersACallOfOursGoOnAtOnce) {
  StartRpc();
  constexpr uint32_t kFar = 0x0a000014;  // Only ever parsed.
  std::unique_ptr<FrameClient> stranger = PeerFrom(kFar);
  constexpr size_t kInHand = Budget::kStrangerConnection.requests;
  constexpr size_t kMore = 4;
  std::string stream;
  for (size_t i = 0; i < kInHand + kMore; ++i) stream += Named(*stranger, kFar).Encode();
  const uint64_t before = Received();
  ASSERT_TRUE(stranger->SendBytes(stream));
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kInHand; }));
  std::vector<RpcCallContext*> held;
  for (size_t i = 0; i < kInHand; ++i) held.push_back(RpcThr::FetchNewCall());
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + kInHand + kMore; }));
  Settle();
  ASSERT_EQ(RpcThr::RequestsWaiting(), 0);

  std::future<int> call = StartCall(held.front()->binding, kEcho, 42);
  const std::optional<Frame> asked = stranger->Receive();
  ASSERT_TRUE(asked.has_value());
  ASSERT_TRUE(stranger->Send(stranger->ReplyTo(*asked, asked->message)));
  EXPECT_EQ(call.get(), 0);
  EXPECT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kMore; }));
  for (RpcCallContext* ctx : held) RpcThr::RejectCall(ctx);
  RefuseWaitingRequests();
}

// Lowers the bound of all replies that wait while it lives, so that a few replies pass it.
class LowBoundOfAllReplies {
 public:
  explicit LowBoundOfAllReplies(size_t bytes) {
    RpcThr::RunOnRpcThread([=] { AllReplies::Get().LowerBoundForTest(bytes); });
  }
  ~LowBoundOfAllReplies() {
    RpcThr::RunOnRpcThread([] { AllReplies::Get().RestoreBoundForTest(); });
  }
};

// Whether the host has closed `peer`'s connection, which then ends in the middle of a reply; a
// reply whole says that it is open. Either way, this reads what waits for the peer.
bool WasClosed(FrameClient& peer) { return !peer.Receive().has_value(); }

// Peers that read nothing earn their calls in hand with small answers, then ask for large ones: no
// rule of handing on can know what those weigh. Once all replies that wait pass their bound, those
// peers' connections are closed, with what they held, also their requests that the host has yet to
// fetch; a peer whose replies leave as they come keeps its connection and all of its calls.
TEST(AllReplies, PastTheirBoundCloseThoseThatReadNoneWhileThoseThatReadKeepTheirCalls) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 8 * kMiB;
  const LowBoundOfAllReplies low(kBound);
  const std::string large = Pattern(kMiB);
  const std::string small = Pattern(64 * kKiB);
  const std::string_view kFromPrompt = "prompt";

  constexpr size_t kCrowd = 4;
  constexpr size_t kEarned = 2 * kBound / kMiB;
  std::vector<std::unique_ptr<FrameClient>> crowd;
  for (size_t i = 0; i < kCrowd; ++i) {
    crowd.push_back(std::make_unique<FrameClient>(port, Loopback(1), standin::Window::kNarrowest));
    ASSERT_TRUE(ShowsThatItReads(*crowd.back(), kEarned)) << i;
  }
  FrameClient prompt(port);
  ASSERT_TRUE(ShowsThatItReads(prompt, kEarned));
  for (const auto& peer : crowd) ASSERT_TRUE(peer->SendBytes(Requests(*peer, kEarned)));
  std::string calls;
  for (size_t i = 0; i < kEarned; ++i) {
    calls += prompt.Request(kServedProgram, 1, std::string(kFromPrompt)).Encode();
  }
  ASSERT_TRUE(prompt.SendBytes(calls));
  ASSERT_TRUE(WaitUntil([&] { return RpcThr::RequestsWaiting() == (kCrowd + 1) * kEarned; }));

  std::future<size_t> received = std::async(std::launch::async, [&] {
    size_t count = 0;
    for (size_t i = 0; i < kEarned; ++i) count += prompt.Receive().has_value();
    return count;
  });
  size_t copied = 0, dropped = 0;
  while (RpcCallContext* ctx = TakeWaitingRequest()) {
    if (Text(ctx->decryptedMsg) == kFromPrompt) {
      EXPECT_EQ(RpcThr::SendRawReply(ctx, Bytes(small)), 0);
    } else {
      // Told once its connection has given way, and then not copied.
      const int err = RpcThr::SendRawReply(ctx, Bytes(large));
      EXPECT_TRUE(err == 0 || err == ESTALE) << err;
      copied += err == 0;
      dropped += err == ESTALE;
    }
    Settle();
  }
  EXPECT_EQ(received.get(), kEarned);
  // Once the crowd's answers had filled the bound, each of them gave way with its next answer,
  // which was not copied, and the host was handed none of the rest.
  EXPECT_LE(dropped, kCrowd);
  EXPECT_LT(copied + dropped, kCrowd * kEarned / 2);
  for (const auto& peer : crowd) EXPECT_TRUE(WasClosed(*peer));
  EXPECT_LE(AllReplies::Get().mostHeld(), kBound + small.size() + kReplyHeadroom);
  ASSERT_TRUE(CallsTheHost(prompt));

  prompt.Reset();
  EXPECT_TRUE(
      WaitUntil([] { return HoldsNothing(Budget::kPeers) && AllReplies::Get().held() == 0; }));
}

// A peer that has shown that it reads, then reads none of the reply of `bytes` to its next request.
std::unique_ptr<FrameClient> NonReaderWithReply(uint16_t port, size_t bytes) {
  auto peer = std::make_unique<FrameClient>(port, Loopback(1), standin::Window::kNarrowest);
  EXPECT_TRUE(CallsTheHost(*peer));
  EXPECT_TRUE(peer->SendBytes(Requests(*peer, 1)));
  EXPECT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(Pattern(bytes))), 0);
  Settle();
  return peer;
}

// A new peer calls, and the host answers with `bytes`: whether the peer keeps its connection.
bool PromptPeerKeepsItsConnection(uint16_t port, size_t bytes) {
  FrameClient prompt(port);
  EXPECT_TRUE(prompt.Send(prompt.Request(kServedProgram, 1)));
  EXPECT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(Pattern(bytes))), 0);
  return !WasClosed(prompt);
}

// Of the connections whose peers have shown no pace of reading, the one that holds the most gives
// way first; so does a newcomer whose answer would make it hold as much as any, and then that
// answer is not even copied, nor ever weighed. And as many give way as it takes to be back within
// the bound.
TEST(AllReplies, PastTheirBoundOfThoseThatShowNoPaceTheOneThatHoldsTheMostGivesWay) {
  const uint16_t port = StartRpc();
  // Room for the frames of four replies of a MiB.
  constexpr size_t kBound = 4 * (kMiB + kReplyHeadroom);
  const LowBoundOfAllReplies low(kBound);
  const auto older = NonReaderWithReply(port, kMiB);
  const auto holdsMore = NonReaderWithReply(port, 2 * kMiB);

  for (const size_t answer : {2 * kMiB, 3 * kMiB}) {
    FrameClient newcomer(port, Loopback(1), standin::Window::kNarrowest);
    ASSERT_TRUE(newcomer.Send(newcomer.Request(kServedProgram, 1)));
    EXPECT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(Pattern(answer))), ESTALE)
        << answer;
    EXPECT_TRUE(newcomer.WaitForClose()) << answer;
  }
  EXPECT_LE(AllReplies::Get().mostHeld(), kBound);

  // With less than the one that holds the most, it stays, and that one goes.
  const auto smaller = NonReaderWithReply(port, kMiB + kMiB / 2);
  EXPECT_LT(AllReplies::Get().held(), 3 * kMiB);
  const auto smallest = NonReaderWithReply(port, kMiB / 2);
  // Each of the three holds more than all may hold now, and all go in one step.
  size_t heldAfter = 0;
  RpcThr::RunOnRpcThread([&] {
    AllReplies::Get().LowerBoundForTest(kMiB / 4);
    AllReplies::Get().KeepWithinBound();
    heldAfter = AllReplies::Get().held();
  });
  EXPECT_EQ(heldAfter, 0);
  for (const auto* peer : {&older, &holdsMore, &smaller, &smallest}) {
    EXPECT_TRUE(WasClosed(**peer));
  }
}

// Keeps the kernel's buffer of each of the process's sockets to peers at its least, so that a
// reply of a few KiB to a peer that reads nothing waits for room.
void ShrinkSendBuffers() {
  (void)CountConnections([](const RpcConnectionInfo& row) {
    constexpr int kLeast = 1;  // The kernel raises it to its least.
    if (row.sock() >= 0) setsockopt(row.sock(), SOL_SOCKET, SO_SNDBUF, &kLeast, sizeof kLeast);
    return false;
  });
}

// Until a reply waits on some connection whose peer's kernel will take nothing more of it.
[[nodiscard]] bool WaitUntilAReplyIsStuck() {
  return WaitUntil([] {
    return AnyConnection([](const RpcConnectionInfo& row) {
      // All that was sent is acknowledged, and the rest may not be sent: the peer's window is shut.
      int queued = 0, unsent = 0;
      return row.writenotifyenabled() && ioctl(row.sock(), SIOCOUTQ, &queued) == 0 &&
             ioctl(row.sock(), SIOCOUTQNSD, &unsent) == 0 && unsent > 0 && queued == unsent;
    });
  });
}

// All replies are kept within their bound however they pass it: by refusals that queue behind a
// reply that waits for room, which no write of theirs then tries; and by an answer that leaves at
// once when it is queued, and only then begins to wait.
TEST(AllReplies, PastTheirBoundAreCheckedWhateverTakesThemPastIt) {
  const uint16_t port = StartRpc();
  // More than one write into an empty queue takes, and still what leaves at once.
  constexpr size_t kAnswer = 192 * kKiB;
  for (const bool refusals : {true, false}) {
    ASSERT_TRUE(WaitUntil([] { return AllReplies::Get().held() == 0; })) << refusals;
    constexpr size_t kRefused = 64;
    const size_t asked = refusals ? kRefused + 1 : 1;
    FrameClient peer(port, Loopback(1), standin::Window::kNarrowest);
    ASSERT_TRUE(ShowsThatItReads(peer, asked)) << refusals;
    ShrinkSendBuffers();
    ASSERT_TRUE(peer.SendBytes(Requests(peer, asked))) << refusals;
    ASSERT_TRUE(WaitUntil([&] { return RpcThr::RequestsWaiting() == asked; })) << refusals;
    std::vector<RpcCallContext*> inHand;
    for (size_t i = 0; i < asked; ++i) inHand.push_back(RpcThr::FetchNewCall());
    // The refusals take all replies a few KiB past the answer; the answer is past them alone.
    const size_t bound = refusals ? kAnswer + kKiB : kAnswer / 2;
    const LowBoundOfAllReplies low(bound);
    ASSERT_EQ(RpcThr::SendRawReply(inHand.front(), Bytes(Pattern(kAnswer))), 0) << refusals;
    if (refusals) {
      ASSERT_TRUE(WaitUntilAReplyIsStuck());
      for (size_t i = 1; i < asked; ++i) RpcThr::RejectCall(inHand[i]);
    }
    EXPECT_TRUE(WaitUntil([&] { return AllReplies::Get().held() <= bound; })) << refusals;
    EXPECT_TRUE(WasClosed(peer)) << refusals;
    peer.Reset();
  }
}

// A refusal that takes all replies past their bound is checked before the RPC thread next waits,
// though its own connection writes it at once and none begins to wait: the one that would take
// the longest, here an answer judged and not yet copied, gives way for it.
TEST(AllReplies, PastTheirBoundAreCheckedWhenARefusalTakesThemPastIt) {
  const uint16_t port = StartRpc();
  FrameClient holder(port);
  ASSERT_TRUE(holder.SendBytes(Requests(holder, 1)));
  RpcCallContext* answered = RpcThr::FetchNewCall();
  RpcBinding* binding = answered->binding;
  FrameClient refused(port);
  ASSERT_TRUE(refused.SendBytes(Requests(refused, 1)));
  RpcCallContext* toRefuse = RpcThr::FetchNewCall();
  AllReplies::Judgement judged;
  RpcThr::RunOnRpcThread([&] { judged = AllReplies::Get().MakeRoomFor(*answered, kMiB); });
  ASSERT_TRUE(judged.leaves);

  const LowBoundOfAllReplies low(AllReplies::Get().held());
  RpcThr::RejectCall(toRefuse);
  EXPECT_TRUE(refused.Receive().has_value());
  Settle();
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 0);
  RpcThr::RunOnRpcThread([&] { AllReplies::Get().Unreserve(*answered, judged.weighed); });
  RpcThr::RejectCall(answered);
  EXPECT_TRUE(WaitUntil([] { return AllReplies::Get().held() == 0; }));
}

// A peer on a socket of the narrowest buffers that the test reads as it likes, with one reply of
// `bytes` waiting for it.
struct SlowPeer {
  // It reads `bytes` more of what waits for it, or with kWhole, the one reply that it has whole.
  static constexpr size_t kWhole = SIZE_MAX;
  [[nodiscard]] bool Reads(size_t bytes) const {
    if (bytes == kWhole) return peer->Receive().has_value();
    std::string read;
    return bytes == 0 || stream->Read(&read, bytes);
  }
  bool IsOpen() const { return CountConnections(binding, ConnectState::Connected) > 0; }

  standin::Socket* stream = nullptr;
  std::unique_ptr<FrameClient> peer;
  RpcBinding* binding = nullptr;
};

SlowPeer SlowPeerWithReply(uint16_t port, size_t bytes,
                           standin::Window window = standin::Window::kNarrowest) {
  std::unique_ptr<standin::Socket> connected = standin::Socket::Connect(Loopback(1), port, window);
  SlowPeer slow{connected.get(), std::make_unique<FrameClient>(std::move(connected))};
  EXPECT_TRUE(CallsTheHost(*slow.peer));
  EXPECT_TRUE(slow.peer->SendBytes(Requests(*slow.peer, 1)));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  slow.binding = ctx->binding;
  EXPECT_EQ(RpcThr::SendRawReply(ctx, Bytes(Pattern(bytes))), 0);
  Settle();
  return slow;
}

// Once all replies are past their bound, the connection whose replies would take the longest to
// leave at the pace that its peer has shown gives way: one that has shown none before any that
// reads, also when its reply is small and waits; the slower of two that hold as much; one that
// holds less but reads slower still; one that read once and has stopped since; and one that read
// fast long ago and slowly since. One that has caught up with its replies lets a new one leave at
// once. What the peer's kernel takes unread shows no pace, however wide its buffer.
TEST(AllReplies, PastTheirBoundTheOneWhoseRepliesWouldTakeTheLongestToLeaveGivesWay) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  using std::chrono::milliseconds;
  struct Step {
    milliseconds time;  // That passes, before each reads its bytes.
    size_t first, second;
  };
  const struct {
    const char* name;
    size_t firstReply, secondReply;
    std::vector<Step> steps;
    // Then a new peer, or else the first, is answered with that many bytes more than all may hold.
    size_t firstAsks;
    bool firstGoes;
    // The first asks its kernel for the widest buffer, which takes much of its reply unread.
    bool firstWide = false;
  } cases[] = {
      {"none read", 3 * kMiB, 4 * kMiB, {{milliseconds(1000), 0, kMiB}}, 0, true},
      {"absorbs", 15 * kMiB, 4 * kMiB, {{milliseconds(1000), 0, kMiB}}, 0, true, true},
      {"small", 200 * kKiB, 4 * kMiB, {{milliseconds(1000), 0, kMiB}}, 0, true},
      {"slower", 4 * kMiB, 4 * kMiB, {{milliseconds(1000), 2 * kMiB, kMiB / 2}}, 0, false},
      {"slower in pieces",
       4 * kMiB,
       4 * kMiB,
       {{milliseconds(1000), kMiB / 2, 0},
        {milliseconds(1000), kMiB / 2, 0},
        {milliseconds(1000), kMiB / 2, 0},
        {milliseconds(1000), kMiB / 2, 2 * kMiB + kMiB / 2}},
       0,
       true},
      {"less but slower", 3 * kMiB, 6 * kMiB, {{milliseconds(1000), kMiB / 2, 2 * kMiB}}, 0, true},
      {"stopped",
       4 * kMiB,
       4 * kMiB,
       {{milliseconds(1000), kMiB + kMiB / 2, kMiB + kMiB / 2}, {milliseconds(8000), 0, kMiB / 2}},
       0,
       true},
      {"slowed",
       8 * kMiB,
       4 * kMiB,
       {{milliseconds(500), 5 * kMiB, kMiB + kMiB / 4},
        {milliseconds(2000), 128 * kKiB, 256 * kKiB},
        {milliseconds(2000), 128 * kKiB, 256 * kKiB},
        {milliseconds(2000), 128 * kKiB, 256 * kKiB},
        {milliseconds(2000), 128 * kKiB, 256 * kKiB}},
       0,
       true},
      {"caught up",
       kMiB + kMiB / 2,
       6 * kMiB,
       {{milliseconds(1000), SlowPeer::kWhole, 2 * kMiB}, {milliseconds(8000), 0, kMiB}},
       kMiB,
       false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WaitUntil([] { return AllReplies::Get().held() == 0; })) << c.name;
    const SlowPeer first = SlowPeerWithReply(
        port, c.firstReply, c.firstWide ? standin::Window::kWidest : standin::Window::kNarrowest);
    // Until its kernel holds all that it will.
    if (c.firstWide) {
      ASSERT_TRUE(WaitUntilAReplyIsStuck()) << c.name;
    }
    const SlowPeer second = SlowPeerWithReply(port, c.secondReply);
    for (const Step& step : c.steps) {
      clock.Advance(step.time);
      ASSERT_TRUE(first.Reads(step.first)) << c.name;
      ASSERT_TRUE(second.Reads(step.second)) << c.name;
    }
    Settle();

    const LowBoundOfAllReplies low(AllReplies::Get().held());
    if (c.firstAsks == 0) {
      // A small answer that leaves at once takes all replies past their bound.
      EXPECT_TRUE(PromptPeerKeepsItsConnection(port, 64 * kKiB)) << c.name;
    } else {
      ASSERT_TRUE(first.peer->SendBytes(Requests(*first.peer, 1))) << c.name;
      EXPECT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(Pattern(c.firstAsks))), 0)
          << c.name;
    }
    Settle();
    const SlowPeer& goes = c.firstGoes ? first : second;
    const SlowPeer& stays = c.firstGoes ? second : first;
    EXPECT_FALSE(goes.IsOpen()) << c.name;
    EXPECT_TRUE(stays.IsOpen()) << c.name;
    goes.peer->Reset();
    stays.peer->Reset();
  }
}

// A connection of a peer at `far`, answered once, which a call of ours that it never reads keeps
// busy, so that each reply to another connection of that peer leaves, or waits, on the connection
// that asked for it. The call ends with the keeper.
struct BusyKeeper {
  explicit BusyKeeper(uint32_t far) : keeper(PeerFrom(far, nullptr, standin::Window::kNarrowest)) {
    EXPECT_TRUE(keeper->Send(Named(*keeper, far)));
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    binding = ctx->binding;
    const NumberMsg small = Number(7);
    EXPECT_EQ(RpcThr::SendReply(ctx, &small), 0);
    EXPECT_TRUE(keeper->Receive().has_value());
    call = StartCall(binding, kEcho, 42, Pattern(8 * kMiB));
    EXPECT_TRUE(WaitUntil(
        [] { return AnyConnection([](const auto& row) { return row.writenotifyenabled(); }); }));
  }
  ~BusyKeeper() {
    keeper->Reset();
    EXPECT_NE(call.wait_for(std::chrono::seconds(30)), std::future_status::timeout);
  }

  std::unique_ptr<FrameClient> keeper;
  RpcBinding* binding = nullptr;
  std::future<int> call;
};

// An answer that is judged before it is copied counts as its connection's reply from then on, so
// that another answer judged meanwhile is weighed beside it: here that one's connection holds
// less, and stays.
TEST(AllReplies, JudgedBeforeTheirCopyCountAsTheirConnectionsReplies) {
  const uint16_t port = StartRpc();
  FrameClient first(port, Loopback(1), standin::Window::kNarrowest);
  FrameClient second(port, Loopback(1), standin::Window::kNarrowest);
  ASSERT_TRUE(CallsTheHost(first));
  ASSERT_TRUE(CallsTheHost(second));
  ASSERT_TRUE(first.SendBytes(Requests(first, 1)));
  RpcCallContext* ofFirst = RpcThr::FetchNewCall();
  ASSERT_TRUE(second.SendBytes(Requests(second, 1)));
  RpcCallContext* ofSecond = RpcThr::FetchNewCall();
  const LowBoundOfAllReplies low(4 * kMiB);
  AllReplies::Judgement judged[2];
  RpcThr::RunOnRpcThread([&] {
    judged[0] = AllReplies::Get().MakeRoomFor(*ofFirst, 3 * kMiB);
    judged[1] = AllReplies::Get().MakeRoomFor(*ofSecond, 2 * kMiB);
  });
  // The first went for the second, whose answer may then be copied; the first's weighs no more.
  EXPECT_TRUE(judged[1].leaves);
  EXPECT_TRUE(WasClosed(first));
  EXPECT_EQ(AllReplies::Get().held(), judged[1].weighed);
  RpcThr::RunOnRpcThread([&] {
    AllReplies::Get().Unreserve(*ofFirst, judged[0].weighed);
    AllReplies::Get().Unreserve(*ofSecond, judged[1].weighed);
  });
  RpcThr::RejectCall(ofFirst);
  RpcThr::RejectCall(ofSecond);
  EXPECT_TRUE(WaitUntil([] { return AllReplies::Get().held() == 0; }));
}

// Every connection whose replies wait is judged, however many there are, whenever its replies
// began to wait and whenever its peer last read: here the one that reads the slowest began last and
// read last, behind many that read fast.
TEST(AllReplies, PastTheirBoundJudgeEveryConnectionWhoseRepliesWait) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  constexpr size_t kFast = 80;
  std::vector<SlowPeer> fast;
  for (size_t i = 0; i < kFast; ++i) fast.push_back(SlowPeerWithReply(port, 512 * kKiB));
  const SlowPeer slowest = SlowPeerWithReply(port, 4 * kMiB);
  clock.Advance(std::chrono::seconds(1));
  for (size_t i = 0; i < kFast; ++i) ASSERT_TRUE(fast[i].Reads(256 * kKiB)) << i;
  ASSERT_TRUE(slowest.Reads(64 * kKiB));
  Settle();

  const LowBoundOfAllReplies low(AllReplies::Get().held());
  EXPECT_TRUE(PromptPeerKeepsItsConnection(port, 64 * kKiB));
  Settle();
  EXPECT_FALSE(slowest.IsOpen());
  for (size_t i = 0; i < kFast; ++i) EXPECT_TRUE(fast[i].IsOpen()) << i;
  for (const SlowPeer& peer : fast) peer.peer->Reset();
}

// An answer whose connection has gone, and that would take all replies past their bound, is not
// copied: no connection whose peer reads gives way for a reply that nobody has shown to be read.
TEST(AllReplies, PastTheirBoundDropAnAnswerWhoseConnectionHasGoneBeforeAnyReaderGivesWay) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  constexpr uint32_t kFar = 0x0a000016;  // Only ever parsed.
  const BusyKeeper busy(kFar);
  RpcBinding* binding = busy.binding;
  std::unique_ptr<FrameClient> asker = PeerFrom(kFar, binding, standin::Window::kNarrowest);
  ASSERT_TRUE(asker->Send(Named(*asker, kFar)));
  RpcCallContext* stray = RpcThr::FetchNewCall();
  asker->Reset();
  ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));
  const SlowPeer reader = SlowPeerWithReply(port, 4 * kMiB);
  clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(reader.Reads(kMiB));
  Settle();

  const LowBoundOfAllReplies low(AllReplies::Get().held() + kMiB);
  EXPECT_EQ(RpcThr::SendRawReply(stray, Bytes(Pattern(2 * kMiB))), ESTALE);
  Settle();
  EXPECT_TRUE(reader.IsOpen());
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1);
  reader.peer->Reset();
}

// A connection that takes the place of one that read keeps nothing of the pace that that one
// showed: a peer that reconnects from the same address shows its own, or none.
TEST(AllReplies, PastTheirBoundJudgeANewConnectionOfAPeerByNothingThatItsLastOneShowed) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  constexpr uint32_t kFar = 0x0a000013;  // Only ever parsed.
  const std::string large = Pattern(6 * kMiB);
  const BusyKeeper busy(kFar);
  RpcBinding* binding = busy.binding;

  standin::Socket* stream = nullptr;
  std::unique_ptr<FrameClient> reader =
      PeerFrom(kFar, binding, standin::Window::kNarrowest, &stream);
  ASSERT_TRUE(reader->Send(Named(*reader, kFar)));
  ASSERT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(large)), 0);
  Settle();
  clock.Advance(std::chrono::seconds(1));
  std::string read;
  ASSERT_TRUE(stream->Read(&read, 2 * kMiB));
  // All but its last few bytes, so that it has all been written and leaves on no other connection.
  ASSERT_TRUE(stream->Read(&read, large.size() - 2 * kMiB));
  ASSERT_TRUE(WaitUntil([] { return AllReplies::Get().held() == 0; }));
  reader->Reset();
  ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));

  // One that reads slower than the first did, and holds less.
  const SlowPeer slow = SlowPeerWithReply(port, 4 * kMiB);
  clock.Advance(std::chrono::seconds(4));
  ASSERT_TRUE(slow.Reads(2 * kMiB));
  // The new one has only begun to wait, and has read nothing.
  std::unique_ptr<FrameClient> again = PeerFrom(kFar, binding, standin::Window::kNarrowest);
  ASSERT_TRUE(again->Send(Named(*again, kFar)));
  ASSERT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(large)), 0);
  Settle();
  const LowBoundOfAllReplies low(AllReplies::Get().held());
  EXPECT_TRUE(PromptPeerKeepsItsConnection(port, 64 * kKiB));
  Settle();
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1);
  EXPECT_TRUE(slow.IsOpen());
}

// An answer whose own connection gives way for it is not copied, although its peer has another
// connection that might have carried it: the connection went for this very answer.
TEST(AllReplies, PastTheirBoundDropAnAnswerWhoseOwnConnectionGoesForIt) {
  StartRpc();
  constexpr uint32_t kFar = 0x0a000015;  // Only ever parsed.
  const BusyKeeper busy(kFar);
  RpcBinding* binding = busy.binding;
  std::unique_ptr<FrameClient> asker = PeerFrom(kFar, binding, standin::Window::kNarrowest);
  ASSERT_TRUE(asker->SendBytes(Named(*asker, kFar).Encode() + Named(*asker, kFar).Encode()));
  RpcCallContext* first = RpcThr::FetchNewCall();
  RpcCallContext* second = RpcThr::FetchNewCall();
  const std::string answer = Pattern(2 * kMiB);
  ASSERT_EQ(RpcThr::SendRawReply(first, Bytes(answer)), 0);
  Settle();

  const LowBoundOfAllReplies low(AllReplies::Get().held() + kMiB);
  EXPECT_EQ(RpcThr::SendRawReply(second, Bytes(answer)), ESTALE);
  Settle();
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1);
  EXPECT_EQ(AllReplies::Get().held(), 0);
}

// Two connections of a peer at `far`, with narrow windows, on one binding; each has had a small
// answer, and the asker has shown that it reads, for `earned` calls, and has read `large` answers
// of `largeBytes` before the other connects.
struct PeerOfTwo {
  std::unique_ptr<FrameClient> asker;
  std::unique_ptr<FrameClient> other;
  RpcBinding* binding = nullptr;
};

PeerOfTwo ConnectPeerOfTwo(uint32_t far, size_t earned, size_t large = 0,
                           size_t largeBytes = kTooMuchToBuffer) {
  PeerOfTwo peer;
  peer.asker = PeerFrom(far, nullptr, standin::Window::kNarrowest);
  EXPECT_TRUE(peer.asker->Send(Named(*peer.asker, far)));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  peer.binding = ctx->binding;
  const NumberMsg small = Number(7);
  EXPECT_EQ(RpcThr::SendReply(ctx, &small), 0);
  EXPECT_TRUE(peer.asker->Receive().has_value());
  EXPECT_TRUE(ShowsThatItReads(*peer.asker, earned));
  for (size_t i = 0; i < large; ++i) {
    EXPECT_TRUE(peer.asker->SendBytes(Requests(*peer.asker, 1)));
    EXPECT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(Pattern(largeBytes))), 0);
    EXPECT_TRUE(peer.asker->Receive().has_value());
  }
  peer.other = PeerFrom(far, peer.binding, standin::Window::kNarrowest);
  EXPECT_TRUE(peer.other->Send(Named(*peer.other, far)));
  EXPECT_EQ(RpcThr::SendReply(RpcThr::FetchNewCall(), &small), 0);
  Settle();
  return peer;
}

// A peer that reads a large reply steadily but slowly shows its pace by what the kernel takes of
// it, and is passed over for one that holds less but reads nothing: whether the reply is its own or
// one that it writes for a connection of its peer that has gone.
TEST(AllReplies, PastTheirBoundPassOverAPeerThatReadsALargeReplySlowly) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  const std::string large = Pattern(4 * kMiB);
  for (const bool itsOwn : {true, false}) {
    // Those of the case before have gone.
    ASSERT_TRUE(WaitUntil([] { return AllReplies::Get().held() == 0; }));
    standin::Socket* stream = nullptr;
    std::unique_ptr<FrameClient> slow;
    if (itsOwn) {
      std::unique_ptr<standin::Socket> connected =
          standin::Socket::Connect(Loopback(1), port, standin::Window::kNarrowest);
      stream = connected.get();
      slow = std::make_unique<FrameClient>(std::move(connected));
      ASSERT_TRUE(CallsTheHost(*slow));
      ASSERT_TRUE(slow->SendBytes(Requests(*slow, 1)));
      ASSERT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(large)), 0);
    } else {
      constexpr uint32_t kFar = 0x0a00000c;  // Only ever parsed.
      std::unique_ptr<FrameClient> asker = PeerFrom(kFar);
      ASSERT_TRUE(asker->Send(Named(*asker, kFar)));
      RpcCallContext* asked = RpcThr::FetchNewCall();
      RpcBinding* binding = asked->binding;
      slow = PeerFrom(kFar, binding, standin::Window::kNarrowest, &stream);
      asker->Reset();
      ASSERT_TRUE(
          WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));
      ASSERT_EQ(RpcThr::SendRawReply(asked, Bytes(large)), 0);
    }
    Settle();
    clock.Advance(std::chrono::seconds(1));
    std::string read;
    ASSERT_TRUE(stream->Read(&read, 2 * kMiB));
    const auto nonReader = NonReaderWithReply(port, kMiB);

    const LowBoundOfAllReplies low(AllReplies::Get().held() + 256 * kKiB);
    const auto third = NonReaderWithReply(port, kMiB / 2);
    EXPECT_TRUE(WasClosed(*nonReader)) << itsOwn;
    // The slow reader's reply still comes.
    EXPECT_TRUE(stream->Read(&read, kMiB)) << itsOwn;
  }
}

// The replies of a connection that gives way go with it also where they wait for another
// connection of its peer, whose own replies, and place, stay: with the one that it writes for the
// first, which counts as its own.
TEST(AllReplies, PastTheirBoundDropTheRepliesOfTheOneThatGivesWayOnAllConnectionsOfItsPeer) {
  HeldClock clock;
  StartRpc();
  constexpr uint32_t kFar = 0x0a000007;  // Only ever parsed.
  const std::string reply = Pattern(kTooMuchToBuffer);
  const LowBoundOfAllReplies low(4 * reply.size() + reply.size() / 2);
  std::unique_ptr<FrameClient> first = PeerFrom(kFar, nullptr, standin::Window::kNarrowest);
  ASSERT_TRUE(first->Send(Named(*first, kFar)));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  const NumberMsg small = Number(7);
  ASSERT_EQ(RpcThr::SendReply(ctx, &small), 0);
  ASSERT_TRUE(first->Receive().has_value());
  constexpr size_t kFirsts = 4;
  ASSERT_TRUE(ShowsThatItReads(*first, kFirsts));
  std::unique_ptr<FrameClient> second = PeerFrom(kFar, binding, standin::Window::kNarrowest);
  // Before a reply of the first fills its socket, which is then no longer read.
  ASSERT_TRUE(second->Send(Named(*second, kFar)));
  RpcCallContext* ofSecond = RpcThr::FetchNewCall();

  // Replies of the first: one on each connection, and two that wait for either. Once neither has
  // read for a while, the first holds the most.
  ASSERT_TRUE(first->SendBytes(Requests(*first, kFirsts)));
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kFirsts; }));
  EXPECT_EQ(AnswerWhatTheHostIsHanded(reply), kFirsts);
  ASSERT_EQ(CountConnections(binding, ConnectState::Connected), 2);
  clock.Advance(std::chrono::seconds(2));
  ASSERT_EQ(RpcThr::SendRawReply(ofSecond, Bytes(reply)), 0);
  Settle();

  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1);
  EXPECT_LE(AllReplies::Get().held(), 2 * reply.size() + 2 * kReplyHeadroom);
  EXPECT_TRUE(second->Receive().has_value());
}

// A reply that another connection of the peer writes counts as that one's, also while the
// connection that asked for it is open: once all replies pass their bound, the one that reads
// nothing gives way, and not the one that asked and reads its replies as they come.
TEST(AllReplies, WrittenOnAnotherConnectionOfThePeerCountAsTheWritersOwn) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(kTooMuchToBuffer);
  constexpr size_t kAsked = 2;  // One on each connection.
  auto [asker, other, binding] = ConnectPeerOfTwo(0x0a00000e, kAsked);
  ASSERT_TRUE(asker->SendBytes(Requests(*asker, kAsked)));
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kAsked; }));
  EXPECT_EQ(AnswerWhatTheHostIsHanded(reply), kAsked);
  ASSERT_TRUE(asker->Receive().has_value());
  Settle();

  // The reply that waits on the other, and a little more.
  const LowBoundOfAllReplies low(reply.size() + kMiB);
  EXPECT_TRUE(PromptPeerKeepsItsConnection(port, 2 * kMiB));
  EXPECT_TRUE(CallsTheHost(*asker));
  // After its own answer, the other ends within the asker's.
  ASSERT_TRUE(other->Receive().has_value());
  EXPECT_TRUE(WasClosed(*other));
}

// Once another connection of the peer has written a reply of the asker's, the asker still counts
// its other replies that wait: it stands in the line of all replies for them, and gives way before
// a peer that has waited less.
TEST(AllReplies, WrittenOnAnotherConnectionLeaveTheAskersOtherRepliesCounted) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(kTooMuchToBuffer);
  constexpr size_t kAsked = 2;  // One on each connection.
  auto [asker, other, binding] = ConnectPeerOfTwo(0x0a00000f, kAsked);
  ASSERT_TRUE(asker->SendBytes(Requests(*asker, kAsked)));
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kAsked; }));
  EXPECT_EQ(AnswerWhatTheHostIsHanded(reply), kAsked);
  // The other's own answer, then the asker's that it wrote.
  ASSERT_TRUE(other->Receive().has_value());
  ASSERT_TRUE(other->Receive().has_value());
  Settle();

  // The asker's reply that waits, and a little more.
  const LowBoundOfAllReplies low(reply.size() + kMiB);
  EXPECT_TRUE(PromptPeerKeepsItsConnection(port, 2 * kMiB));
  EXPECT_TRUE(WasClosed(*asker));
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1);
}

// A reply of the asker that another connection of the peer writes is no longer the asker's to
// hold: the asker is handed its next request as soon as the other takes the reply up, while the
// other still writes it. And once the other has written a reply that it carried, its own request
// that waited for it goes.
TEST(HostsCalls, OfConnectionsThatHandRepliesOverGoOnceTheyHoldLess) {
  StartRpc();
  // Three calls and their frames, and no more, within what the asker earns.
  const std::string reply = Pattern(kTooMuchToBuffer - kKiB);
  constexpr size_t kAsked = 3;  // One on each connection, and one that waits for either.
  // The asker has earned its calls with answers as large.
  auto [asker, other, binding] = ConnectPeerOfTwo(0x0a000017, 1, kAsked, reply.size());
  // Read before any reply of the asker waits for room: the last waits for those before it.
  ASSERT_TRUE(asker->SendBytes(Requests(*asker, kAsked + 1)));
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kAsked; }));
  // Read before the other writes for the asker, and kept from the host until then.
  const auto handsHold = [](size_t bytes) {
    RpcThr::RunOnRpcThread([=] { HandedRequests::Of(Budget::kPeers).SetBoundForTest(bytes); });
  };
  handsHold(0);
  const uint64_t before = Received();
  ASSERT_TRUE(other->SendBytes(Requests(*other, 1)));
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + 1; }));
  EXPECT_EQ(AnswerWhatTheHostIsHanded(reply), kAsked);
  RpcThr::RunOnRpcThread([] { HandedRequests::Of(Budget::kPeers).RestoreBoundForTest(); });
  Settle();
  // The asker's replies that it writes and that wait leave no room for another in its bound, and
  // the other's request waits behind the asker's reply that it writes.
  ASSERT_EQ(RpcThr::RequestsWaiting(), 0);

  // The other reads its own small answer, and the asker's reply that it carried; then it takes up
  // the one that waited.
  ASSERT_TRUE(other->Receive().has_value());
  ASSERT_TRUE(other->Receive().has_value());
  EXPECT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == 2; }));
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), 2);
}

// A stranger at `far` whose other connection has reset, with all that strangers' replies may hold
// in one answer, which the returned connection carries and does not read: until it reads or goes,
// the strangers' share is past its bound.
std::unique_ptr<FrameClient> PressTheStrangersShare(uint32_t far) {
  std::unique_ptr<FrameClient> keeper = PeerFrom(far, nullptr, standin::Window::kNarrowest);
  EXPECT_TRUE(keeper->Send(Named(*keeper, far)));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  const NumberMsg small = Number(7);
  EXPECT_EQ(RpcThr::SendReply(ctx, &small), 0);
  EXPECT_TRUE(keeper->Receive().has_value());
  std::unique_ptr<FrameClient> asker = PeerFrom(far);
  EXPECT_TRUE(asker->Send(Named(*asker, far)));
  RpcCallContext* asked = RpcThr::FetchNewCall();
  EXPECT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 2; }));
  asker->Reset();
  EXPECT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));
  EXPECT_EQ(RpcThr::SendRawReply(asked, Bytes(Pattern(ReplyShare::kStrangersBound))), 0);
  Settle();
  EXPECT_FALSE(ReplyShare::TakesAllStrays());
  return keeper;
}

// A peer with two connections on one binding, neither read, and replies of one of them, each more
// than a socket takes, on both and waiting for either. That one resets: the replies that wait are
// those of a connection that has gone, so they may still leave on the other while their share's
// replies are within its bound, and are dropped while they are past it. Kept, they would hold
// what no connection can give way for, and a prompt peer's next reply would close it.
TEST(AllReplies, OfAConnectionThatResetsAreKeptWithinTheirSharesBoundAndDroppedPastIt) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(kTooMuchToBuffer);
  // Enough to pass the peers' share's bound, and within what all may hold.
  constexpr size_t kPastTheShare = ReplyShare::kPeersBound / kTooMuchToBuffer + 1;
  const LowBoundOfAllReplies low(kPastTheShare * kTooMuchToBuffer + kMiB);
  const struct {
    uint32_t far;  // Only ever parsed.
    size_t asked;
    bool kept;
    // While another share, the strangers', is past its bound.
    bool strangersPressed;
  } cases[] = {{0x0a000008, 3, true, false},
               {0x0a000009, kPastTheShare, false, false},
               {0x0a000011, 3, true, true}};
  for (const auto& c : cases) {
    std::unique_ptr<FrameClient> pressing;
    if (c.strangersPressed) pressing = PressTheStrangersShare(0x0a000012);
    auto [asker, other, binding] = ConnectPeerOfTwo(c.far, c.asked);
    ASSERT_TRUE(asker->SendBytes(Requests(*asker, c.asked)));
    ASSERT_TRUE(WaitUntil([&] { return RpcThr::RequestsWaiting() == c.asked; }));
    EXPECT_EQ(AnswerWhatTheHostIsHanded(reply), c.asked);
    ASSERT_EQ(CountConnections(binding, ConnectState::Connected), 2);
    asker->Reset();
    ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));
    Settle();

    // Beside the reply under way on the other connection, those that wait are kept or dropped.
    if (c.kept) {
      EXPECT_GE(AllReplies::Get().held(), c.asked * reply.size()) << c.asked;
    } else {
      EXPECT_LE(AllReplies::Get().held(), reply.size() + kReplyHeadroom) << c.asked;
    }
    EXPECT_TRUE(PromptPeerKeepsItsConnection(port, 2 * kMiB)) << c.asked;

    // The other reads at last: its own reply, and each of the asker's that was under way on it or
    // kept.
    const size_t expected = c.kept ? 1 + c.asked : 2;
    for (size_t i = 0; i < expected; ++i) EXPECT_TRUE(other->Receive().has_value()) << c.asked;
    // And owes nothing more, so that it closes once the peer ends its stream.
    other->EndStream();
    EXPECT_TRUE(other->WaitForClose()) << c.asked;
    if (pressing) pressing->Reset();
  }
}

// A reply that another connection of the peer writes once the connection that asked for it has
// reset, whether that one was writing it already or the host answered later, counts as the
// writer's: once all replies pass their bound, the writer gives way for it and takes it along, and
// a prompt peer, the only other one with a reply waiting, keeps its connection.
TEST(AllReplies, OfAConnectionThatHasResetCountAsTheirWritersOwn) {
  const uint16_t port = StartRpc();
  const std::string reply = Pattern(kTooMuchToBuffer);
  const struct {
    uint32_t far;  // Only ever parsed.
    bool answeredFirst;
    // One under way on each connection, or the one answered after the reset.
    size_t asked;
  } cases[] = {{0x0a00000a, true, 2}, {0x0a00000b, false, 1}};
  for (const auto& c : cases) {
    // The asker's replies, and a little more.
    const LowBoundOfAllReplies low(c.asked * reply.size() + kMiB);
    auto [asker, other, binding] = ConnectPeerOfTwo(c.far, c.asked);
    ASSERT_TRUE(asker->SendBytes(Requests(*asker, c.asked)));
    ASSERT_TRUE(WaitUntil([&] { return RpcThr::RequestsWaiting() == c.asked; }));
    std::vector<RpcCallContext*> inHand;
    if (c.answeredFirst) {
      EXPECT_EQ(AnswerWhatTheHostIsHanded(reply), c.asked);
    } else {
      for (size_t i = 0; i < c.asked; ++i) inHand.push_back(RpcThr::FetchNewCall());
    }
    asker->Reset();
    ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));
    for (RpcCallContext* late : inHand) ASSERT_EQ(RpcThr::SendRawReply(late, Bytes(reply)), 0);
    Settle();
    // A third, which then writes what waits, so that the binding stays when the writer gives way.
    const auto third = PeerFrom(c.far, binding, standin::Window::kNarrowest);
    Settle();

    EXPECT_TRUE(PromptPeerKeepsItsConnection(port, 2 * kMiB)) << c.answeredFirst;
    // The writer gave way, and not the third: after its own answer, it ends within the asker's.
    EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1) << c.answeredFirst;
    ASSERT_TRUE(other->Receive().has_value()) << c.answeredFirst;
    EXPECT_TRUE(WasClosed(*other)) << c.answeredFirst;
  }
}

// The host's answers that reach the RPC thread together are each weighed against the bound as it
// is queued, so none is queued while those before it are past the bound.
TEST(AllReplies, AreKeptWithinTheirBoundAsEachAnswerOfTheHostIsQueued) {
  const uint16_t port = StartRpc();
  constexpr size_t kBound = 4 * kMiB;
  const LowBoundOfAllReplies low(kBound);
  const std::string reply = Pattern(kMiB);
  FrameClient peer(port, Loopback(1), standin::Window::kNarrowest);
  constexpr size_t kInHand = 2 * kBound / kMiB;
  const std::vector<RpcCallContext*> inHand = CallsInHand(peer, kInHand);

  // The host answers while the RPC thread is busy: those that would take all replies past their
  // bound with those before them wait for it to judge them, and are not copied for a connection
  // that has gone for them.
  StalledTurn turn;
  turn.Hold();
  size_t copied = 0;
  std::thread host([&] {
    for (RpcCallContext* ctx : inHand) {
      const int err = RpcThr::SendRawReply(ctx, Bytes(reply));
      EXPECT_TRUE(err == 0 || err == ESTALE) << err;
      copied += err == 0;
    }
  });
  ASSERT_TRUE(WaitUntil([] { return RepliesInTransit::Get().held() >= kBound; }));
  turn.Release();
  host.join();
  Settle();
  EXPECT_LE(copied, kBound / kMiB + 1);
  EXPECT_LE(AllReplies::Get().mostHeld(), kBound + reply.size() + AllReplies::kFrameHeadroom);
  EXPECT_TRUE(WasClosed(peer));
}

}  // namespace
}  // namespace vesk::test
