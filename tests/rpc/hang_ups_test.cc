// Connections whose peers leave, in the middle of anything: what they free, and when. A socket that
// can no longer be written gives up at once the requests that wait for the host, and closes once it
// has read what the kernel still holds; one whose peer has only ended its stream is still answered.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <tuple>

#include "fs/rpc/accept_quota.h"
#include "fs/rpc/connection.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/reply_window.h"
#include "fs/rpc/stats.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

using Budget = ReadBudget;

bool HoldsNothing(Budget::Share share) {
  const Budget::Limits held = Budget::Get().held(share);
  return held.requests == 0 && held.bytes == 0;
}

bool AllRepliesGone() {
  return ReplyShare::Of(Budget::kPeers).held() == 0 &&
         ReplyShare::Of(Budget::kStrangers).held() == 0;
}

// Connections that others opened to our port, the wake-up connection's among them.
int OpenPlaces() { return AcceptQuota::Get().taken(); }
// Those before a test's peers come: the wake-up connection's, once it has been accepted.
int PlacesBefore() {
  EXPECT_TRUE(WaitUntil([] { return OpenPlaces() > 0; }));
  return OpenPlaces();
}

std::string Requests(FrameClient& peer, int program, size_t count) {
  std::string stream;
  for (size_t i = 0; i < count; ++i) stream += peer.Request(program, 1).Encode();
  return stream;
}

// Until the RPC thread takes no more of what has arrived.
[[nodiscard]] bool WaitUntilReadingRests() {
  return WaitUntil([] {
    const uint64_t before = Received();
    Settle();
    return Received() == before;
  });
}

// Starts a call of `binding` to echo `request`, whose reply, with any raw data, `call` has once the
// call ends.
std::future<int> StartCallWithData(RpcBinding* binding, const NumberMsg& request, NumberMsg* reply,
                                   RpcWorkArea* call) {
  return std::async(std::launch::async, [=, &request] {
    return Await([&](CallbackFunc* done, void* arg, RpcWorkArea*) {
      binding->SendRequest(kTestProgram, kEcho, &request, {}, 10, reply, nullptr, done, arg, call);
    });
  });
}

// The work area that has the reply reads its `bytes` of data, which uses up the context.
int TakeData(RpcBinding* binding, RpcWorkArea* call, size_t bytes) {
  std::string room(bytes, '-');
  const std::vector<iovec> pieces = Cut(room, 2);
  return Await([&](CallbackFunc* done, void* arg, RpcWorkArea*) {
    binding->GetData(call->context, pieces, done, arg, call);
  });
}

// Strangers that each send fewer requests than their own bound, but more than their share together.
// Their frames arrive in one turn, so that each is read in its turns until the share is full, and
// then every reader waits for room with a frame in hand, while the requests wait for the host's
// slots. Once they reset, nothing of theirs is worth answering: each connection lets its waiting
// requests go, reads to the end of what it has and closes, although the share was full and the
// host still has the requests that it was handed. The clock is held, so that none closes only
// because its drain has lasted too long.
TEST(HungUpPeers, LeaveAtOnceWhateverTheirShareHolds) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  auto& keeper = *new Keeper;
  const int before = PlacesBefore();
  const size_t each = Budget::kStrangerConnection.requests - 2;
  const size_t crowd = 2 * Budget::kStrangersShare.requests / each;
  std::vector<std::unique_ptr<FrameClient>> strangers;
  for (size_t i = 0; i < crowd; ++i) strangers.push_back(std::make_unique<FrameClient>(port));
  ASSERT_TRUE(WaitUntil([&] { return OpenPlaces() == before + static_cast<int>(crowd); }));
  Settle();
  StalledTurn turn;
  turn.Hold();
  for (const auto& stranger : strangers) {
    ASSERT_TRUE(stranger->SendBytes(Requests(*stranger, kTestProgram, each)));
  }
  turn.Release();
  ASSERT_TRUE(WaitUntilReadingRests());
  ASSERT_GE(Budget::Get().held(Budget::kStrangers).requests, Budget::kStrangersShare.requests);

  for (const auto& stranger : strangers) stranger->Reset();
  EXPECT_TRUE(WaitUntil([&] { return OpenPlaces() == before; }));
  // Only what the host has been handed is left, until it answers.
  EXPECT_EQ(Budget::Get().held(Budget::kStrangers).requests, keeper.Count());
  keeper.RefuseAll();
  EXPECT_TRUE(WaitUntil([] { return HoldsNothing(Budget::kStrangers) && AllRepliesGone(); }));

  FrameClient fresh(port);
  EXPECT_TRUE(CallsTheHost(fresh));
  fresh.Reset();
}

// A request as a peer at `kFar` sends it, so that all its connections share one binding.
constexpr uint32_t kFar = 0x0a000007;  // Only ever parsed.
Frame Named(FrameClient& peer, int program, std::string data = "") {
  return FromPeerAt(kFar, peer.Request(program, 1, "", std::move(data)));
}

// The host keeps a request whose raw data it has not read, and another waits behind that data; the
// peer resets the connection while it has another. The connection closes without waiting for the
// host, whose read of the data then fails, and whose answer ends: it leaves on the peer's other
// connection, which is served as before.
TEST(HungUpPeers, LeaveWhileTheHostKeepsARequestWhoseDataIsUnread) {
  // The connection's second for the data to be taken never runs out.
  HeldClock clock;
  StartRpc();
  auto& keeper = *new Keeper;
  std::unique_ptr<FrameClient> leaving = PeerFrom(kFar);
  // Its calls are numbered apart from those of the other connection.
  for (int i = 0; i < 10; ++i) (void)leaving->Request(kTestProgram, 1);
  const std::string data = Pattern(16 * kKiB);
  const Frame keep = Named(*leaving, kTestProgram, data);
  ASSERT_TRUE(leaving->SendBytes(keep.Encode() + Named(*leaving, kTestProgram, data).Encode()));
  ASSERT_TRUE(WaitUntil([&] { return keeper.Count() == 1; }));
  RpcCallContext* kept = nullptr;
  RpcThr::RunOnRpcThread([&] { kept = keeper.kept.front(); });
  RpcBinding* binding = kept->binding;
  std::unique_ptr<FrameClient> staying = PeerFrom(kFar);
  const Frame call = Named(*staying, kServedProgram);
  ASSERT_TRUE(staying->Send(call));
  RpcCallContext* asked = RpcThr::FetchNewCall();
  ASSERT_EQ(asked->binding, binding);

  leaving->Reset();
  ASSERT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 1; }));
  std::string room(data.size(), '-');
  const std::vector<iovec> pieces = Cut(room, 2);
  EXPECT_NE(Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
              binding->GetData(kept, pieces, done, arg, wa);
            }),
            0);
  const NumberMsg reply = Number(7);
  EXPECT_EQ(Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
              binding->SendReply(kept, &reply, {}, done, arg, wa);
            }),
            0);
  RpcThr::RunOnRpcThread([&] { keeper.kept.clear(); });
  EXPECT_TRUE(IsAnsweredAlready(*staying, keep));

  ASSERT_EQ(RpcThr::SendReply(asked, &reply), 0);
  EXPECT_TRUE(IsAnsweredAlready(*staying, call));
  staying->Reset();
  EXPECT_TRUE(WaitUntil([] { return HoldsNothing(Budget::kStrangers) && AllRepliesGone(); }));
}

// A call of the process has its reply, whose raw data its caller has yet to take, when the server
// resets: the connection waits for the caller, but for a second at most, and then the caller's read
// fails.
TEST(HungUpPeers, WaitASecondAtMostForTheDataOfAReplyToBeTaken) {
  HeldClock clock;
  StartRpc();
  TestServer server;
  RpcBinding* binding = server.Bind();
  server.On(kPatternData).Once().BreakReply(Break::kReset, standin::kAfterLastByte);
  const NumberMsg request = Number(64 * kKiB);
  NumberMsg reply;
  RpcWorkArea call;
  ASSERT_EQ(Await([&](CallbackFunc* done, void* arg, RpcWorkArea*) {
              binding->SendRequest(kTestProgram, kPatternData, &request, {}, 10, &reply, nullptr,
                                   done, arg, &call);
            }),
            0);
  ASSERT_GT(call.moreToRead, 0U);
  // The second runs from when the transport hears of the reset, which the kernel has by then.
  int ours = -1;
  ASSERT_TRUE(AnyConnection([&](const auto& row) {
    ours = row.sock();
    return row.state() == static_cast<int32_t>(ConnectState::Connected);
  }));
  ASSERT_TRUE(WaitUntil([&] {
    tcp_info info = {};
    socklen_t length = sizeof info;
    return getsockopt(ours, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
  }));
  Settle();
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1);

  clock.Advance(std::chrono::seconds(AcceptQuota::kDrainSeconds));
  Settle();
  EXPECT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 0; }));
  EXPECT_NE(TakeData(binding, &call, 64 * kKiB), 0);
  EXPECT_EQ(Call(binding), 0);
}

// Requests that a peer sends on a connection that can no longer be written are skipped as they are
// read, however long: each holds no more than its header.
TEST(HungUpPeers, HoldNoMoreThanTheHeaderOfEachRequestThatIsStillRead) {
  const uint16_t port = StartRpc();
  const int before = PlacesBefore();
  FrameClient peer(port);
  ASSERT_TRUE(CallsTheHost(peer));
  const size_t held = Budget::Get().mostHeld(Budget::kPeers);
  // The request and the reset reach the kernel before the transport reads either.
  StalledTurn turn;
  turn.Hold();
  ASSERT_TRUE(peer.Send(peer.Request(kServedProgram, 1, Pattern(32 * kKiB))));
  peer.Reset();
  turn.Release();
  EXPECT_TRUE(WaitUntil([&] { return OpenPlaces() == before; }));
  EXPECT_LT(Budget::Get().mostHeld(Budget::kPeers), held + Budget::kSmallFrame);
  EXPECT_EQ(RpcThr::RequestsWaiting(), 0);
}

// Requests that the host's threads have yet to fetch go unseen once their connection can no longer
// be written, so that no thread works on what nobody can be told; those of others stay.
TEST(HungUpPeers, LeaveTheHostsThreadsNoneOfTheirRequestsToFetch) {
  const uint16_t port = StartRpc();
  FrameClient leaving(port), staying(port);
  constexpr size_t kAsked = 4;
  for (FrameClient* peer : {&leaving, &staying}) ASSERT_TRUE(ShowsThatItReads(*peer, kAsked));
  for (FrameClient* peer : {&leaving, &staying}) {
    ASSERT_TRUE(peer->SendBytes(Requests(*peer, kServedProgram, kAsked)));
  }
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == 2 * kAsked; }));
  leaving.Reset();
  EXPECT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == kAsked; }));
  EXPECT_EQ(AnswerWhatTheHostIsHanded("answer"), kAsked);
  for (size_t i = 0; i < kAsked; ++i) EXPECT_TRUE(staying.Receive().has_value()) << i;
}

// A server that we called sends us more requests than the connection holds, which the host has yet
// to be handed, then its reply, then resets. The requests go unseen, so the connection reads again
// what its kernel holds: the reply is delivered, and our call is not made twice.
TEST(HungUpPeers, DeliverAReplyThatCameBehindRequestsThatStoppedTheReads) {
  StartRpc();
  TestServer server;
  RpcBinding* binding = server.Bind();
  // As many as stop the reads, all read before the reply is sent, so that the reply has reached
  // the kernel when the reset comes.
  const size_t callBacks = Budget::kPeerConnection.requests;
  const uint64_t before = Received();
  server.On(kEcho)
      .Once()
      .Before([&](const standin::Call& call) {
        for (size_t i = 0; i < callBacks; ++i) {
          EXPECT_TRUE(server.CallBack(call.connection, kServedProgram, 1));
        }
        EXPECT_TRUE(WaitUntil([&] { return Received() == before + callBacks; }));
      })
      .BreakReply(Break::kReset, standin::kAfterLastByte);
  std::future<int> call = StartCall(binding, kEcho);
  ASSERT_TRUE(WaitUntil([&] { return !IsPending(call); }));
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(server.Calls(kEcho).size(), 1U);
  // Only those that the host was handed are left, until it ends them.
  EXPECT_LT(RpcThr::RequestsWaiting(), callBacks);
  RefuseWaitingRequests();
  EXPECT_TRUE(WaitUntil([] { return HoldsNothing(Budget::kPeers) && AllRepliesGone(); }));
}

// A peer that ends its stream may still read: the requests that it sent before are answered, and
// its connection closes once the last answer has been written.
TEST(HalfClosingPeers, AreAnsweredAndThenLetGo) {
  const uint16_t port = StartRpc();
  const int before = PlacesBefore();
  FrameClient peer(port);
  constexpr size_t kCalls = 3;
  std::vector<Frame> calls;
  std::string stream;
  for (size_t i = 0; i < kCalls; ++i) {
    calls.push_back(peer.Request(kServedProgram, 1));
    stream += calls.back().Encode();
  }
  ASSERT_TRUE(peer.SendBytes(stream));
  peer.EndStream();
  ASSERT_TRUE(WaitUntil([&] { return RpcThr::RequestsWaiting() == kCalls; }));
  Settle();
  const NumberMsg reply = Number(7);
  for (size_t i = 0; i < kCalls; ++i)
    ASSERT_EQ(RpcThr::SendReply(RpcThr::FetchNewCall(), &reply), 0);
  for (const Frame& call : calls) EXPECT_TRUE(IsAnsweredAlready(peer, call));
  EXPECT_TRUE(peer.WaitForClose());
  EXPECT_TRUE(WaitUntil([&] { return OpenPlaces() == before; }));
}

// A peer that has ended its stream can no longer answer: while a request of it keeps its connection
// open, our calls to it go out on its other connection, and are answered.
TEST(HalfClosingPeers, AreSentNoCallsOfOurs) {
  StartRpc();
  TestServer server;
  RpcBinding* binding = server.Bind();
  ASSERT_EQ(Call(binding), 0);
  const std::unique_ptr<FrameClient> ending = PeerFrom(server.address(), binding);
  const Frame kept = ending->Request(kServedProgram, 1);
  ASSERT_TRUE(ending->Send(kept));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  ending->EndStream();
  ASSERT_TRUE(WaitUntil([&] {
    bool ended = false;
    RpcThr::RunOnRpcThread([&] {
      for (const auto& conn : binding->channel().connections()) ended |= conn->PeerEnded();
    });
    return ended;
  }));

  // The connections take turns, so one of these would go to the one that has ended.
  constexpr int kCalls = 3;
  const NumberMsg reply = Number(7);
  for (int i = 0; i < kCalls && ctx != nullptr; ++i) {
    std::future<int> call = StartCall(binding, kEcho);
    EXPECT_TRUE(WaitUntil([&] { return !IsPending(call); })) << i;
    // The connection that ended closes once the host has answered, and a call on it ends too.
    if (IsPending(call)) (void)RpcThr::SendReply(std::exchange(ctx, nullptr), &reply);
    EXPECT_EQ(call.get(), 0) << i;
  }
  EXPECT_EQ(server.Calls(kEcho).size(), kCalls + 1U);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(RpcThr::SendReply(ctx, &reply), 0);
  EXPECT_TRUE(IsAnsweredAlready(*ending, kept));
  EXPECT_TRUE(ending->WaitForClose());
}

// ---- The end of a server's stream, while our connection to it is not read.

// A server of the process's calls, played by the test on the connection that the process opens to
// it. Its small window keeps a large answer of ours waiting for room.
struct PlayedServer {
  PlayedServer() : listener(standin::Socket::Bind(Loopback(2), 0)) {
    listener->SetReceiveBuffer(16 * kKiB);
    listener->Listen();
  }
  RpcBinding* Bind() const { return test::Bind({Loopback(2)}, listener->port()); }
  std::unique_ptr<FrameClient> Accept() const {
    return std::make_unique<FrameClient>(listener->Accept());
  }

  std::unique_ptr<standin::Socket> listener;
};

// What keeps the process from reading the connection: nothing, though the host keeps a request
// of the server's, so that the connection owes it an answer; the requests that the host keeps, up
// to the connection's bound; or an answer of the host that the server does not read.
enum class Stop { kNothing, kHeldRequests, kAnswerWaitingForRoom };

// Stops the reads of the connection on which `server` calls the host, as `stop` says.
void StopReads(FrameClient& server, Stop stop) {
  const uint64_t before = Received();
  if (stop == Stop::kHeldRequests) {
    ASSERT_TRUE(
        server.SendBytes(Requests(server, kServedProgram, Budget::kPeerConnection.requests)));
  } else {
    ASSERT_TRUE(server.Send(server.Request(kServedProgram, 1)));
    ASSERT_TRUE(WaitUntil([&] { return Received() > before; }));
  }
  if (stop == Stop::kAnswerWaitingForRoom) {
    ASSERT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes(Pattern(kTooMuchToBuffer))), 0);
  }
  if (stop != Stop::kNothing) {
    ASSERT_TRUE(WaitUntil(AnyIsNoLongerRead));
  }
  Settle();
  ASSERT_EQ(AnyIsNoLongerRead(), stop != Stop::kNothing);
}

// Lets go of what the host was handed, so that nothing of it is left for the next test.
// How much of its answer to the call the server sends before the end.
enum class Answer { kNone, kHalf, kWhole };

// What stops the reads; whether the server resets, or else ends its stream and may still read; and
// how much it has answered.
using EndCase = std::tuple<Stop, bool, Answer>;

// A server answers a call of the process and then ends its stream or resets, while the process
// may not be reading the connection. What the kernel holds then is all that will ever come, so the
// reply is delivered; without one, or with part of one, the call fails, since no more can come.
// Neither waits for any clock: not for the call's time-out, nor for the drain's second.
class EndOfAServer : public testing::TestWithParam<EndCase> {};

TEST_P(EndOfAServer, DeliversTheReplyBeforeItOrFailsTheCallAtOnce) {
  const auto [stop, reset, answer] = GetParam();
  HeldClock clock;
  StartRpc();
  const PlayedServer played;
  RpcBinding* binding = played.Bind();
  std::future<int> call = StartCall(binding, kEcho, 42);
  const std::unique_ptr<FrameClient> server = played.Accept();
  const std::optional<Frame> asked = server->Receive();
  ASSERT_TRUE(asked);
  StopReads(*server, stop);

  const std::string reply = server->ReplyTo(*asked, Number(42).SerializeAsString()).Encode();
  if (answer != Answer::kNone) {
    ASSERT_TRUE(
        server->SendBytes(answer == Answer::kWhole ? reply : reply.substr(0, reply.size() / 2)));
  }
  if (reset) {
    server->Reset();
  } else {
    server->EndStream();
  }
  ASSERT_TRUE(WaitUntil([&] { return !IsPending(call); }));
  if (answer == Answer::kWhole) {
    EXPECT_EQ(call.get(), 0);
  } else {
    EXPECT_NE(call.get(), 0);
  }
  server->Reset();
  EXPECT_TRUE(WaitUntil([&] {
    RefuseWaitingRequests();
    return CountConnections(binding, ConnectState::Connected) == 0;
  }));
}

std::string NameOf(const testing::TestParamInfo<EndCase>& info) {
  const char* stops[] = {"Read", "HeldRequests", "AnswerWaits"};
  const char* answers[] = {"NoReply", "HalfAReply", ""};
  return std::string(stops[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) ? "Reset" : "HalfClose") +
         answers[static_cast<int>(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(EachStopAndEnd, EndOfAServer,
                         testing::Combine(testing::Values(Stop::kNothing, Stop::kHeldRequests,
                                                          Stop::kAnswerWaitingForRoom),
                                          testing::Bool(),
                                          testing::Values(Answer::kNone, Answer::kHalf,
                                                          Answer::kWhole)),
                         NameOf);

// A call of ours that is still being written when the server ends its stream fails as soon as it
// has been written, since no reply can come, and does not wait for its time-out: whether the end
// has been read by then, or waits behind reads that the server's requests stopped.
TEST(EndOfAServer, FailsACallThatIsWrittenAfterTheEndAtOnce) {
  HeldClock clock;
  StartRpc();
  for (const Stop stop : {Stop::kNothing, Stop::kHeldRequests}) {
    const PlayedServer played;
    RpcBinding* binding = played.Bind();
    const std::string data = Pattern(kTooMuchToBuffer);
    std::future<int> call = StartCall(binding, kEcho, 42, data);
    std::unique_ptr<standin::Socket> socket = played.listener->Accept();
    standin::Socket& stream = *socket;
    FrameClient server(std::move(socket));
    std::string read;
    ASSERT_TRUE(stream.Read(&read, kKiB));
    if (stop == Stop::kHeldRequests) StopReads(server, stop);
    server.EndStream();
    // Once the transport has heard of the end, if its reads go on.
    Settle();
    Settle();
    ASSERT_TRUE(stream.Read(&read, data.size() - kKiB));
    EXPECT_TRUE(WaitUntil([&] { return !IsPending(call); })) << static_cast<int>(stop);
    EXPECT_NE(call.get(), 0);
    server.Reset();
    EXPECT_TRUE(WaitUntil([&] {
      RefuseWaitingRequests();
      return CountConnections(binding, ConnectState::Connected) == 0;
    }));
  }
}

// A server that sends many more requests than the connection's bound, answers the call and ends its
// stream: the requests before the stop are the host's, and their answers are written, since the
// server may still read; those past it are skipped as they are read on to the reply, and none of
// them reaches the host. Once the connection owes nothing, it closes.
TEST(EndOfAServerThatCalls, AnswersTheRequestsBeforeTheStopAndSkipsThoseAfterIt) {
  HeldClock clock;
  StartRpc();
  const PlayedServer played;
  std::future<int> call = StartCall(played.Bind(), kEcho, 42);
  const std::unique_ptr<FrameClient> server = played.Accept();
  const std::optional<Frame> asked = server->Receive();
  ASSERT_TRUE(asked);
  const uint64_t before = Received();
  StopReads(*server, Stop::kHeldRequests);
  const size_t held = Budget::kPeerConnection.requests;
  const size_t past = 4 * held;
  ASSERT_TRUE(server->SendBytes(Requests(*server, kServedProgram, past) +
                                server->ReplyTo(*asked, Number(42).SerializeAsString()).Encode()));
  server->EndStream();
  ASSERT_TRUE(WaitUntil([&] { return !IsPending(call); }));
  EXPECT_EQ(call.get(), 0);
  EXPECT_EQ(Received(), before + held);

  const NumberMsg reply = Number(7);
  for (size_t i = 0; i < held; ++i) ASSERT_EQ(RpcThr::SendReply(RpcThr::FetchNewCall(), &reply), 0);
  for (size_t i = 0; i < held; ++i) {
    const std::optional<Frame> answer = server->Receive();
    ASSERT_TRUE(answer && answer->rejection() == 0) << i;
    EXPECT_LE(answer->header.callid(), held);
  }
  EXPECT_TRUE(server->WaitForClose());
  EXPECT_EQ(Received(), before + held);
}

// A full share of memory stops a reader too: a peer's connection to our port, on which a call of
// the process went out, holds a request that the host keeps, while its share has no room for
// another frame. The peer answers the call and ends its stream, and the reply is delivered.
TEST(EndOfAServerThatCalls, DeliversAReplyThatWaitsForRoomInAFullShare) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  RpcThr::RunOnRpcThread([] { Budget::Get().LowerBoundForTest(Budget::kStrangers, 1); });
  FrameClient stranger(port);
  const std::string begun = stranger.Request(kServedProgram, 1).Encode();
  ASSERT_TRUE(stranger.SendBytes(begun.substr(0, begun.size() / 2)));
  ASSERT_TRUE(WaitUntil([] { return !HoldsNothing(Budget::kStrangers); }));
  constexpr uint16_t kAdvertisedPort = 4321;  // Never dialled while the peer's connection is open.
  RpcBinding* binding = Bind({Loopback(2)}, kAdvertisedPort);
  const std::unique_ptr<FrameClient> peer = PeerFrom(Loopback(2), binding);
  std::future<int> call = StartCall(binding, kEcho, 42);
  const std::optional<Frame> asked = peer->Receive();
  ASSERT_TRUE(asked);
  const uint64_t before = Received();
  const Frame request = peer->Request(kServedProgram, 1);
  ASSERT_TRUE(peer->Send(request));
  ASSERT_TRUE(WaitUntil([&] { return Received() > before; }));
  ASSERT_TRUE(peer->Send(peer->ReplyTo(*asked, Number(42).SerializeAsString())));
  ASSERT_TRUE(IsPending(call));

  peer->EndStream();
  ASSERT_TRUE(WaitUntil([&] { return !IsPending(call); }));
  EXPECT_EQ(call.get(), 0);
  const NumberMsg reply = Number(7);
  ASSERT_EQ(RpcThr::SendReply(RpcThr::FetchNewCall(), &reply), 0);
  EXPECT_TRUE(IsAnsweredAlready(*peer, request));
  EXPECT_TRUE(peer->WaitForClose());
  stranger.Reset();
}

// A server resets after a reply with raw data, while the connection is not read since an answer of
// the host waits for room: the call has its reply, and the connection waits for the caller to take
// the data, but for the drain's second at most; then the caller's read fails.
TEST(EndOfAServerThatCalls, WaitsTheDrainsSecondAtMostForTheDataOfAReply) {
  HeldClock clock;
  StartRpc();
  const PlayedServer played;
  RpcBinding* binding = played.Bind();
  const NumberMsg request = Number(42);
  NumberMsg reply;
  RpcWorkArea call;
  std::future<int> sent = StartCallWithData(binding, request, &reply, &call);
  const std::unique_ptr<FrameClient> server = played.Accept();
  const std::optional<Frame> asked = server->Receive();
  ASSERT_TRUE(asked);
  StopReads(*server, Stop::kAnswerWaitingForRoom);
  Frame answer = server->ReplyTo(*asked, request.SerializeAsString());
  answer.data = Pattern(64 * kKiB);
  ASSERT_TRUE(server->Send(answer));
  server->Reset();
  ASSERT_TRUE(WaitUntil([&] { return !IsPending(sent); }));
  ASSERT_EQ(sent.get(), 0);
  ASSERT_EQ(call.moreToRead, answer.data.size());
  Settle();
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1);

  clock.Advance(std::chrono::seconds(AcceptQuota::kDrainSeconds));
  Settle();
  EXPECT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 0; }));
  EXPECT_NE(TakeData(binding, &call, answer.data.size()), 0);
}

// A peer that called the host, and on whose connection a call of the process went, resets after a
// reply with raw data while requests of it wait for room in the host's hands: the connection can no
// longer be written, so they go at once, though the connection waits for the caller to take the
// data.
TEST(EndOfAServerThatCalls, LetsGoAtOnceOfTheRequestsThatWaitWhileItWaitsForTheDataOfAReply) {
  HeldClock clock;
  StartRpc();
  constexpr uint16_t kAdvertisedPort = 4321;  // Never dialled while the peer's connection is open.
  RpcBinding* binding = Bind({Loopback(2)}, kAdvertisedPort);
  const std::unique_ptr<FrameClient> peer = PeerFrom(Loopback(2), binding);
  const NumberMsg request = Number(42);
  NumberMsg reply;
  RpcWorkArea call;
  std::future<int> sent = StartCallWithData(binding, request, &reply, &call);
  const std::optional<Frame> asked = peer->Receive();
  ASSERT_TRUE(asked);
  const auto handsHold = [](size_t bound) {
    RpcThr::RunOnRpcThread([=] { HandedRequests::Of(Budget::kPeers).SetBoundForTest(bound); });
  };
  handsHold(0);
  // The reply's frame, whose data waits for the caller, holds a little of its share besides.
  const auto requestsHeld = [] {
    return Budget::Get().held(Budget::kPeers).requests +
           Budget::Get().held(Budget::kStrangers).requests;
  };
  const uint64_t before = Received();
  constexpr size_t kWaiting = 4;
  ASSERT_TRUE(peer->SendBytes(Requests(*peer, kServedProgram, kWaiting)));
  ASSERT_TRUE(WaitUntil([&] { return Received() == before + kWaiting; }));
  Settle();
  ASSERT_EQ(RpcThr::RequestsWaiting(), 0);
  ASSERT_EQ(requestsHeld(), kWaiting);
  Frame answer = peer->ReplyTo(*asked, request.SerializeAsString());
  answer.data = Pattern(64 * kKiB);
  ASSERT_TRUE(peer->Send(answer));
  peer->Reset();
  ASSERT_TRUE(WaitUntil([&] { return !IsPending(sent); }));
  ASSERT_EQ(sent.get(), 0);
  ASSERT_EQ(call.moreToRead, answer.data.size());

  EXPECT_TRUE(WaitUntil([&] { return requestsHeld() == 0; }));
  EXPECT_EQ(CountConnections(binding, ConnectState::Connected), 1);
  RpcThr::RunOnRpcThread([] { HandedRequests::Of(Budget::kPeers).RestoreBoundForTest(); });
  Settle();
  EXPECT_EQ(RpcThr::RequestsWaiting(), 0);
  clock.Advance(std::chrono::seconds(AcceptQuota::kDrainSeconds));
  EXPECT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 0; }));
  EXPECT_NE(TakeData(binding, &call, answer.data.size()), 0);
}

// Two servers, whose connections are not read, answer and end in the same turn of the RPC thread,
// one with a half-close and one with a reset: each call has its reply.
TEST(EndOfAServerThatCalls, DeliversTheRepliesOfTwoThatEndAtOnce) {
  HeldClock clock;
  StartRpc();
  const PlayedServer played[2];
  std::future<int> calls[2];
  std::unique_ptr<FrameClient> servers[2];
  std::string replies[2];
  for (int i = 0; i < 2; ++i) {
    calls[i] = StartCall(played[i].Bind(), kEcho, 42);
    servers[i] = played[i].Accept();
    const std::optional<Frame> asked = servers[i]->Receive();
    ASSERT_TRUE(asked);
    StopReads(*servers[i], Stop::kHeldRequests);
    replies[i] = servers[i]->ReplyTo(*asked, Number(42).SerializeAsString()).Encode();
  }
  StalledTurn turn;
  turn.Hold();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(servers[i]->SendBytes(replies[i]));
  servers[0]->EndStream();
  servers[1]->Reset();
  turn.Release();
  for (std::future<int>& call : calls) {
    ASSERT_TRUE(WaitUntil([&] { return !IsPending(call); }));
    EXPECT_EQ(call.get(), 0);
  }
  servers[0]->Reset();
  EXPECT_TRUE(WaitUntil([&] {
    RefuseWaitingRequests();
    return CountConnections([](const auto& row) { return row.readnotifydisabled(); }) == 0;
  }));
}

// ---- Churn.

// What the host does with a request, as the peer's number asks.
enum Action { kAnswer, kAnswerLarge, kRefuse, kLetGo, kHold, kActions };
constexpr uint64_t kStop = ~uint64_t{0};

// Threads of the host that serve every request in one of those ways. A held request is answered
// once a few more have come, or once the test lets go of them all.
class ChurningHost {
 public:
  static constexpr int kThreads = 4;
  static constexpr size_t kHeldAtMost = 6;

  ChurningHost() {
    for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { Serve(); });
  }
  // Once each thread has been sent a request of kStop.
  ~ChurningHost() {
    for (std::thread& thread : threads_) thread.join();
  }

  size_t Held() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  // Answers those held, and from now on every request at once.
  void LetGoOfHeld() {
    holding_ = false;
    AnswerHeld(0);
  }

 private:
  void Serve() {
    for (;;) {
      RpcCallContext* ctx = RpcThr::FetchNewCall();
      NumberMsg asked;
      (void)ParseMessage(ctx->decryptedMsg, &asked);
      if (asked.challenge() == kStop) {
        (void)RpcThr::RejectCall(ctx);
        return;
      }
      Carry(ctx, static_cast<Action>(asked.challenge() % kActions), asked.challenge());
    }
  }

  void Carry(RpcCallContext* ctx, Action action, uint64_t n) {
    const NumberMsg reply = Number(n);
    if (action == kAnswerLarge) {
      std::string data = Pattern(n % (256 * kKiB));
      (void)RpcThr::SendReply(ctx, &reply, Cut(data, 2));
    } else if (action == kRefuse) {
      (void)RpcThr::RejectCall(ctx);
    } else if (action == kLetGo) {
      Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
        ctx->binding->ReleaseResources(ctx, done, arg, wa);
      });
    } else if (action == kHold && holding_) {
      {
        std::lock_guard lock(mutex_);
        held_.push_back(ctx);
      }
      AnswerHeld(kHeldAtMost);
    } else {
      (void)RpcThr::SendReply(ctx, &reply);
    }
  }

  // Until no more than `most` are held.
  void AnswerHeld(size_t most) {
    for (;;) {
      RpcCallContext* ctx = nullptr;
      {
        std::lock_guard lock(mutex_);
        if (held_.size() <= most) return;
        ctx = held_.front();
        held_.erase(held_.begin());
      }
      const NumberMsg reply = Number(1);
      (void)RpcThr::SendReply(ctx, &reply);
    }
  }

  std::atomic<bool> holding_ = true;
  std::mutex mutex_;  // Guards `held_`.
  std::vector<RpcCallContext*> held_;
  std::vector<std::thread> threads_;
};

// Peers come and go, a few at a time, each pipelining calls that the host answers, refuses, lets go
// or holds, with answers of up to 256 KiB that they do not read, and each leaves at a moment of its
// own: after whole requests or in the middle of one, with a reset or with an orderly close (which
// the kernel turns into a reset when answers wait unread). The shares are small, so that they fill.
// Afterwards, only connections with requests that the host holds may remain; once it has answered
// them, none does, nothing is held, and a fresh peer is served.
TEST(Churn, OfPeersThatLeaveAtRandomLeavesNothingHeld) {
  const uint16_t port = StartRpc();
  RpcThr::RunOnRpcThread([] {
    Budget::Get().LowerBoundForTest(Budget::kStrangers, 64 * kKiB);
    Budget::Get().LowerBoundForTest(Budget::kPeers, 64 * kKiB);
  });
  const int before = PlacesBefore();
  auto host = std::make_unique<ChurningHost>();
  constexpr int kSenders = 8;
  constexpr int kEach = 12;  // Connections of each sender, one after another.
  constexpr int kMostCalls = 12;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([port, s] {
      std::mt19937_64 random(0x5eed + s);
      for (int c = 0; c < kEach; ++c) {
        FrameClient peer(port);
        std::string stream;
        const int calls = 1 + static_cast<int>(random() % kMostCalls);
        for (int i = 0; i < calls; ++i) {
          stream += peer.Request(kServedProgram, 1, Number(random() % kStop)).Encode();
        }
        // Up to the middle of the last request.
        const size_t cut = random() % 2 == 0 ? stream.size() : stream.size() - 5;
        (void)peer.SendBytes(std::string_view(stream).substr(0, cut));
        if (random() % 2 == 0) {
          peer.Reset();
        } else {
          peer.Close();
        }
      }
    });
  }
  for (std::thread& sender : senders) sender.join();

  // Each connection that remains keeps a request that the host holds.
  EXPECT_TRUE(WaitUntil([&] { return OpenPlaces() <= before + static_cast<int>(host->Held()); }))
      << OpenPlaces() - before << " open, " << host->Held() << " held";
  host->LetGoOfHeld();
  EXPECT_TRUE(WaitUntil([&] { return OpenPlaces() == before; })) << OpenPlaces() - before;
  EXPECT_TRUE(WaitUntil([] {
    return HoldsNothing(Budget::kStrangers) && HoldsNothing(Budget::kPeers) && AllRepliesGone() &&
           HandedRequests::Of(Budget::kPeers).held() == 0 &&
           HandedRequests::Of(Budget::kStrangers).held() == 0;
  }));

  FrameClient fresh(port);
  const Frame call = fresh.Request(kServedProgram, 1, Number(kAnswer));
  ASSERT_TRUE(fresh.Send(call));
  EXPECT_TRUE(IsAnsweredAlready(fresh, call));
  std::string stops;
  for (int i = 0; i < ChurningHost::kThreads; ++i) {
    stops += fresh.Request(kServedProgram, 1, Number(kStop)).Encode();
  }
  ASSERT_TRUE(fresh.SendBytes(stops));
  host.reset();
  fresh.Reset();
}

}  // namespace
}  // namespace vesk::test
