// The pieces of the transport that need no RPC thread.

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/shm.h>

#include <list>
#include <semaphore>

#include "fs/common/base/clock.h"
#include "fs/rpc/addresses.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/peer_owner.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/reply_window.h"
#include "fs/rpc/slab.h"
#include "fs/rpc/stats.h"
#include "fs/rpc/tcp.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {
namespace {

using ::testing::ElementsAre;

constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(Subnets, MatchUpToTheFirstMalformedEntry) {
  const struct {
    const char* text;
    uint32_t ip;
    bool contained;
  } cases[] = {
      {"10.10.0.0/16,192.168.1.0/24", Ip(10, 10, 3, 4), true},
      {"10.10.0.0/16,192.168.1.0/24", Ip(192, 168, 1, 9), true},
      {"10.10.0.0/16,192.168.1.0/24", Ip(10, 11, 0, 1), false},
      {"10/8", Ip(10, 200, 0, 1), true},
      {"10.0.0.1/32", Ip(10, 0, 0, 2), false},
      {"10.0.0.0", Ip(99, 0, 0, 1), true},
      {"10/8,11/33,12/8", Ip(12, 0, 0, 1), false},
      {"10/8,11/-1", Ip(11, 0, 0, 0), false},
      {"10/8,11/", Ip(11, 0, 0, 0), false},
      {"10/8,0.0.0.0/0", Ip(99, 0, 0, 1), true},
      {"1/8,2/8,3/8,4/8,5/8", Ip(5, 0, 0, 1), false},
  };
  for (const auto& [text, ip, contained] : cases) {
    EXPECT_EQ(SubnetList::ExtractSubnets(text, 4).Contains(ip), contained) << text;
  }
}

TEST(LocalAddresses, AreTheFirstFiveThatAreUpFixedAndAllowed) {
  struct Interface : ifaddrs {
    sockaddr_in address;
  };
  std::list<Interface> interfaces;
  const auto add = [&](const char* name, uint32_t ip, unsigned flags = IFF_UP) {
    Interface* previous = interfaces.empty() ? nullptr : &interfaces.back();
    Interface& added = interfaces.emplace_back();
    added.address = {AF_INET, 0, {htonl(ip)}, {}};
    added.ifa_name = const_cast<char*>(name);
    added.ifa_flags = flags;
    added.ifa_addr = reinterpret_cast<sockaddr*>(&added.address);
    if (previous != nullptr) previous->ifa_next = &added;
  };
  add("lo", Loopback(1));
  add("down", Ip(10, 0, 1, 1), 0);
  add("eth0:~m0", Ip(10, 0, 1, 2));
  add("outside", Ip(11, 0, 0, 1));
  for (uint32_t host = 1; host <= 6; ++host) add("eth", Ip(10, 0, 0, host));

  const LocalAddresses local(&interfaces.front(), SubnetList::ExtractSubnets("10/8", 4));
  EXPECT_THAT(std::vector(local.advertised().begin(), local.advertised().end()),
              ElementsAre(Ip(10, 0, 0, 1), Ip(10, 0, 0, 2), Ip(10, 0, 0, 3), Ip(10, 0, 0, 4)));
  EXPECT_TRUE(local.IsLocalIP(Loopback(1)));
  EXPECT_FALSE(local.IsLocalIP(Loopback(2)));
}

TEST(Bindings, AreFoundByAnyOfAtMostFiveAddressesAndBothPorts) {
  const auto at = [](std::initializer_list<uint32_t> hosts, uint16_t port = 5660) {
    std::vector<uint32_t> ips;
    for (const uint32_t host : hosts) ips.push_back(Loopback(host));
    return Bind(ips, port);
  };
  RpcBinding* binding = at({3, 2});
  EXPECT_EQ(at({2}), binding);
  EXPECT_NE(at({2}, 5661), binding);
  const uint32_t ip = Loopback(2);
  EXPECT_NE(RpcBinding::GetBindingTo({&ip, 1}, 5660, 1, false, nullptr, ServerKey), binding);

  EXPECT_EQ(at({2, 4, 5, 6, 7}), binding);
  EXPECT_EQ(at({6}), binding);
  EXPECT_NE(at({7}), binding);

  EXPECT_EQ(binding->GetPeer(), uint64_t{Loopback(3)} << 32 | 5660);
  EXPECT_FALSE(binding->peerLocal());
  EXPECT_TRUE(at({1})->peerLocal());
}

TEST(Sockets, KnowTheirPeerAndAreKeptAliveOnlyForLongTimeOuts) {
  const TestServer server;
  for (const int timeout : {99, 300}) {
    RpcBinding::SetTimeoutSeconds(timeout);
    UniqueFd sock;
    ASSERT_EQ(ConnectTo(server.address(), server.port(), &sock, /*dontBlock=*/false), 0);
    EXPECT_EQ(GetPeer(sock.get()), uint64_t{server.address()} << 32 | server.port());
    const auto option = [&](int level, int name) {
      int value = -1;
      socklen_t size = sizeof value;
      getsockopt(sock.get(), level, name, &value, &size);
      return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), timeout == 300);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE) == 150, timeout == 300);
  }
  EXPECT_EQ(GetPeer(-1), 0U);
}

class PeerOwners : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(OpenListener(&port_, &listener_), 0); }

  UniqueFd Accepted() const {
    UniqueFd end;
    EXPECT_TRUE(WaitUntil([&] {
      end.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      return static_cast<bool>(end);
    }));
    return end;
  }

  // The uid, or the negative error number.
  static int64_t Owner(const UniqueFd& end, uint64_t peer) {
    uid_t uid = 0;
    const int err = OwnerOfPeer(end.get(), peer, &uid);
    return Told(err, uid);
  }
  // The same, as `kept` has it.
  static int64_t Owner(PeerOwner& kept, const UniqueFd& end, uint64_t peer) {
    uid_t uid = 0;
    const int err = kept.Find(end.get(), peer, &uid);
    return Told(err, uid);
  }

  uint16_t port_ = 0;
  UniqueFd listener_;

 private:
  static int64_t Told(int err, uid_t uid) { return err == 0 ? static_cast<int64_t>(uid) : -err; }
};

TEST_F(PeerOwners, AreTheUsersThatHoldTheOtherEndOpen) {
  UniqueFd ours;
  ASSERT_EQ(ConnectTo(Loopback(1), port_, &ours, /*dontBlock=*/false), 0);
  const UniqueFd fromUs = Accepted();
  UniqueFd nobodys = ConnectionOfUser(kNobody, Loopback(1), port_);
  ASSERT_TRUE(nobodys);
  const UniqueFd fromNobody = Accepted();
  const UniqueFd dualStack = ConnectionOfUser(kNobody, Loopback(1), port_, /*dualStack=*/true);
  ASSERT_TRUE(dualStack);
  const UniqueFd fromDualStack = Accepted();

  EXPECT_EQ(Owner(fromUs, GetPeer(fromUs.get())), geteuid());
  EXPECT_EQ(Owner(fromNobody, GetPeer(fromNobody.get())), kNobody);
  EXPECT_EQ(Owner(fromDualStack, GetPeer(fromDualStack.get())), kNobody);
  // What the kernel would find instead: our own listener on that port.
  EXPECT_EQ(Owner(fromUs, PackPeer(Loopback(1), port_)), -ENOENT);
  // Once closed, the other end is nobody's, though the kernel then says root's.
  nobodys.reset();
  EXPECT_EQ(Owner(fromNobody, GetPeer(fromNobody.get())), -ENOENT);
}

// Once the other end has reset the connection, whoever connects from its port takes the addresses
// and ports that the kernel is asked for.
TEST_F(PeerOwners, AreFoundOnceAndAreNobodysOnceTheOtherEndHasGone) {
  UniqueFd nobodys = ConnectionOfUser(kNobody, Loopback(1), port_);
  ASSERT_TRUE(nobodys);
  const UniqueFd fromNobody = Accepted();
  const uint64_t peer = GetPeer(fromNobody.get());
  const uint64_t lookups = PeerOwnerLookups();
  PeerOwner kept;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Owner(kept, fromNobody, peer), kNobody);
  EXPECT_EQ(PeerOwnerLookups() - lookups, 1U);

  // A reset leaves nothing of the connection behind, so that its port is free at once.
  standin::Socket(nobodys.release()).Abort();
  const UniqueFd taker = ConnectFromPort(PeerPort(peer), port_);
  ASSERT_TRUE(taker);
  EXPECT_EQ(Owner(fromNobody, peer), geteuid());
  PeerOwner late;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Owner(late, fromNobody, peer), -ENOENT);
  EXPECT_EQ(PeerOwnerLookups() - lookups, 3U);
}

// A question that could not be put, here for want of a socket, says nothing of the other end.
TEST_F(PeerOwners, AreAskedForAgainAfterAFailureToAsk) {
  UniqueFd nobodys = ConnectionOfUser(kNobody, Loopback(1), port_);
  ASSERT_TRUE(nobodys);
  const UniqueFd fromNobody = Accepted();
  const uint64_t peer = GetPeer(fromNobody.get());
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd notASocket(ends[0]);
  const UniqueFd other(ends[1]);
  PeerOwner kept;
  EXPECT_EQ(Owner(kept, notASocket, peer), -ENOTSOCK);
  ASSERT_EQ(dup3(fromNobody.get(), notASocket.get(), O_CLOEXEC), notASocket.get());
  EXPECT_EQ(Owner(kept, notASocket, peer), kNobody);
}

// A socket that connects from the other end's port, once that end has reset the connection and
// before ours has heard of it, has the addresses and ports that the kernel is asked for. It waits
// here for an answer that the listener's full queue never gives.
TEST_F(PeerOwners, AreNotSocketsThatAreStillConnecting) {
  const auto info = [](const UniqueFd& sock) {
    tcp_info got = {};
    socklen_t size = sizeof got;
    EXPECT_EQ(getsockopt(sock.get(), IPPROTO_TCP, TCP_INFO, &got, &size), 0);
    return got;
  };
  UniqueFd ours;
  ASSERT_EQ(ConnectTo(Loopback(1), port_, &ours, /*dontBlock=*/false), 0);
  const UniqueFd fromUs = Accepted();
  // A backlog of one lets two connections wait to be accepted, and drops the next one's handshake.
  constexpr int kBacklog = 1;
  constexpr uint32_t kWaiting = kBacklog + 1;
  ASSERT_EQ(listen(listener_.get(), kBacklog), 0);
  UniqueFd waiting[kWaiting];
  for (UniqueFd& sock : waiting) {
    ASSERT_EQ(ConnectTo(Loopback(1), port_, &sock, /*dontBlock=*/false), 0);
  }
  ASSERT_TRUE(WaitUntil([&] { return info(listener_).tcpi_unacked == kWaiting; }));
  UniqueFd connecting;
  ASSERT_EQ(ConnectTo(Loopback(1), port_, &connecting, /*dontBlock=*/true), 0);
  ASSERT_EQ(info(connecting).tcpi_state, TCP_SYN_SENT);

  EXPECT_EQ(Owner(fromUs, GetOwnEnd(connecting.get())), -ENOENT);
  EXPECT_EQ(Owner(fromUs, GetOwnEnd(ours.get())), geteuid());
}

// Anything but a number and a newline, as the kernel writes its setting, is some other file's text,
// and a uid read from it could make a real user's sockets pass for nobody's.
TEST(OverflowUids, AreReadAsTheKernelWritesThemAndAreOtherwiseItsDefault) {
  constexpr uid_t kDefault = 65534;
  const struct {
    const char* text;
    uid_t uid;
  } cases[] = {
      {"65534\n", 65534},
      {"1000\n", 1000},
      {"0\n", 0},
      {"65535", 65535},
      {"", kDefault},
      {"\n", kDefault},
      {"-1\n", kDefault},
      {"+1000\n", kDefault},
      {" 1000\n", kDefault},
      {"1000 \n", kDefault},
      {"1000\n\n", kDefault},
      {"10x\n", kDefault},
      {"65536\n", kDefault},
      {"4294967295\n", kDefault},
      // Longer than anything that the kernel writes, though it begins with a number.
      {"00000000000000001000\n", kDefault},
  };
  const TempDir dir;
  for (const auto& [text, uid] : cases) {
    EXPECT_EQ(ReadOverflowUid(dir.Write("overflowuid", text).c_str()), uid) << '"' << text << '"';
  }
  EXPECT_EQ(ReadOverflowUid(dir.Path("missing").c_str()), kDefault);
  EXPECT_EQ(ReadOverflowUid(dir.path().c_str()), kDefault);
}

TEST(PrintQuota, LetsAFewLinesASecondThroughHoweverManyThreadsAsk) {
  constexpr int kThreads = 4;
  constexpr int kAsksEach = 1000;
  HeldClock clock;
  const CapturedStderr output;
  static constinit PrintQuota quota("kind\nof line");
  for (int second = 0; second < 3; ++second) {
    std::atomic<uint64_t> taken = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int ask = 0; ask < kAsksEach; ++ask) taken += quota.Take();
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(taken, PrintQuota::kLinesPerSecond) << second;
    clock.Advance(std::chrono::seconds(1));
  }
  const std::string leftOut = std::to_string(kThreads * kAsksEach - PrintQuota::kLinesPerSecond);
  EXPECT_THAT(output.Lines(), ElementsAre(leftOut + " lines like \"kind\" were left out",
                                          leftOut + " lines like \"kind\" were left out"));
}

// A clock that stops one thread just after its first reading, until the test lets it go on, as the
// scheduler may stop any thread between reading the clock and acting on what it read.
struct LateReader final : Clock::Source {
  uint64_t NowMicros() override {
    const uint64_t read = now;
    if (std::this_thread::get_id() == late && !stopped.exchange(true)) {
      hasRead.release();
      mayGoOn.acquire();
    }
    return read;
  }
  void Sleep(std::chrono::microseconds /*duration*/) override {}

  std::atomic<uint64_t> now = 0;
  std::atomic<std::thread::id> late;
  std::atomic<bool> stopped = false;
  std::binary_semaphore hasRead{0};
  std::binary_semaphore mayGoOn{0};
};

TEST(PrintQuota, CountsAThreadThatReadTheClockJustBeforeItTickedInTheNewSecond) {
  // Other threads may still be inside it when the test ends.
  static auto& clock = *new LateReader;
  clock.now = 100 * kMicrosPerSecond;
  Clock::ReplaceForTest(&clock);
  const CapturedStderr output;
  static constinit PrintQuota quota("late");
  std::atomic<bool> lateTook = false;
  std::thread lateThread([&] {
    clock.late = std::this_thread::get_id();
    lateTook = quota.Take();
  });
  clock.hasRead.acquire();
  clock.now += kMicrosPerSecond;
  int taken = 0;
  for (uint64_t i = 0; i <= PrintQuota::kLinesPerSecond; ++i) taken += quota.Take();
  clock.mayGoOn.release();
  lateThread.join();
  EXPECT_EQ(taken, PrintQuota::kLinesPerSecond);
  EXPECT_FALSE(lateTook);
  EXPECT_FALSE(quota.Take());
  Clock::ReplaceForTest(nullptr);
}

TEST(Slab, KeepsAtMostAMebibyteIdle) {
  struct Big {
    Big* next = nullptr;
    char bytes[400 * kKiB];
  };
  Slab<Big> slab("Big");
  Big* const objects[] = {slab.Alloc(), slab.Alloc(), slab.Alloc()};
  for (Big* object : objects) slab.Free(object);
  EXPECT_EQ(slab.availCount(), 2U);
  EXPECT_EQ(slab.Alloc(), objects[1]);
  BaseSlab::ShrinkSlabs();
  EXPECT_EQ(slab.availCount(), 0U);
  EXPECT_EQ(slab.activeCount(), 1U);
  slab.Free(objects[1]);
}

// The counts stay true when memory runs out, so that a slab that frees more than it gave notices.
TEST(Slab, CountsNoObjectThatCouldNotBeMade) {
  struct Small {
    Small* next = nullptr;
  };
  Slab<Small> slab("Small");
  {
    const FailingAllocation failing(1);
    EXPECT_THROW((void)slab.Alloc(), std::bad_alloc);
  }
  EXPECT_EQ(slab.activeCount(), 0U);
  EXPECT_EQ(slab.availCount(), 0U);
}

// Their first use may be in a step that reads a frame or delivers a reply, which must not run out
// of memory there.
TEST(ProcessWideAccounts, TakeNothingFromTheHeapToBeMade) {
  EXPECT_EQ(AllocationsIn([] {
              (void)ReadBudget::Get();
              (void)AllReplies::Get();
              (void)ReplyShare::Of(ReadBudget::kPeers);
              (void)HandedRequests::Of(ReadBudget::kStrangers);
            }),
            0U);
}

TEST(Stats, CanBeSharedAndReplaceASegmentThatIsTooSmall) {
  const int key = 0x56000000 | getpid();
  ASSERT_GE(shmget(key, 8, IPC_CREAT | IPC_EXCL | 0600), 0);
  Stats* written = Stats::CreateShm(key, Stats::MaxStatsSize);
  const Stats* read = Stats::AttachShm(key, Stats::MaxStatsSize);
  shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
  ASSERT_TRUE(written != nullptr && read != nullptr);
  written->rpc.pokes.Add(3);
  EXPECT_EQ(read->rpc.pokes.value(), 3U);
  EXPECT_EQ(Stats::AttachShm(key, Stats::MaxStatsSize), nullptr);
}

}  // namespace
}  // namespace vesk::test
