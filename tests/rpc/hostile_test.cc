// Whatever a peer sends to our port, and whatever the host does to our descriptors, costs at most
// that one connection.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>

#include "fs/rpc/diagnostics.h"
#include "fs/rpc/program.h"
#include "fs/rpc/stats.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

// Peers are only said to come from these; nothing connects to them.
constexpr uint32_t kIntruder = 0x0a000009;
constexpr uint32_t kNeighbour = 0x0a00000a;
constexpr uint32_t kStranger = 0x0a00000b;

std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    fds.push_back(std::stoi(entry.path().filename()));
  }
  return fds;
}

Frame Advertising(Frame frame, std::vector<uint32_t> ips, uint32_t port) {
  frame.header.set_port(port);
  for (const uint32_t ip : ips) frame.header.add_ipaddr(ip);
  return frame;
}

class HostilePeer : public ::testing::Test {
 protected:
  // The binding that a peer is given when it says that about itself.
  RpcBinding* BindingOf(FrameClient& peer, std::vector<uint32_t> ips, uint32_t port) {
    peer.Send(Advertising(peer.Request(kServedProgram, 1), std::move(ips), port));
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    RpcBinding* binding = ctx->binding;
    Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
      binding->ReleaseResources(ctx, done, arg, wa);
    });
    return binding;
  }

  const uint16_t port_ = StartRpc();
  TestServer server_;
};

TEST_F(HostilePeer, LosesOnlyItsOwnConnectionForABadFrame) {
  const SteadyCalls calls(server_.Bind());
  FrameClient bystander(port_);
  const auto patched = [&](size_t at, std::string bytes) {
    return Probe(bystander).Encode().replace(at, bytes.size(), bytes);
  };
  using namespace std::string_literals;
  Frame version2 = Probe(bystander);
  version2.header.set_version(2);
  Frame noCallId = Probe(bystander);
  noCallId.header.clear_callid();
  const std::pair<std::string, std::string> cases[] = {
      {patched(0, "\0\0\0\x0b"s), "totalLen bad, 11, received from 127.0.0.1:"},
      {patched(0, "\x02\0\0\x4a"s), "totalLen bad, 33554506,"},
      {patched(4, "\0\x09"s), "hdrlen bad, 9,"},
      {patched(4, "\0\x97"s), "hdrlen bad, 151,"},
      {patched(7, "\x01"), "lengths all wrong"},
      {patched(standin::kPlainPrefixSize + 3, "\x55"), ""},
      {Probe(bystander).Encode().erase(Probe(bystander).Encode().size() - 1) + "\x02", ""},
      {version2.Encode(), ""},
      {noCallId.Encode(), ""},
      {bystander.Request(123, 4).Encode(), "prog: 123, proc 4, RpcProgram not found\n"},
  };
  for (const auto& [bytes, complaint] : cases) {
    const CapturedStderr output;
    FrameClient peer(port_);
    peer.SendBytes(bytes);
    EXPECT_TRUE(peer.WaitForClose()) << ::testing::PrintToString(bytes);
    EXPECT_THAT(output.Text(), ::testing::HasSubstr(complaint));
    EXPECT_TRUE(IsAnswered(bystander, Probe(bystander)));
  }
  EXPECT_EQ(bystander.Call(kHandshakeProgram, 1, Number(1)).value().rejection(),
            standin::kTicketRefused);
  EXPECT_TRUE(calls.WaitForEachThread());
}

// What a stranger may cause as often as it likes, and what the process prints for each one.
struct Noise {
  const char* format;
  std::function<void(uint16_t port)> cause;  // Once, and returns when the process is done with it.
};

TEST_F(HostilePeer, PrintsAFewLinesOfEachKindASecondHoweverOftenItIsCaused) {
  HeldClock clock;
  const CapturedStderr output;
  FrameClient pipelining(port_);
  const auto intruder = PeerFrom(kIntruder);
  RemoveBindingRequest removal;
  removal.set_host(static_cast<int32_t>(server_.address()));
  const Noise kinds[] = {
      {"rpcadmin: Got a request for proc %d",
       [&](uint16_t) {
         const Frame reply = pipelining.Call(kAdminProgram, 4, std::string()).value();
         ASSERT_EQ(reply.rejection(), standin::kCallRefused);
       }},
      {"prog: %d, proc %d, RpcProgram not found",
       [](uint16_t port) {
         FrameClient peer(port);
         peer.Send(peer.Request(123, 4));
         ASSERT_TRUE(peer.WaitForClose());
       }},
      {"rpcadmin: Refused %s proc request",
       [&](uint16_t) {
         const Frame reply =
             intruder->Call(kAdminProgram, RemoveIpFromBindingProc, removal).value();
         ASSERT_EQ(reply.As<RemoveBindingResponse>().status(), EACCES);
       }},
      {"totalLen bad",
       [](uint16_t port) {
         FrameClient peer(port);
         peer.SendBytes(std::string("\0\0\0\x0b", 4) + Probe(peer).Encode().substr(4));
         ASSERT_TRUE(peer.WaitForClose());
       }},
  };
  constexpr int kMany = 3 * PrintQuota::kLinesPerSecond;
  const auto printed = [&](const char* text) {
    const std::vector<std::string> lines = output.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.starts_with(text); });
  };
  for (const Noise& noise : kinds) {
    for (int i = 0; i < kMany; ++i) noise.cause(port_);
  }
  for (const Noise& noise : kinds) {
    const std::string start(noise.format, std::strcspn(noise.format, "%"));
    EXPECT_EQ(printed(start.c_str()), PrintQuota::kLinesPerSecond) << noise.format;
  }

  clock.Advance(std::chrono::seconds(1));
  for (const Noise& noise : kinds) noise.cause(port_);
  for (const Noise& noise : kinds) {
    const std::string count = std::to_string(kMany - PrintQuota::kLinesPerSecond);
    EXPECT_EQ(printed((count + " lines like \"" + noise.format).c_str()), 1) << output.Text();
  }
}

TEST_F(HostilePeer, CannotHurtCallsOrLeakDescriptorsWithMutatedFrames) {
  constexpr int kFrames = 2000;
  constexpr int kOrderlyCloseEvery = 16;
  const CapturedStderr quiet;
  const SteadyCalls calls(server_.Bind());
  ASSERT_TRUE(calls.WaitForEachThread());
  const size_t descriptors = OpenDescriptors().size();

  std::mt19937 random(1);
  for (int i = 0; i < kFrames; ++i) {
    FrameClient peer(port_);
    // Not the removal of an address, which this process's own user may ask for.
    Frame frame = peer.Request(i % 2 ? kAdminProgram : kHandshakeProgram, QueryBindingProc,
                               Pattern(random() % 8, i), Pattern(random() % 3 * kKiB));
    frame.header.set_request(random() % 4 != 0);
    std::string bytes = frame.Encode() + frame.Encode();
    // Two equal flips get past a check byte.
    const char flip = static_cast<char>(2 << random() % 7);
    for (int flips = random() % 3; flips > 0; --flips) bytes[random() % 32] ^= flip;
    peer.SendBytes(bytes.substr(0, random() % 2 ? bytes.size() : random() % bytes.size()));
    // Most leave with a reset, so that the test holds few ports in TIME_WAIT; some close in order.
    if (random() % 2 != 0 || i % kOrderlyCloseEvery != 0) peer.Reset();
  }
  EXPECT_TRUE(WaitUntil([&] { return OpenDescriptors().size() == descriptors; }));
  EXPECT_TRUE(calls.WaitForEachThread());
}

TEST_F(HostilePeer, ThatNeverReadsIsNoLongerRead) {
  constexpr int kRequests = 200'000;
  const auto flooder = standin::Socket::Connect(Loopback(1), port_);
  flooder->SetReceiveBuffer(4 * kKiB);
  FrameClient tool(port_);
  const std::string request = Probe(tool).Encode();
  std::string flood;
  for (int i = 0; i < kRequests; ++i) flood += request;
  std::thread sender([&] { (void)flooder->Write({flood}); });

  EXPECT_TRUE(WaitUntil([] {
    return AnyConnection(
        [](const auto& row) { return row.readnotifydisabled() && row.writenotifyenabled(); });
  }));
  EXPECT_EQ(Call(server_.Bind()), 0);
  const uint64_t taken = serverStats->rpc.callsRecd.value();
  EXPECT_LT(taken, kRequests / 2U);

  flooder->SetReceiveBuffer(kMiB);
  std::string replies;
  while (serverStats->rpc.callsRecd.value() <= taken + kKiB)
    ASSERT_TRUE(flooder->Read(&replies, kKiB));
  flooder->Shutdown();
  sender.join();
}

TEST_F(HostilePeer, CannotPileUpHugeRequests) {
  struct Hoarder : RpcProgram {
    Hoarder() : RpcProgram(kTestProgram) {}
    void RequestArrived(RpcBinding*, RpcCallContext* ctx, uint16_t, uint32_t,
                        const void*) override {
      held.push_back(ctx);
    }
    std::vector<RpcCallContext*> held;
  };
  auto* program = new Hoarder;
  ExportProgram(program, GlobalDispatch::CpuQ_Rpc);
  FrameClient peer(port_);
  // A stranger would be stopped by the first.
  ASSERT_TRUE(CallsTheHost(peer));
  const std::string request = peer.Request(kTestProgram, 1, std::string(8 * kMiB, 'x')).Encode();
  const CapturedStderr trace;
  SetRpcTraceLevel(kTraceSockets);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(peer.SendBytes(request));
  ASSERT_TRUE(WaitUntil(
      [] { return AnyConnection([](const auto& row) { return row.readnotifydisabled(); }); }));
  SetRpcTraceLevel(0);
  EXPECT_TRUE(trace.Contains("\nstop-read-notify "));

  // The program is handed them as the peer earns them, and refuses each.
  for (size_t received = 0; received < 8;) {
    size_t refused = 0;
    ASSERT_TRUE(WaitUntil([&] {
      RpcThr::RunOnRpcThread([&] {
        refused = program->held.size();
        for (RpcCallContext* ctx : std::exchange(program->held, {})) RpcThr::RejectCall(ctx);
      });
      return refused > 0;
    })) << received;
    for (; refused > 0; --refused, ++received) ASSERT_TRUE(peer.Receive()) << received;
  }
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));
}

TEST_F(HostilePeer, ThatAdvertisesOurServersAddressGetsNoneOfOurCalls) {
  RpcBinding* ours = server_.Bind();
  ConnectAll(ours, 1);
  const auto intruder = PeerFrom(kIntruder);
  EXPECT_NE(BindingOf(*intruder, {server_.address(), kIntruder}, server_.port()), ours);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Call(ours), 0);
  EXPECT_EQ(server_.program.executions(), 5);
}

TEST_F(HostilePeer, ThatAdvertisedItFirstIsThrownOutWhenWeBind) {
  const auto intruder = PeerFrom(kIntruder);
  RpcBinding* early = BindingOf(*intruder, {kIntruder, server_.address()}, server_.port());
  EXPECT_EQ(early->GetPeer() >> 32, kIntruder);
  ASSERT_EQ(server_.Bind(), early);
  ASSERT_TRUE(intruder->WaitForClose());
  EXPECT_EQ(early->GetPeer() >> 32, server_.address());
  EXPECT_EQ(Call(early), 0);
  EXPECT_EQ(server_.program.executions(), 1);
}

TEST_F(HostilePeer, ThatSharedABindingFromSeveralAddressesIsThrownOutWhole) {
  const std::vector<uint32_t> claimed = {kIntruder, kNeighbour, kStranger, server_.address()};
  std::vector<std::unique_ptr<FrameClient>> intruders;
  RpcBinding* early = nullptr;
  for (const uint32_t from : {kIntruder, kNeighbour, kStranger}) {
    intruders.push_back(PeerFrom(from));
    RpcBinding* binding = BindingOf(*intruders.back(), claimed, server_.port());
    ASSERT_EQ(early == nullptr ? (early = binding) : binding, early);
  }
  ASSERT_EQ(server_.Bind(), early);
  for (const auto& intruder : intruders) ASSERT_TRUE(intruder->WaitForClose());
  EXPECT_EQ(early->GetPeer() >> 32, server_.address());
  EXPECT_EQ(Call(early), 0);
}

TEST_F(HostilePeer, ThatAdvertisedAnotherCallersAddressGetsNoneOfItsReplies) {
  const auto intruder = PeerFrom(kIntruder);
  RpcBinding* claimed = BindingOf(*intruder, {kIntruder, kNeighbour}, 5660);
  const auto neighbour = PeerFrom(kNeighbour);
  ASSERT_NE(BindingOf(*neighbour, {kNeighbour}, 5660), claimed);
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(IsAnswered(*neighbour, Probe(*neighbour)));
}

TEST_F(HostilePeer, SharesABindingOnlyUnderANameThatItMayClaim) {
  const std::vector<uint32_t> both = {kIntruder, kNeighbour};
  const auto first = PeerFrom(kIntruder);
  RpcBinding* shared = BindingOf(*first, both, 5660);
  EXPECT_EQ(shared->port(), 5660);
  EXPECT_EQ(BindingOf(*PeerFrom(kNeighbour), both, 5660), shared);
  EXPECT_EQ(BindingOf(*PeerFrom(kIntruder), both, 5660), shared);

  for (const uint32_t noPort : {0, 65536 + 5660}) {
    EXPECT_EQ(BindingOf(*PeerFrom(kIntruder), both, noPort)->port(), 0);
  }
  FrameClient loopback(port_);
  EXPECT_EQ(BindingOf(loopback, {Loopback(1)}, 5660)->port(), 0);

  const auto sixth = PeerFrom(kIntruder);
  sixth->Send(Advertising(Probe(*sixth), {1, 2, 3, 4, 5, kIntruder}, 5661));
  EXPECT_TRUE(sixth->WaitForClose());
}

TEST(Host, LosesNoWakeUpWhenTheWakeUpConnectionIsCut) {
  const uint16_t port = StartRpc();
  for (const auto endOf : {getsockname, getpeername}) {
    const auto cut = [&](int fd) {
      sockaddr_in address = {};
      socklen_t size = sizeof address;
      return endOf(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
             address.sin_port == htons(port) && address.sin_addr.s_addr != INADDR_ANY &&
             shutdown(fd, SHUT_RDWR) == 0;
    };
    // The connection may not have been accepted yet.
    ASSERT_TRUE(WaitUntil([&] {
      Settle();
      const std::vector<int> fds = OpenDescriptors();
      return std::any_of(fds.begin(), fds.end(), cut);
    }));
    // Long enough for the RPC thread to go to sleep, and so to need a new connection.
    const uint64_t pokes = serverStats->rpc.pokes.value();
    EXPECT_TRUE(WaitUntil([&] {
      Settle();
      return serverStats->rpc.pokes.value() > pokes + 3;
    }));
  }
}

TEST(Host, AcceptsAgainOnceItHasDescriptors) {
  const uint16_t port = StartRpc();
  FrameClient first(port);
  ASSERT_TRUE(IsAnswered(first, Probe(first)));
  const CapturedStderr output;
  const UniqueFd waiting(socket(AF_INET, SOCK_STREAM, 0));
  rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const rlimit none = {0, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const sockaddr_in address = {AF_INET, htons(port), {htonl(Loopback(1))}, {}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(waiting.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_TRUE(WaitUntil([&] { return output.Contains("Accept error 24\nAccept error 24\n"); }));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);

  FrameClient later(port);
  EXPECT_TRUE(IsAnswered(later, Probe(later)));
  const auto pauses = (std::chrono::steady_clock::now() - start) / std::chrono::milliseconds(100);
  EXPECT_LE(static_cast<long>(output.Lines().size()), pauses + 1);
}

TEST(Host, KeepsItsSocketsFromItsChildren) {
  const uint16_t port = StartRpc();
  TestServer server;
  ASSERT_EQ(Call(server.Bind()), 0);
  FrameClient peer(port);
  ASSERT_TRUE(IsAnswered(peer, Probe(peer)));
  const auto portOf = [](int fd, auto endOf) {
    sockaddr_in address = {};
    socklen_t size = sizeof address;
    const int err = endOf(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return err == 0 ? ntohs(address.sin_port) : 0;
  };
  int ours = 0;
  for (const int fd : OpenDescriptors()) {
    // Our listener, the socket that it accepted and the one to the server; none of the stand-in's.
    if (portOf(fd, getsockname) != port && portOf(fd, getpeername) != server.port()) continue;
    ++ours;
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  }
  EXPECT_GE(ours, 3);
}

TEST(Host, KeepsItsOwnSigPipeHandler) {
  const sighandler_t handler = [](int) {};
  std::signal(SIGPIPE, handler);
  StartRpc();
  EXPECT_EQ(std::signal(SIGPIPE, SIG_DFL), handler);
}

}  // namespace
}  // namespace vesk::test
