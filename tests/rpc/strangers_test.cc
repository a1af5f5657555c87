// Anybody may connect to our port. Strangers that say nothing, or say one thing and leave, must not
// take from the process the descriptors and the memory that its own calls need; nor may those that
// connect and wait keep out a peer with a real request.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/common/security/security.h"
#include "fs/rpc/accept_quota.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/event_loop.h"
#include "fs/rpc/program.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/server.h"
#include "fs/rpc/stats.h"
#include "fs/rpc/tcp.h"
#include "standin/authority.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

// Far below what the crowd would take.
constexpr rlim_t kFewDescriptors = 128;
constexpr int kCrowd = 300;

// The fewest places that the quota keeps, whatever the limit.
constexpr rlim_t kFewestDescriptors = AcceptQuota::kMinPlaces * AcceptQuota::kDescriptorsPerPlace;

// The quota reads the limit once, so it has to be lowered before the transport starts.
uint16_t StartRpcWithFewDescriptors(rlim_t descriptors = kFewDescriptors,
                                    const char* cluster = nullptr) {
  rlimit limit;
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = descriptors;
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  return StartRpc(cluster);
}

// Without opening one, since the process may have none left.
std::vector<int> OpenDescriptors() {
  std::vector<int> fds;
  for (int fd = 0; fd < static_cast<int>(kFewDescriptors); ++fd) {
    if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
  }
  return fds;
}

uint16_t LocalPort(int fd) {
  sockaddr_in address = {};
  socklen_t size = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return address.sin_family == AF_INET ? ntohs(address.sin_port) : 0;
}

bool IsListening(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// The sockets that this process accepted through `port`, the wake-up connection among them.
int Accepted(uint16_t port) {
  int count = 0;
  for (const int fd : OpenDescriptors()) count += LocalPort(fd) == port && !IsListening(fd);
  return count;
}

// Our own ends of the connections to `port`, by their ports.
std::vector<uint16_t> OurEndsOfConnectionsTo(uint16_t port) {
  std::vector<uint16_t> ends;
  for (const int fd : OpenDescriptors()) {
    sockaddr_in address = {};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) {
      ends.push_back(LocalPort(fd));
    }
  }
  return ends;
}

// The connections that the kernel holds for the listener of `port` until they are accepted.
int Queued(uint16_t port) {
  for (const int fd : OpenDescriptors()) {
    if (LocalPort(fd) != port || !IsListening(fd)) continue;
    tcp_info info = {};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) return info.tcpi_unacked;
  }
  return -1;
}

// Whether the accept thread, once it has gone to sleep, is asleep in every one of a number of
// looks at it. A thread that spins is seen running; one that was woken may be seen so until it
// has had a processor for what woke it, which on a busy machine can take a while.
bool AcceptThreadSleeps() {
  constexpr int kLooks = 20;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "vesk-accept") continue;
    const auto asleep = [&] {
      std::string stat;
      std::getline(std::ifstream(task.path() / "stat"), stat);
      // The state follows the name, which is in parentheses.
      return stat.substr(stat.rfind(')') + 2, 1) == "S";
    };
    if (!WaitUntil(asleep)) return false;
    for (int i = 0; i < kLooks; ++i) {
      Settle();
      if (!asleep()) return false;
    }
    return true;
  }
  return false;
}

// Strangers in a process of their own, so that their descriptors are not ours. Each connects, says
// `says` (a byte at a time, if so asked) and nothing more, and they all leave when this ends.
class Crowd {
 public:
  Crowd(uint16_t port, int size, std::string says = "", bool byteByByte = false)
      : says_(std::move(says)), byteByByte_(byteByByte) {
    int ready[2], end[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(end), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(end[1]);
      RunChild(port, size, ready[1], end[0]);
    }
    close(ready[1]);
    close(end[0]);
    ready_.reset(ready[0]);
    end_.reset(end[1]);
  }

  ~Crowd() { End(); }

  // True once every stranger has connected and written all that it says.
  [[nodiscard]] bool WaitUntilConnected() {
    char byte = 0;
    return read(ready_.get(), &byte, 1) == 1;
  }

  void End() {
    if (pid_ <= 0) return;
    end_.reset();
    int status = 0;
    waitpid(std::exchange(pid_, 0), &status, 0);
  }

 private:
  // Only system calls, since the parent has threads.
  [[noreturn]] void RunChild(uint16_t port, int size, int ready, int end) const {
    // Ours would keep open whatever the transport closes.
    for (int fd = STDERR_FILENO + 1; fd < static_cast<int>(kFewDescriptors); ++fd) {
      if (fd != ready && fd != end) close(fd);
    }
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const sockaddr_in address = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
    const timeval patience = {10, 0};
    // Their exit resets the connections, so that no port of theirs is left waiting in TIME_WAIT.
    const linger noLinger = {1, 0};
    for (int i = 0; i < size; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(1);
      if (!Say(fd)) _exit(1);
    }
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(1);
    char ignored;
    while (read(end, &ignored, 1) > 0) {
    }
    _exit(0);
  }

  bool Say(int fd) const {
    if (!byteByByte_) {
      return write(fd, says_.data(), says_.size()) == static_cast<ssize_t>(says_.size());
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    for (const char byte : says_) {
      if (write(fd, &byte, 1) != 1) return false;
    }
    return true;
  }

  const std::string says_;
  const bool byteByByte_;
  pid_t pid_ = 0;
  UniqueFd ready_;
  UniqueFd end_;
};

// The frame that wakes the RPC thread, as our own wake-up connection writes it.
std::string EmptyFrame() { return std::string(standin::kPlainPrefixSize, '\0'); }

// A frame for strangers who have no FrameClient to make one.
std::string FrameBytes(int program, int procedure, std::string message, bool request = true) {
  Frame frame;
  frame.header.set_version(1);
  frame.header.set_epoch(7);
  frame.header.set_program_proc(standin::ProgramProc(program, procedure));
  frame.header.set_sequence(1);
  frame.header.set_callid(1);
  frame.header.set_request(request);
  frame.header.set_connid(1);
  frame.message = std::move(message);
  return frame.Encode();
}

// A request that reads the trace level, or a reply to no call.
std::string ProbeBytes(bool request = true) {
  RpcTraceRequest message;
  message.set_level(-1);
  return FrameBytes(kAdminProgram, TraceLevelProc, message.SerializeAsString(), request);
}

// The host's end of a connection that this process made to itself.
int HostsEndOf(int ours) {
  sockaddr_in local = {};
  socklen_t size = sizeof local;
  if (getsockname(ours, reinterpret_cast<sockaddr*>(&local), &size) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer = {};
    size = sizeof peer;
    if (fd != ours && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == local.sin_port) {
      return fd;
    }
  }
  return -1;
}

int ReceiveBuffer(int fd) {
  int bytes = 0;
  socklen_t size = sizeof bytes;
  return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, &size) == 0 ? bytes : -1;
}

// What the kernel makes of a receive buffer of `bytes`: twice that, for its own records, within
// what the system allows.
int KernelsReceiveBuffer(int bytes) {
  int most = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> most;
  return 2 * std::min(bytes, most);
}

// What a connection has sent and the host has yet to read waits in the host's kernel, so a
// stranger's has room there for what its connection may hold, and only a peer's more.
TEST(Strangers, HaveLittleRoomInTheHostsKernelUntilTheyShowAPeer) {
  const uint16_t port = StartRpc();
  UniqueFd raw = ConnectFromPort(0, port);
  ASSERT_TRUE(raw);
  const int ours = raw.get();
  FrameClient client(std::make_unique<standin::Socket>(raw.release()));
  ASSERT_TRUE(IsAnswered(client, Probe(client)));
  const int hosts = HostsEndOf(ours);
  ASSERT_GE(hosts, 0);
  EXPECT_EQ(ReceiveBuffer(hosts),
            KernelsReceiveBuffer(static_cast<int>(ReadBudget::kStrangerConnection.bytes)));
  ASSERT_TRUE(CallsTheHost(client));
  EXPECT_EQ(ReceiveBuffer(hosts), KernelsReceiveBuffer(kReceiveBuffer));
}

TEST(Strangers, ThatCrowdThePortLeaveTheDescriptorsOfOurOwnCalls) {
  const uint16_t port = StartRpcWithFewDescriptors();
  const int places = AcceptQuota::Get().places();
  TestServer server;
  const CapturedStderr output;
  Crowd crowd(port, kCrowd);
  ASSERT_TRUE(crowd.WaitUntilConnected());
  // The accept thread takes them all in turn, each in the place of the one silent longest.
  ASSERT_TRUE(WaitUntil([&] { return Queued(port) == 0 && Accepted(port) == places; }));
  EXPECT_LE(places, static_cast<int>(kFewDescriptors / 2));

  // A new connection, a write, and its reply.
  EXPECT_EQ(Call(server.Bind()), 0);
  EXPECT_EQ(Call(server.Bind()), 0);
  EXPECT_FALSE(output.Contains("error 24")) << output.Text();
  EXPECT_TRUE(AcceptThreadSleeps());

  // The places come back.
  crowd.End();
  EXPECT_TRUE(WaitUntil([&] { return Queued(port) == 0 && Accepted(port) == 1; }));
  FrameClient later(port);
  EXPECT_TRUE(IsAnswered(later, Probe(later)));
}

TEST(Strangers, ThatSayNothingAreClosedAfterTheTimeOutButThoseThatSpokeStay) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors();
  const int places = AcceptQuota::Get().places();
  FrameClient talker(port);
  ASSERT_TRUE(IsAnswered(talker, Probe(talker)));
  // The wake-up connection and the talker hold a place each, and these the rest. Some send the
  // frame that only wakes the receiver up, or a reply to no call, which say nothing either.
  const std::string says[] = {"", EmptyFrame(), ProbeBytes(/*request=*/false)};
  std::vector<std::unique_ptr<FrameClient>> silent;
  for (int i = 0; i < places - 2; ++i) {
    silent.push_back(std::make_unique<FrameClient>(port));
    ASSERT_TRUE(silent.back()->SendBytes(says[i % std::size(says)]));
  }
  ASSERT_TRUE(WaitUntil([&] { return Accepted(port) == places; }));

  clock.Advance(std::chrono::seconds(AcceptQuota::kFirstFrameSeconds - 1));
  Settle();
  EXPECT_EQ(Accepted(port), places);

  clock.Advance(std::chrono::seconds(2));
  Settle();
  for (size_t i = 0; i < silent.size(); ++i) ASSERT_TRUE(silent[i]->WaitForClose()) << i;
  EXPECT_TRUE(IsAnswered(talker, Probe(talker)));

  // One accepted since has a time-out of its own.
  FrameClient late(port);
  ASSERT_TRUE(WaitUntil([&] { return Accepted(port) == 3; }));
  clock.Advance(std::chrono::seconds(AcceptQuota::kFirstFrameSeconds - 1));
  Settle();
  EXPECT_EQ(Accepted(port), 3);
  clock.Advance(std::chrono::seconds(2));
  Settle();
  EXPECT_TRUE(late.WaitForClose());
  EXPECT_TRUE(IsAnswered(talker, Probe(talker)));
}

// The sweep that closes silent strangers must not reach one that the accept thread is still
// handing to the loop, or the loop would close a descriptor that is then registered in its name:
// the registration fails, or watches whatever connection has since been given that number.
TEST(Strangers, AcceptedJustAsTheirTimeOutPassesAreClosedOnlyOnceTheLoopWatchesThem) {
  constexpr int kStrangers = 4000;
  constexpr int kConnecting = 8;
  constexpr int kTalkers = 4;
  constexpr auto kAtMost = std::chrono::seconds(20);
  HeldClock clock;
  const uint16_t port = StartRpc();
  const CapturedStderr log;
  // The loop turns for the talkers, and each of its turns finds every silent stranger past its
  // time-out.
  std::atomic<bool> done = false;
  std::atomic<int> unanswered = 0;
  std::vector<std::unique_ptr<FrameClient>> talkers;
  for (int i = 0; i < kTalkers; ++i) {
    talkers.push_back(std::make_unique<FrameClient>(port));
    ASSERT_TRUE(IsAnswered(*talkers.back(), Probe(*talkers.back())));
  }
  std::vector<std::thread> sweeps;
  sweeps.emplace_back([&] {
    while (!done) clock.Advance(std::chrono::seconds(AcceptQuota::kFirstFrameSeconds + 1));
  });
  for (const auto& talker : talkers) {
    sweeps.emplace_back([&] {
      while (!done && IsAnswered(*talker, Probe(*talker))) {
      }
      unanswered += !done;
    });
  }
  // So that the accept thread is always handing one over.
  std::atomic<int> strangers = 0, open = 0;
  const auto end = std::chrono::steady_clock::now() + kAtMost;
  std::vector<std::thread> crowd;
  for (int i = 0; i < kConnecting; ++i) {
    crowd.emplace_back([&] {
      while (strangers++ < kStrangers && std::chrono::steady_clock::now() < end) {
        FrameClient stranger(port);
        open += !stranger.WaitForClose();
      }
    });
  }
  for (std::thread& thread : crowd) thread.join();
  done = true;
  for (std::thread& thread : sweeps) thread.join();
  EXPECT_EQ(open, 0);
  EXPECT_EQ(unanswered, 0);
  // Neither a failed registration nor anything else has anything to say.
  EXPECT_EQ(log.Text(), "");
}

// What each stranger of a crowd says before it waits for ever.
struct Squat {
  const char* name;
  std::string (*says)();
  bool byteByByte = false;
};

void PrintTo(const Squat& squat, std::ostream* out) { *out << squat.name; }

class Squatters : public testing::TestWithParam<Squat> {};

// More than three times as many as there are places.
constexpr int kSquatters = 100;
// Sent one after another by each squatter, who then waits.
constexpr int kEmptyFrames = 64;

TEST_P(Squatters, CannotKeepANewPeerWaiting) {
  // So that none of them is closed for its silence.
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  // Until the first empty frame has come round.
  Settle();
  const std::vector<uint16_t> wakeUp = OurEndsOfConnectionsTo(port);
  ASSERT_EQ(wakeUp.size(), 1);
  Crowd crowd(port, kSquatters, GetParam().says(), GetParam().byteByByte);
  ASSERT_TRUE(crowd.WaitUntilConnected());

  FrameClient peer(port);
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));
  EXPECT_LE(Accepted(port), AcceptQuota::Get().places());
  // The wake-up connection gave way to nobody.
  EXPECT_THAT(OurEndsOfConnectionsTo(port), testing::Contains(wakeUp.front()));
}

INSTANTIATE_TEST_SUITE_P(
    Saying, Squatters,
    testing::Values(Squat{"TheEmptyFrame", EmptyFrame},
                    // The same to a reader that looks only at its first four bytes.
                    Squat{"AnEmptyFrameWithFlagsAndLengths",
                          [] { return std::string(4, '\0') + std::string(7, '\xff'); }},
                    Squat{"ManyEmptyFrames",
                          [] {
                            std::string frames;
                            for (int i = 0; i < kEmptyFrames; ++i) frames += EmptyFrame();
                            return frames;
                          }},
                    Squat{"AllOfARequestButItsLastByteByByte",
                          [] {
                            std::string probe = ProbeBytes();
                            probe.pop_back();
                            return probe;
                          },
                          /*byteByByte=*/true},
                    Squat{"OneRequest", [] { return ProbeBytes(); }},
                    Squat{"AReplyToNoCall", [] { return ProbeBytes(/*request=*/false); }}),
    [](const testing::TestParamInfo<Squat>& info) { return std::string(info.param.name); });

TEST(Squatters, CannotPushOutAPeerInMidCall) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors();
  // One request that a program has fetched, and one that waits in its queue.
  FrameClient fetching(port);
  const Frame fetchedCall = fetching.Request(kServedProgram, 1);
  fetching.Send(fetchedCall);
  RpcCallContext* fetched = RpcThr::FetchNewCall();
  FrameClient queueing(port);
  const Frame queuedCall = queueing.Request(kServedProgram, 1);
  const uint64_t received = serverStats->rpc.callsRecd.value();
  queueing.Send(queuedCall);
  ASSERT_TRUE(WaitUntil([&] { return serverStats->rpc.callsRecd.value() > received; }));
  Settle();

  Crowd crowd(port, kSquatters, EmptyFrame());
  ASSERT_TRUE(crowd.WaitUntilConnected());
  FrameClient peer(port);
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));

  const NumberMsg reply = Number(7);
  EXPECT_EQ(RpcThr::SendReply(fetched, &reply), 0);
  EXPECT_TRUE(IsAnsweredAlready(fetching, fetchedCall));
  RpcCallContext* queued = RpcThr::FetchNewCall();
  EXPECT_EQ(RpcThr::SendReply(queued, &reply), 0);
  EXPECT_TRUE(IsAnsweredAlready(queueing, queuedCall));
}

// Until every place is taken and the strangers that wait for one have had it.
[[nodiscard]] bool AllPlacesChangedHands(uint16_t port) {
  return WaitUntil(
      [&] { return Queued(port) == 0 && Accepted(port) == AcceptQuota::Get().places(); });
}

// Strangers that call the host once each, one after another, and stay. Once every place is taken,
// each takes the place of the connection silent longest, when all the others are peers too.
std::vector<std::unique_ptr<FrameClient>> CallersThatStay(uint16_t port, int count) {
  std::vector<std::unique_ptr<FrameClient>> callers;
  for (int i = 0; i < count; ++i) {
    callers.push_back(std::make_unique<FrameClient>(port));
    EXPECT_TRUE(CallsTheHost(*callers.back()));
  }
  return callers;
}

// Sends `request` and answers it with `data`, which must outlive the answer, on another thread.
std::future<int> AnswerBeyondWhatTheKernelHolds(FrameClient& peer, const Frame& request,
                                                std::string& data) {
  peer.Send(request);
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  return std::async(std::launch::async, [ctx, &data] {
    const NumberMsg reply = Number(7);
    return RpcThr::SendReply(ctx, &reply, Cut(data, 4));
  });
}

// Until a reply has filled what the kernel holds for a peer that reads nothing yet.
bool WaitUntilAReplyWaitsForItsPeer() {
  return WaitUntil(
      [] { return AnyConnection([](const auto& row) { return row.writenotifyenabled(); }); });
}

TEST(Squatters, CannotCutOffAReplyThatThePeerIsSlowToRead) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  FrameClient peer(port);
  const Frame request = peer.Request(kServedProgram, 1);
  std::string data = Pattern(kTooMuchToBuffer);
  std::future<int> sent = AnswerBeyondWhatTheKernelHolds(peer, request, data);
  ASSERT_TRUE(WaitUntilAReplyWaitsForItsPeer());

  Crowd crowd(port, 2 * AcceptQuota::Get().places(), EmptyFrame());
  ASSERT_TRUE(crowd.WaitUntilConnected());
  ASSERT_TRUE(AllPlacesChangedHands(port));
  // Then strangers that are heard after the peer, so that it would be the next to give way.
  const auto callers = CallersThatStay(port, AcceptQuota::Get().places() - 1);
  const std::optional<Frame> answer = peer.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.callid(), request.header.callid());
  EXPECT_EQ(answer->data.size(), data.size());
  EXPECT_TRUE(answer->data == data);
  EXPECT_EQ(sent.get(), 0);
}

// A request of a stranger without credentials that the process refuses, not having carried it out.
struct Refusal {
  const char* name;
  int program;
  int procedure;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class RefusedStrangers : public testing::TestWithParam<Refusal> {};

// The kernel holds about 5,000 refusals for a stranger with the narrowest window, most of them in
// the process's send buffer of 256 KiB, and the transport stops reading the stranger when 1,024
// more wait; its receive buffer takes what is left of these.
constexpr int kRefusedRequests = 8192;

// Strangers that take every place, each with a crowd of requests that the process answers at once,
// and read none of the answers, which fill what the kernel holds for them.
[[nodiscard]] bool StrangersDoNotRead(uint16_t port,
                                      const std::function<Frame(FrameClient&)>& request,
                                      std::vector<std::unique_ptr<FrameClient>>* strangers) {
  // With the wake-up connection they take every place.
  const int count = AcceptQuota::Get().places() - 1;
  for (int i = 0; i < count; ++i) {
    strangers->push_back(
        std::make_unique<FrameClient>(port, Loopback(1), standin::Window::kNarrowest));
    std::string requests;
    for (int n = 0; n < kRefusedRequests; ++n) requests += request(*strangers->back()).Encode();
    if (!strangers->back()->SendBytes(requests)) return false;
  }
  return AllPlacesChangedHands(port) && WaitUntil([&] {
           return CountConnections([](const auto& row) { return row.writenotifyenabled(); }) ==
                  count;
         });
}

TEST_P(RefusedStrangers, ThatDoNotReadTheRefusalsCannotKeepANewPeerWaiting) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  // The administration program says so for each request that it refuses.
  const CapturedStderr output;
  const Refusal& asked = GetParam();
  std::vector<std::unique_ptr<FrameClient>> refused;
  ASSERT_TRUE(StrangersDoNotRead(
      port, [&](FrameClient& stranger) { return stranger.Request(asked.program, asked.procedure); },
      &refused));

  FrameClient peer(port);
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));
}

INSTANTIATE_TEST_SUITE_P(
    Asking, RefusedStrangers,
    testing::Values(Refusal{"AHandshakeWithoutATicket", kHandshakeProgram, ChallengeResponseProc},
                    Refusal{"AnUnknownProcedureOfTheHandshake", kHandshakeProgram,
                            ChallengeResponseProc + 1},
                    Refusal{"AnUnknownProcedureOfTheAdministration", kAdminProgram,
                            RemoveIpFromBindingProc + 1}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// Anybody may ask the administration program, and what it does may be done again, so its replies
// keep no place while they wait to be written.
TEST(Strangers, ThatDoNotReadTheAdministrationsAnswersCannotKeepANewPeerWaiting) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  std::vector<std::unique_ptr<FrameClient>> probing;
  ASSERT_TRUE(StrangersDoNotRead(port, Probe, &probing));

  FrameClient peer(port);
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));
}

// A peer that has made a request of us, and that we call back over the connection that it opened.
struct Callee {
  explicit Callee(uint16_t port) : peer(port), request(peer.Request(kServedProgram, 1)) {
    peer.Send(request);
    ctx = RpcThr::FetchNewCall();
    binding = ctx->binding;
  }

  [[nodiscard]] bool Answer() {
    const NumberMsg reply = Number(7);
    return RpcThr::SendReply(std::exchange(ctx, nullptr), &reply) == 0 &&
           IsAnsweredAlready(peer, request);
  }
  // Returns once the peer has our request in hand.
  void Call(uint16_t procedure = kEcho) {
    calls.push_back(StartCall(binding, procedure));
    if (std::optional<Frame> ours = peer.Receive()) requests.push_back(*ours);
  }
  [[nodiscard]] bool AnswerCall(size_t index) {
    return peer.Send(peer.ReplyTo(requests.at(index), requests.at(index).message));
  }

  // Ours, and our requests as the peer got them. They outlive the peer, whose close ends the calls
  // that still wait, so that a test that fails does not hang.
  std::vector<std::future<int>> calls;
  std::vector<Frame> requests;
  FrameClient peer;
  const Frame request;
  RpcCallContext* ctx = nullptr;  // Its request, until it is answered.
  RpcBinding* binding = nullptr;
};

[[nodiscard]] bool Ends(const std::future<int>& call) {
  return WaitUntil([&] { return !IsPending(call); });
}

// What else kept the place of the connection of a peer that we call, and ended before the crowd.
enum class Overlap { kNothing, kAnotherCallOfOurs, kItsOwnRequest };

const char* NameOf(Overlap overlap) {
  switch (overlap) {
    case Overlap::kAnotherCallOfOurs:
      return "AnotherCallOfOurs";
    case Overlap::kItsOwnRequest:
      return "ItsOwnRequest";
    default:
      return "Nothing";
  }
}

void PrintTo(Overlap overlap, std::ostream* out) { *out << NameOf(overlap); }

class CalledPeers : public testing::TestWithParam<Overlap> {};

TEST_P(CalledPeers, CannotBePushedOutBySquattersUntilOurCallEnds) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors();
  Callee callee(port);
  if (GetParam() != Overlap::kItsOwnRequest) {
    ASSERT_TRUE(callee.Answer());
  }
  if (GetParam() == Overlap::kAnotherCallOfOurs) callee.Call();
  callee.Call();
  ASSERT_EQ(callee.requests.size(), callee.calls.size());
  std::future<int>& call = callee.calls.back();
  // Whatever ends now must not let go of the place that `call` keeps.
  if (GetParam() == Overlap::kItsOwnRequest) {
    ASSERT_TRUE(callee.Answer());
  }
  if (GetParam() == Overlap::kAnotherCallOfOurs) {
    ASSERT_TRUE(callee.AnswerCall(0));
    ASSERT_TRUE(Ends(callee.calls[0]));
    EXPECT_EQ(callee.calls[0].get(), 0);
  }
  Settle();

  Crowd crowd(port, kSquatters, EmptyFrame());
  ASSERT_TRUE(crowd.WaitUntilConnected());
  FrameClient peer(port);
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));
  EXPECT_TRUE(IsPending(call));

  ASSERT_TRUE(callee.AnswerCall(callee.requests.size() - 1));
  ASSERT_TRUE(Ends(call));
  EXPECT_EQ(call.get(), 0);
  // The connection is in the line again. Squatters would give way before it, so they leave first.
  crowd.End();
  peer.Close();
  ASSERT_TRUE(WaitUntil([&] { return Accepted(port) == 2; }));
  const auto callers = CallersThatStay(port, AcceptQuota::Get().places() - 1);
  EXPECT_TRUE(callee.peer.WaitForClose());
}

INSTANTIATE_TEST_SUITE_P(After, CalledPeers,
                         testing::Values(Overlap::kNothing, Overlap::kAnotherCallOfOurs,
                                         Overlap::kItsOwnRequest),
                         [](const testing::TestParamInfo<Overlap>& info) {
                           return std::string(NameOf(info.param));
                         });

// Only a time-out bounds how long a peer that never answers keeps its place, so a call without one
// keeps none.
TEST(CalledPeers, ArePushedOutOnceOurCallTimesOutAndWhenItHasNoTimeOut) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors();
  Callee timed(port);
  Callee untimed(port);
  ASSERT_TRUE(timed.Answer());
  ASSERT_TRUE(untimed.Answer());
  timed.Call();
  untimed.Call(static_cast<uint16_t>(kEcho | kUntimed));
  ASSERT_EQ(timed.requests.size(), 1);
  ASSERT_EQ(untimed.requests.size(), 1);
  Tick(RpcBinding::MaxTimeout + 1);
  ASSERT_TRUE(Ends(timed.calls[0]));
  EXPECT_EQ(timed.calls[0].get(), ETIMEDOUT);

  // Each of the two, and the wake-up connection, holds a place.
  const auto callers = CallersThatStay(port, AcceptQuota::Get().places() - 1);
  EXPECT_TRUE(timed.peer.WaitForClose());
  EXPECT_TRUE(untimed.peer.WaitForClose());
  ASSERT_TRUE(Ends(untimed.calls[0]));
  EXPECT_EQ(untimed.calls[0].get(), ECONNABORTED);
}

// Whatever a request asks, its reply ends: a stranger that does not read it loses its connection,
// and with it its place, to the reply's time-out.
TEST(Strangers, ThatAskNeverToTimeOutAndDoNotReadTheReplyLoseTheirPlaceToItsTimeOut) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  FrameClient stranger(port, Loopback(1), standin::Window::kNarrowest);
  Frame request = stranger.Request(kServedProgram, 1);
  request.header.set_donottimeout(true);
  std::string data = Pattern(kTooMuchToBuffer);
  std::future<int> sent = AnswerBeyondWhatTheKernelHolds(stranger, request, data);
  ASSERT_TRUE(WaitUntilAReplyWaitsForItsPeer());
  const int taken = AcceptQuota::Get().taken();

  Tick(RpcBinding::TimeoutSeconds() + 1);
  const bool closed = WaitUntil([&] { return AcceptQuota::Get().taken() == taken - 1; });
  // So that an answering thread that waited for the stranger would not wait for ever.
  stranger.Reset();
  EXPECT_TRUE(closed);
  EXPECT_EQ(sent.get(), 0);
}

// Whether an answer returns while its peer reads nothing. If it does not, the peer goes, or the
// thread that answers would wait for it for ever.
[[nodiscard]] bool ReturnsWhileUnread(std::future<int>& sent, FrameClient& peer) {
  if (Ends(sent)) return true;
  peer.Reset();
  return false;
}

// The host's program, which answers each request with Number(7) and so many bytes of raw data on a
// thread of its own, as long as it lives.
class Host {
 public:
  explicit Host(uint16_t port, size_t dataLen = 0)
      : port_(port), data_(Pattern(dataLen)), thread_([this] { Serve(); }) {}
  ~Host() {
    FrameClient last(port_);
    last.Send(last.Request(kServedProgram, kStop));
    thread_.join();
  }

  // The requests that SendReply has returned for.
  uint64_t answered() const { return answered_; }

 private:
  static constexpr int kStop = 99;

  void Serve() {
    const NumberMsg reply = Number(7);
    const iovec piece = {const_cast<char*>(data_.data()), data_.size()};
    const std::span<const iovec> data =
        data_.empty() ? std::span<const iovec>() : std::span(&piece, 1);
    for (bool stop = false; !stop;) {
      RpcCallContext* ctx = RpcThr::FetchNewCall();
      stop = ctx->procedureId == kStop;
      (void)RpcThr::SendReply(ctx, &reply, data);
      ++answered_;
    }
  }

  const uint16_t port_;
  const std::string data_;
  std::atomic<uint64_t> answered_ = 0;
  std::thread thread_;
};

// The transport has the reply once SendReply returns, whether or not the peer ever reads it, and
// the caller's memory is its own again.
TEST(Strangers, ThatNeverReadTheirRepliesCannotHoldAHostThread) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  FrameClient stranger(port);
  const Frame request = stranger.Request(kServedProgram, 1);
  std::string data = Pattern(kTooMuchToBuffer);
  std::future<int> sent = AnswerBeyondWhatTheKernelHolds(stranger, request, data);
  ASSERT_TRUE(ReturnsWhileUnread(sent, stranger));
  EXPECT_EQ(sent.get(), 0);
  ASSERT_TRUE(WaitUntilAReplyWaitsForItsPeer());

  data.assign(data.size(), '-');
  const std::optional<Frame> answer = stranger.Receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.callid(), request.header.callid());
  EXPECT_TRUE(answer->data == Pattern(kTooMuchToBuffer));
}

// What a stranger asks for over and over, without reading the answers.
struct Asking {
  const char* name;
  int program;
  int procedure;
};

void PrintTo(const Asking& asking, std::ostream* out) { *out << asking.name; }

// The connection whose answer waits for the kernel to take it, as the administration lists it.
std::optional<RpcConnectionInfo> WaitingForRoom() {
  QueryBindingsResponse rows;
  (void)Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
    RpcBinding::QueryBindings(&rows, 0, done, arg, wa);
  });
  for (const RpcConnectionInfo& row : rows.connections()) {
    if (row.writenotifyenabled()) return row;
  }
  return std::nullopt;
}

class UnreadAnswers : public testing::TestWithParam<Asking> {};

// Answers that wait for room in the kernel are all that a peer which does not read can make the
// transport hold for it, however many requests it has sent: from then on it is not read, until it
// reads again.
TEST_P(UnreadAnswers, StopTheReadingOfTheirConnectionUntilTheyAreTaken) {
  // Far fewer in a batch than the backlog of requests that stops the reading in any case.
  constexpr int kBatch = 256;
  constexpr int kMostBatches = 64;
  HeldClock clock;
  const uint16_t port = StartRpc();
  // The administration program says so for each request that it refuses.
  const CapturedStderr output;
  const Host host(port);
  FrameClient stranger(port, Loopback(1), standin::Window::kNarrowest);
  const auto ask = [&] { return stranger.Request(GetParam().program, GetParam().procedure); };
  const bool toTheHost = GetParam().program == kServedProgram;
  const uint64_t before = serverStats->rpc.callsRecd.value();
  uint64_t sent = 0;
  const auto allAnswered = [&] {
    return serverStats->rpc.callsRecd.value() - before == sent &&
           (!toTheHost || host.answered() == sent);
  };
  std::optional<RpcConnectionInfo> waiting;
  for (int batch = 0; batch < kMostBatches && !waiting; ++batch) {
    std::string requests;
    for (int i = 0; i < kBatch; ++i) requests += ask().Encode();
    ASSERT_TRUE(stranger.SendBytes(requests));
    sent += kBatch;
    ASSERT_TRUE(WaitUntil([&] {
      waiting = WaitingForRoom();
      return waiting || allAnswered();
    }));
  }
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->readnotifydisabled());
  const uint64_t read = serverStats->rpc.callsRecd.value();
  const Frame last = ask();
  ASSERT_TRUE(stranger.Send(last));
  Settle();
  EXPECT_EQ(serverStats->rpc.callsRecd.value(), read);

  bool answered = false;
  for (uint64_t i = 0; i <= sent && !answered; ++i) {
    const std::optional<Frame> answer = stranger.Receive();
    ASSERT_TRUE(answer);
    answered = answer->header.callid() == last.header.callid();
  }
  EXPECT_TRUE(answered);
}

INSTANTIATE_TEST_SUITE_P(
    Asking, UnreadAnswers,
    testing::Values(Asking{"TheHostsProgram", kServedProgram, 1},
                    Asking{"TheAdministration", kAdminProgram, TraceLevelProc},
                    Asking{"AnUnknownProcedureOfTheAdministration", kAdminProgram,
                           RemoveIpFromBindingProc + 1},
                    Asking{"AHandshakeWithoutATicket", kHandshakeProgram, ChallengeResponseProc}),
    [](const testing::TestParamInfo<Asking>& info) { return std::string(info.param.name); });

// A peer that sends many requests to the host's program and reads none of the answers costs the
// host no thread, and others are served meanwhile.
TEST(Strangers, ThatPipelineToTheHostAndReadNothingHoldUpNeitherItNorItsOtherPeers) {
  constexpr uint64_t kPipelined = 8192;
  constexpr int kSteadyCalls = 20;
  HeldClock clock;
  const uint16_t port = StartRpc();
  // One thread, whose answers soon fill what the kernel holds for the stranger.
  const Host host(port, kKiB);
  FrameClient stranger(port, Loopback(1), standin::Window::kNarrowest);
  std::string requests;
  for (uint64_t i = 0; i < kPipelined; ++i) {
    requests += stranger.Request(kServedProgram, 1).Encode();
  }
  ASSERT_TRUE(stranger.SendBytes(requests));
  ASSERT_TRUE(WaitUntilAReplyWaitsForItsPeer());

  FrameClient steady(port);
  for (int i = 0; i < kSteadyCalls; ++i) {
    ASSERT_TRUE(IsAnswered(steady, steady.Request(kServedProgram, 1))) << i;
  }
  FrameClient newcomer(port);
  EXPECT_TRUE(IsAnswered(newcomer, Probe(newcomer)));
}

// Gives back a request that a program was handed, as the program does once it is done with it.
int ReleaseRequest(RpcBinding* binding, RpcCallContext* ctx) {
  return Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
    binding->ReleaseResources(ctx, done, arg, wa);
  });
}

// Reads the raw data of a request that the host holds, as the host does, on a thread of its own.
// Returns once the read has begun.
std::future<int> ReadData(RpcCallContext* ctx, std::string& room) {
  const auto started = std::make_shared<std::atomic<bool>>(false);
  std::future<int> read = std::async(std::launch::async, [ctx, &room, started] {
    const iovec piece = {room.data(), room.size()};
    return Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
      ctx->binding->GetData(ctx, {&piece, 1}, done, arg, wa);
      *started = true;
    });
  });
  EXPECT_TRUE(WaitUntil([&] { return started->load(); }));
  // The start was posted before.
  Settle();
  return read;
}

// Nor can it make the host's read of its raw data wait for ever, by sending less than it said.
TEST(Strangers, ThatAskNeverToTimeOutAndHoldBackTheirDataHaveTheReadTimeOut) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  FrameClient stranger(port);
  const std::string data = Pattern(64 * kKiB);
  Frame request = stranger.Request(kServedProgram, 1, "", data);
  request.header.set_donottimeout(true);
  const std::string frame = request.Encode();
  ASSERT_TRUE(stranger.SendBytes(std::string_view(frame).substr(0, frame.size() - 1)));
  RpcCallContext* ctx = RpcThr::FetchNewCall();

  std::string room(data.size(), '\0');
  std::future<int> read = ReadData(ctx, room);
  Tick(RpcBinding::TimeoutSeconds() + 1);
  const bool ended = Ends(read);
  stranger.Reset();
  EXPECT_TRUE(ended);
  EXPECT_EQ(read.get(), ETIMEDOUT);
  (void)ReleaseRequest(ctx->binding, ctx);
}

// A frame that has begun to arrive holds what has been read of it, and the connection's place, so
// one that brings no byte for as long as a newcomer has for its first frame is closed, whatever
// came before it; one that goes on arriving, however slowly, is not.
TEST(Strangers, ThatStopInTheMiddleOfAFrameAreClosedOnceNoByteOfItHasComeForTheTimeOut) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  FrameClient inPrefix(port), inMessage(port), inData(port), slow(port);
  for (FrameClient* peer : {&inPrefix, &inMessage, &inData, &slow}) {
    ASSERT_TRUE(IsAnswered(*peer, Probe(*peer)));
  }
  constexpr size_t kPartOfPrefix = 5;
  ASSERT_TRUE(inPrefix.SendBytes(Probe(inPrefix).Encode().substr(0, kPartOfPrefix)));
  std::string probe = Probe(inMessage).Encode();
  probe.pop_back();
  ASSERT_TRUE(inMessage.SendBytes(probe));
  // The host has asked for the data, so the rest is the peer's to send.
  const std::string data = Pattern(64 * kKiB);
  const std::string request = inData.Request(kServedProgram, 1, "", data).Encode();
  ASSERT_TRUE(inData.SendBytes(std::string_view(request).substr(0, request.size() - kKiB)));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  std::string room(data.size(), '\0');
  std::future<int> read = ReadData(ctx, room);
  const Frame slowProbe = Probe(slow);
  const std::string slowBytes = slowProbe.Encode();
  ASSERT_TRUE(slow.SendBytes(slowBytes.substr(0, 1)));
  Settle();

  clock.Advance(std::chrono::seconds(AcceptQuota::kFirstFrameSeconds - 1));
  Settle();
  ASSERT_TRUE(slow.SendBytes(slowBytes.substr(1, 1)));
  Settle();
  clock.Advance(std::chrono::seconds(2));
  Settle();
  EXPECT_TRUE(inPrefix.WaitForClose());
  EXPECT_TRUE(inMessage.WaitForClose());
  const bool ended = Ends(read);
  // Or the host's read would wait for the stranger.
  inData.Reset();
  EXPECT_TRUE(ended);
  EXPECT_EQ(read.get(), ETIMEDOUT);
  ASSERT_TRUE(slow.SendBytes(slowBytes.substr(2)));
  EXPECT_TRUE(IsAnsweredAlready(slow, slowProbe));
  (void)ReleaseRequest(ctx->binding, ctx);
}

// A frame that waits for room to grow holds what has been read of it and makes no progress, however
// much of it waits in the kernel, so it is closed once the host has taken nothing for the time-out.
TEST(Strangers, WhoseFrameWaitsForRoomToGrowAreClosedAfterTheTimeOut) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  // Two of these pass the strangers' share, the second by the one frame that may.
  const std::string large(3 * ReadBudget::kStrangersShare.bytes / 4, 'l');
  FrameClient first(port), second(port), waiting(port);
  // It has been heard, so only its frame's stall can close it.
  ASSERT_TRUE(IsAnswered(waiting, Probe(waiting)));
  const uint64_t before = serverStats->rpc.callsRecd.value();
  uint64_t received = 0;
  for (FrameClient* sender : {&first, &second}) {
    ASSERT_TRUE(sender->Send(sender->Request(kServedProgram, 1, large)));
    ASSERT_TRUE(
        WaitUntil([&] { return serverStats->rpc.callsRecd.value() == before + received + 1; }));
    ++received;
  }
  // More than the kernel takes before the frame waits, and less than it holds.
  const std::string frame = waiting.Request(kServedProgram, 1, large).Encode();
  ASSERT_TRUE(waiting.SendBytes(std::string_view(frame).substr(0, 64 * kKiB)));
  Settle();

  clock.Advance(std::chrono::seconds(AcceptQuota::kFirstFrameSeconds + 1));
  Settle();
  EXPECT_TRUE(waiting.WaitForClose());
  for (uint64_t i = 0; i < received; ++i) RpcThr::RejectCall(RpcThr::FetchNewCall());
}

// The rest of a frame that waits for the transport is not the peer's to send: its raw data until
// the host asks for it, and anything while the peer's replies are still being written, however
// slowly the peer takes them.
TEST(Peers, AreNotClosedWhileTheTransportHoldsTheirFrameBack) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  FrameClient waiting(port);
  const std::string data = Pattern(64 * kKiB);
  const Frame request = waiting.Request(kServedProgram, 1, "", data);
  ASSERT_TRUE(waiting.Send(request));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  FrameClient unread(port, Loopback(1), standin::Window::kNarrowest);
  // Two, so that the kernel takes bytes of the second as the peer reads the first.
  ASSERT_TRUE(unread.SendBytes(unread.Request(kServedProgram, 1).Encode() +
                               unread.Request(kServedProgram, 1).Encode()));
  const std::string reply = Pattern(kTooMuchToBuffer);
  const NumberMsg answer = Number(7);
  const std::vector<iovec> replyPieces = {PieceOf(Bytes(reply))};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(RpcThr::SendReply(RpcThr::FetchNewCall(), &answer, replyPieces), 0);
  }
  const Frame next = Probe(unread);
  const std::string nextBytes = next.Encode();
  constexpr size_t kPartOfPrefix = 5;
  ASSERT_TRUE(unread.SendBytes(nextBytes.substr(0, kPartOfPrefix)));
  ASSERT_TRUE(WaitUntilAReplyWaitsForItsPeer());
  Settle();
  const auto stall = std::chrono::seconds(AcceptQuota::kFirstFrameSeconds);
  clock.Advance(stall - std::chrono::seconds(1));
  Settle();
  std::optional<Frame> written = unread.Receive();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->data.size(), reply.size());
  Settle();
  clock.Advance(stall - std::chrono::seconds(1));
  Settle();

  std::string room(data.size(), '\0');
  EXPECT_EQ(ReadData(ctx, room).get(), 0);
  EXPECT_TRUE(room == data);
  EXPECT_EQ(RpcThr::SendReply(ctx, &answer), 0);
  EXPECT_TRUE(IsAnsweredAlready(waiting, request));

  // The peer's time runs from the moment that the last of the replies was written.
  written = unread.Receive();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->data.size(), reply.size());
  Settle();
  clock.Advance(stall - std::chrono::seconds(1));
  Settle();
  ASSERT_TRUE(unread.SendBytes(nextBytes.substr(kPartOfPrefix)));
  EXPECT_TRUE(IsAnsweredAlready(unread, next));
}

// The place that a reply keeps goes with its connection, whenever that closes.
TEST(Squatters, TakeThePlaceOfAPeerThatLeavesWithItsReplyUnwritten) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  FrameClient peer(port, Loopback(1), standin::Window::kNarrowest);
  std::string data = Pattern(kTooMuchToBuffer);
  std::future<int> sent =
      AnswerBeyondWhatTheKernelHolds(peer, peer.Request(kServedProgram, 1), data);
  ASSERT_TRUE(ReturnsWhileUnread(sent, peer));
  EXPECT_EQ(sent.get(), 0);
  ASSERT_TRUE(WaitUntilAReplyWaitsForItsPeer());
  peer.Reset();

  Crowd crowd(port, 2 * AcceptQuota::Get().places(), EmptyFrame());
  ASSERT_TRUE(crowd.WaitUntilConnected());
  ASSERT_TRUE(AllPlacesChangedHands(port));
  FrameClient newcomer(port);
  EXPECT_TRUE(IsAnswered(newcomer, Probe(newcomer)));
}

TEST(Squatters, ThatAreAllInMidCallKeepANewPeerWaitingUntilOneIsAnswered) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors();
  // The wake-up connection holds the last place.
  const int busyPeers = AcceptQuota::Get().places() - 1;
  std::vector<std::unique_ptr<FrameClient>> busy;
  std::vector<Frame> calls;
  std::vector<RpcCallContext*> requests;
  for (int i = 0; i < busyPeers; ++i) {
    busy.push_back(std::make_unique<FrameClient>(port));
    calls.push_back(busy.back()->Request(kServedProgram, 1));
    busy.back()->Send(calls.back());
    requests.push_back(RpcThr::FetchNewCall());
  }
  FrameClient peer(port);
  const Frame probe = Probe(peer);
  peer.Send(probe);
  // It waits for a place, and does not spin meanwhile.
  EXPECT_TRUE(AcceptThreadSleeps());

  const NumberMsg reply = Number(7);
  EXPECT_EQ(RpcThr::SendReply(requests[0], &reply), 0);
  EXPECT_TRUE(IsAnsweredAlready(*busy[0], calls[0]));
  // Now the one silent longest, since the others are still in mid-call.
  EXPECT_TRUE(busy[0]->WaitForClose());
  EXPECT_TRUE(IsAnsweredAlready(peer, probe));
  for (int i = 1; i < busyPeers; ++i) {
    EXPECT_EQ(RpcThr::SendReply(requests[i], &reply), 0) << i;
    EXPECT_TRUE(IsAnsweredAlready(*busy[i], calls[i])) << i;
  }
}

TEST(Strangers, ThatNeverSpokeGiveWayBeforeAPeerThatCalled) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  const int places = AcceptQuota::Get().places();
  FrameClient peer(port);
  ASSERT_TRUE(CallsTheHost(peer));
  // With the wake-up connection and the peer, they take every place. A reply to no call is dropped,
  // so it says no more than silence does.
  std::vector<std::unique_ptr<FrameClient>> strangers;
  for (int i = 0; i < places - 2; ++i) {
    strangers.push_back(std::make_unique<FrameClient>(port));
    ASSERT_TRUE(strangers.back()->SendBytes(ProbeBytes(/*request=*/false)));
  }
  ASSERT_TRUE(WaitUntil([&] { return Accepted(port) == places; }));
  Settle();

  FrameClient silent(port);
  ASSERT_TRUE(AllPlacesChangedHands(port));
  EXPECT_TRUE(strangers.front()->WaitForClose());
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));
}

TEST(Strangers, ThatFloodThePortCannotCutOffASteadyPeer) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  auto peer = std::make_unique<FrameClient>(port);
  ASSERT_TRUE(CallsTheHost(*peer));
  // Each wave is as many as there are places, and takes them all before the peer calls again.
  constexpr int kWaves = 8;
  std::vector<std::unique_ptr<Crowd>> flood;
  int lost = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    flood.push_back(std::make_unique<Crowd>(port, AcceptQuota::Get().places(), EmptyFrame()));
    ASSERT_TRUE(flood.back()->WaitUntilConnected());
    ASSERT_TRUE(AllPlacesChangedHands(port));
    if (IsAnswered(*peer, Probe(*peer))) continue;
    // As a real peer would, it connects again for the next call.
    ++lost;
    peer = std::make_unique<FrameClient>(port);
    ASSERT_TRUE(CallsTheHost(*peer));
  }
  EXPECT_EQ(lost, 0);
}

// What each stranger of a crowd says once before it waits for ever: nothing that a stranger could
// not say, so none of it makes the stranger a peer.
struct Knock {
  const char* name;
  std::string (*says)();
};

void PrintTo(const Knock& knock, std::ostream* out) { *out << knock.name; }

class KnockingStrangers : public testing::TestWithParam<Knock> {};

TEST_P(KnockingStrangers, GiveWayBeforeAPeerThatTheHostServed) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  FrameClient peer(port);
  ASSERT_TRUE(CallsTheHost(peer));
  Crowd crowd(port, kCrowd, GetParam().says());
  ASSERT_TRUE(crowd.WaitUntilConnected());
  ASSERT_TRUE(AllPlacesChangedHands(port));
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));
}

INSTANTIATE_TEST_SUITE_P(
    Saying, KnockingStrangers,
    testing::Values(Knock{"Nothing", [] { return std::string(); }},
                    Knock{"TheEmptyFrame", EmptyFrame},
                    Knock{"AProbeOfTheAdministration", [] { return ProbeBytes(); }},
                    Knock{
                        "AnUnknownProcedureOfTheAdministration",
                        [] { return FrameBytes(kAdminProgram, RemoveIpFromBindingProc + 1, ""); }},
                    Knock{"AHandshakeWithoutATicket",
                          [] { return FrameBytes(kHandshakeProgram, ChallengeResponseProc, ""); }}),
    [](const testing::TestParamInfo<Knock>& info) { return std::string(info.param.name); });

// In a secure cluster only a frame under the session key shows a peer. A handshake does not: its
// frame, once recorded, can be replayed by anybody, and its ticket opens on each new connection.
class SecureStrangers : public ::testing::Test {
 protected:
  static constexpr char kCluster[] = "secure.cluster";

  // Before the transport starts, which reads them.
  static uint16_t StartSecure(const standin::Authority& authority) {
    Security& security = *Security::GetSecurityInstance();
    EXPECT_EQ(security.SetClusterOption(kCluster, "secure", "true"), 0);
    Key key;
    key.set_key(authority.key(ServerKey));
    EXPECT_EQ(security.SetKey(ServerKey, &key), 0);
    return StartRpcWithFewDescriptors(kFewestDescriptors, kCluster);
  }

  // Takes every place, and all the strangers that wait for one have had it.
  [[nodiscard]] bool Crowded(std::string says = "") {
    crowd_.emplace(port_, kCrowd, std::move(says));
    return crowd_->WaitUntilConnected() && AllPlacesChangedHands(port_);
  }

  const HeldClock clock_;
  const standin::Authority authority_;
  const uint16_t port_ = StartSecure(authority_);
  std::optional<Crowd> crowd_;
};

TEST_F(SecureStrangers, ThatHaveOnlyShakenHandsGiveWayAsAnyOtherDoes) {
  FrameClient handshaker(port_);
  ASSERT_TRUE(handshaker.Authenticate(authority_.Issue()));
  ASSERT_TRUE(Crowded());
  EXPECT_TRUE(handshaker.WaitForClose());
}

TEST_F(SecureStrangers, GiveWayBeforeAPeerThatHasMadeASealedRequest) {
  FrameClient peer(port_);
  ASSERT_TRUE(peer.Authenticate(authority_.Issue()));
  ASSERT_TRUE(IsAnswered(peer, Probe(peer)));
  ASSERT_TRUE(Crowded());
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));
}

TEST_F(SecureStrangers, ThatReplayARecordedHandshakeCannotCutOffAPeer) {
  FrameClient peer(port_);
  ASSERT_TRUE(peer.Authenticate(authority_.Issue()));
  ASSERT_TRUE(IsAnswered(peer, Probe(peer)));
  FrameClient recorded(port_);
  recorded.UseTicket(authority_.Issue());
  AuthenticationReq challenge;
  challenge.set_challenge(1);
  const Frame handshake = recorded.Request(kHandshakeProgram, ChallengeResponseProc, challenge);
  ASSERT_TRUE(IsAnswered(recorded, handshake));
  ASSERT_TRUE(Crowded(handshake.Encode()));
  EXPECT_TRUE(IsAnswered(peer, Probe(peer)));
}

// Bytes of a frame that reached the kernel while the RPC thread was away are progress, although
// the loop has yet to read them when it next looks for frames that have stalled.
TEST(Peers, AreNotClosedInMidFrameForBytesThatArrivedWhileTheLoopWasAway) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  FrameClient peer(port);
  ASSERT_TRUE(IsAnswered(peer, Probe(peer)));
  const Frame probe = Probe(peer);
  const std::string bytes = probe.Encode();
  constexpr size_t kPartOfPrefix = 5;
  ASSERT_TRUE(peer.SendBytes(bytes.substr(0, kPartOfPrefix)));
  Settle();

  StalledTurn turn;
  turn.Hold();
  clock.Advance(std::chrono::seconds(AcceptQuota::kFirstFrameSeconds + 1));
  ASSERT_TRUE(peer.SendBytes(bytes.substr(kPartOfPrefix)));
  turn.Release();
  EXPECT_TRUE(IsAnsweredAlready(peer, probe));
}

// Whether the accept thread has a connection in hand and waits for a place for it, without asking
// the RPC thread anything.
bool AcceptThreadWaitsForAPlace() {
  // The only wait of the accept thread other than epoll.
  constexpr long kFutex = SYS_futex;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "vesk-accept") continue;
    return WaitUntil([&] {
      long call = -1;
      std::ifstream(task.path() / "syscall") >> call;
      return call == kFutex;
    });
  }
  return false;
}

// Peers in mid-call, whose requests the host keeps until the end of the test, that hold every
// place but the wake-up connection's and one.
class PeersInMidCallInAllPlacesButOne {
 public:
  explicit PeersInMidCallInAllPlacesButOne(uint16_t port) {
    for (int i = 0; i < AcceptQuota::Get().places() - 2; ++i) {
      peers_.push_back(std::make_unique<FrameClient>(port));
      peers_.back()->Send(peers_.back()->Request(kServedProgram, 1));
      held_.push_back(RpcThr::FetchNewCall());
    }
  }
  ~PeersInMidCallInAllPlacesButOne() {
    for (RpcCallContext* ctx : held_) (void)ReleaseRequest(ctx->binding, ctx);
  }

 private:
  std::vector<std::unique_ptr<FrameClient>> peers_;
  std::vector<RpcCallContext*> held_;
};

TEST(Newcomers, WhoseRequestArrivedBeforeRoomIsMadeAreAnsweredFirst) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  const int places = AcceptQuota::Get().places();
  const PeersInMidCallInAllPlacesButOne busy(port);
  StalledTurn turn;
  turn.Hold();
  // The newcomer takes the last place, and its request is in the kernel before the RPC thread has
  // looked at its socket; the next one waits for room.
  FrameClient newcomer(port);
  const Frame probe = Probe(newcomer);
  ASSERT_TRUE(newcomer.Send(probe));
  ASSERT_TRUE(WaitUntil([&] { return Accepted(port) == places; }));
  FrameClient next(port);
  ASSERT_TRUE(AcceptThreadWaitsForAPlace());
  turn.Release();

  EXPECT_TRUE(IsAnsweredAlready(newcomer, probe));
  EXPECT_TRUE(IsAnswered(next, Probe(next)));
}

// A crowd whose requests all arrive while the RPC thread is busy has each of them read once before
// one of its connections gives way, and the search for room passes each connection a bounded
// number of times, however many of them it has to read.
TEST(Strangers, ThatAllAskAtOnceAreReadInOneSearchThatPassesEachOfThemTwiceAtMost) {
  // Twice the fewest places, and room in the limit for the crowd's own ends.
  constexpr rlim_t kDescriptors = 2 * kFewestDescriptors;
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kDescriptors);
  const int places = AcceptQuota::Get().places();
  std::vector<std::unique_ptr<FrameClient>> crowd;
  // Every place but the wake-up connection's.
  for (int i = 0; i < places - 1; ++i) crowd.push_back(std::make_unique<FrameClient>(port));
  ASSERT_TRUE(WaitUntil([&] { return Accepted(port) == places; }));
  Settle();

  StalledTurn turn;
  turn.Hold();
  for (auto& stranger : crowd) ASSERT_TRUE(stranger->Send(Probe(*stranger)));
  FrameClient next(port);
  ASSERT_TRUE(AcceptThreadWaitsForAPlace());
  turn.Release();

  EXPECT_TRUE(IsAnswered(next, Probe(next)));
  EXPECT_LE(AcceptQuota::Get().mostLookedAt(), 2 * static_cast<uint64_t>(places));
  for (auto& stranger : crowd) stranger->Reset();
}

// A stranger that keeps the transport answering it: it writes requests of the administration
// program without a pause and reads every answer, so that the kernel always takes the next one,
// until its connection is closed or its time is up. It lets no more wait for their answers than it
// takes to keep the transport busy, so that it leaves soon once asked to.
class Streamer {
 public:
  static constexpr int kBatch = 64;
  static constexpr uint64_t kMostUnanswered = 16 * kBatch;
  static constexpr std::chrono::seconds kStreamsFor{10};

  explicit Streamer(uint16_t port) : client_(port) {
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch += Probe(client_).Encode();
    writer_ = std::async(std::launch::async, [this, batch] { return Write(batch); });
    reader_ = std::async(std::launch::async, [this] { Read(); });
  }
  ~Streamer() {
    stop_ = true;
    if (writer_.valid()) writer_.wait();
    reader_.wait();
  }

  [[nodiscard]] bool WaitUntilAnswered() {
    return WaitUntil([&] { return answers_ > 0; });
  }
  // True when the connection was closed before the stranger stopped writing on its own.
  [[nodiscard]] bool WasCutOff() { return !writer_.get(); }

 private:
  bool Write(const std::string& batch) {
    const auto end = std::chrono::steady_clock::now() + kStreamsFor;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      if (!WaitForRoom() || !client_.SendBytes(batch)) return false;
      sent_ += kBatch;
    }
    done_ = true;
    return true;
  }
  // False once the connection has ended.
  bool WaitForRoom() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return readerEnded_ || sent_ < answers_ + kMostUnanswered; });
    return !readerEnded_;
  }
  void Read() {
    while (!(done_ && answers_ == sent_) && client_.Receive()) {
      std::lock_guard lock(mutex_);
      ++answers_;
      answered_.notify_one();
    }
    std::lock_guard lock(mutex_);
    readerEnded_ = true;
    answered_.notify_one();
  }

  FrameClient client_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> done_ = false;
  std::atomic<uint64_t> sent_ = 0;
  std::mutex mutex_;  // Guards the writer's wait on the two below.
  std::condition_variable answered_;
  std::atomic<uint64_t> answers_ = 0;
  bool readerEnded_ = false;
  std::future<bool> writer_;
  std::future<void> reader_;
};

// A connection is passed over while the transport answers it only for a while, or a stranger that
// never lets the answers stop would keep its place, and every peer's, for as long as it liked.
TEST(Strangers, ThatKeepTheAdministrationAnsweringThemStillGiveWay) {
  HeldClock clock;
  const uint16_t port = StartRpcWithFewDescriptors(kFewestDescriptors);
  const PeersInMidCallInAllPlacesButOne busy(port);
  Streamer stranger(port);
  ASSERT_TRUE(stranger.WaitUntilAnswered());

  FrameClient newcomer(port);
  EXPECT_TRUE(IsAnswered(newcomer, Probe(newcomer)));
  EXPECT_TRUE(stranger.WasCutOff());
}

uint64_t RequestsTaken() { return serverStats->rpc.callsRecd.value(); }

// As many strangers as the loop lets take frames in one turn, at their share each.
constexpr int kCrowdOfATurn = EventLoop::kFramesPerTurn / EventLoop::kFramesPerVisit;

// Work that another thread has posted, such as the host's reply, runs before any more of the frames
// of a crowd that keeps every socket busy, however much work those have made: a turn takes frames
// only once what was waiting when it began has run, so only the turn under way takes its share.
TEST(FairTurns, WorkThatTheHostPostsWaitsForOneTurnOfACrowdsFramesAtMost) {
  const uint16_t port = StartRpc();
  std::vector<std::unique_ptr<Streamer>> crowd;
  for (int i = 0; i < kCrowdOfATurn; ++i) crowd.push_back(std::make_unique<Streamer>(port));
  for (const auto& streamer : crowd) ASSERT_TRUE(streamer->WaitUntilAnswered());
  // Until the crowd's work has piled up as far as it can.
  constexpr uint64_t kManyTurns = 64;
  const uint64_t start = RequestsTaken();
  ASSERT_TRUE(
      WaitUntil([&] { return RequestsTaken() > start + kManyTurns * EventLoop::kFramesPerTurn; }));

  StalledTurn turn;
  turn.Hold();
  const uint64_t posted = RequestsTaken();
  static std::atomic<uint64_t> taken = 0;
  GlobalDispatchWA item;
  GlobalDispatch::ExecuteAt(
      GlobalDispatch::CpuQ_Rpc, [](void*, int) { taken = RequestsTaken(); }, nullptr, 0, 0, &item);
  turn.Release();
  ASSERT_TRUE(WaitUntil([] { return taken != 0; }));
  // And the frames that each stranger had begun before.
  EXPECT_LE(taken - posted, EventLoop::kFramesPerTurn + kCrowdOfATurn);
}

// Notes, on the RPC thread, how many requests the channel had taken when one of its own arrived.
class NotingProgram : public RpcProgram {
 public:
  static constexpr uint32_t kId = 901;

  NotingProgram() : RpcProgram(kId) {
    SetDispatcher([](RpcBinding* binding, RpcCallContext* ctx) {
      noted = RequestsTaken();
      binding->RejectCall(ctx);
    });
  }

  static inline std::atomic<uint64_t> noted = 0;
};

// Runs on the RPC thread in the turn after the one that it is posted in, and notes how many
// requests the channel had taken by then.
class NextTurn {
 public:
  void Post() {
    GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, PostAgain, this, 0, 0, &posted_);
  }
  [[nodiscard]] bool WaitUntilRun() const {
    return WaitUntil([&] { return taken != 0; });
  }

  std::atomic<uint64_t> taken = 0;

 private:
  // Posted from the RPC thread, it runs before whatever the frames of the same turn add.
  static void PostAgain(void* self, int /*err*/) {
    GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, Note, self, 0, 0,
                              &static_cast<NextTurn*>(self)->posted_);
  }
  static void Note(void* self, int /*err*/) {
    static_cast<NextTurn*>(self)->taken = RequestsTaken();
  }

  GlobalDispatchWA posted_;
};

// A turn takes a bounded number of frames in all, and a bounded share from each socket in line;
// one that still has input then waits behind those that have waited longer. So a request that
// arrives behind a crowd's is taken once each of the crowd has had its share, however much each of
// them has sent.
TEST(FairTurns, ARequestBehindACrowdsIsTakenOnceEachOfTheCrowdHasHadItsShare) {
  const uint16_t port = StartRpc();
  ExportProgram(new NotingProgram, GlobalDispatch::CpuQ_Rpc);
  // Each with more than the transport reads at once, and fewer than would stop its reads.
  constexpr int kRequestsEach = 1000;
  std::vector<std::unique_ptr<FrameClient>> crowd;
  for (int i = 0; i < kCrowdOfATurn; ++i) crowd.push_back(std::make_unique<FrameClient>(port));
  FrameClient newcomer(port);
  Settle();

  StalledTurn turn;
  turn.Hold();
  const uint64_t before = RequestsTaken();
  for (const auto& stranger : crowd) {
    std::string requests;
    for (int n = 0; n < kRequestsEach; ++n) requests += Probe(*stranger).Encode();
    ASSERT_TRUE(stranger->SendBytes(requests));
  }
  ASSERT_TRUE(newcomer.Send(newcomer.Request(NotingProgram::kId, 1)));
  // The turn after the one that was held is the first to see any of it.
  NextTurn afterFirst;
  afterFirst.Post();
  turn.Release();
  ASSERT_TRUE(afterFirst.WaitUntilRun());
  EXPECT_LE(afterFirst.taken - before, EventLoop::kFramesPerTurn);
  ASSERT_TRUE(WaitUntil([] { return NotingProgram::noted != 0; }));
  EXPECT_LE(NotingProgram::noted - before, kCrowdOfATurn * EventLoop::kFramesPerVisit + 1);
  for (const auto& stranger : crowd) stranger->Reset();
}

// Whether a new stranger was answered. It has read its answer, so leaving with a reset loses it
// nothing; thousands leaving in order would each hold a port in TIME_WAIT for a minute, and the
// tests that come next would find too few ports left to bind.
[[nodiscard]] bool IsAnsweredAndLeaves(uint16_t port) {
  FrameClient stranger(port);
  const bool answered = IsAnswered(stranger, Probe(stranger));
  stranger.Reset();
  return answered;
}

// Each connects, makes one call and leaves, before the next comes.
void CallOnceAndLeave(uint16_t port, size_t strangers) {
  for (size_t i = 0; i < strangers; ++i) ASSERT_TRUE(IsAnsweredAndLeaves(port));
  Settle();
}

// Those whose connections were still closing.
constexpr size_t kClosing = 128;

// Changes when the binding is taken back for another peer.
uint64_t IdOfPeer(RpcBinding* binding) {
  uint64_t id = 0;
  RpcThr::RunOnRpcThread([&] { id = binding->channel().listing().id; });
  return id;
}

TEST(Strangers, ThatCallOnceAndLeaveLeaveLittleMemoryBehind) {
  const uint16_t port = StartRpc();
  // Until the oldest bindings are taken back.
  CallOnceAndLeave(port, BindingTable::kMaxUnusables);
  const size_t records = BindingTable::Get().RecordCount();
  const size_t resident = ResidentBytes();

  CallOnceAndLeave(port, 4 * BindingTable::kMaxUnusables);
  EXPECT_LE(BindingTable::Get().RecordCount(), records + kClosing);
  if (kResidentMemoryTells) {
    EXPECT_LT(ResidentBytes(), resident + kMiB);
  }
}

TEST(Strangers, ThatCallOnceAndLeaveLeaveLittleMemoryBehindTheBindingsThatProgramsHold) {
  const uint16_t port = StartRpc();
  // Each leaves a request with the program, and is gone before the strangers come.
  constexpr int kHeld = 100;
  std::vector<RpcCallContext*> held;
  for (int i = 0; i < kHeld; ++i) {
    FrameClient left(port);
    left.Send(left.Request(kServedProgram, 1));
    held.push_back(RpcThr::FetchNewCall());
    left.Reset();
  }
  CallOnceAndLeave(port, BindingTable::kMaxUnusables);
  const size_t records = BindingTable::Get().RecordCount();

  CallOnceAndLeave(port, BindingTable::kMaxUnusables);
  EXPECT_LE(BindingTable::Get().RecordCount(), records + kClosing);

  // Once answered they are taken back too, after those that were free before them.
  std::vector<std::pair<RpcBinding*, uint64_t>> answered;
  for (RpcCallContext* ctx : held) {
    RpcBinding* binding = ctx->binding;
    answered.emplace_back(binding, IdOfPeer(binding));
    EXPECT_EQ(ReleaseRequest(binding, ctx), ESTALE);
  }
  CallOnceAndLeave(port, BindingTable::kMaxUnusables + kHeld);
  for (const auto& [binding, id] : answered) EXPECT_NE(IdOfPeer(binding), id);
  EXPECT_LE(BindingTable::Get().RecordCount(), records + kClosing);
}

TEST(Strangers, ThatCallOnceAndLeaveCannotTakeBackABindingThatAProgramHolds) {
  const uint16_t port = StartRpc();
  FrameClient left(port);
  left.Send(left.Request(kServedProgram, 1));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  const uint64_t id = IdOfPeer(binding);
  // With a reset: a peer that only ends its stream may still read, and keeps its connection until
  // the program has answered.
  left.Reset();

  CallOnceAndLeave(port, 2 * BindingTable::kMaxUnusables);
  EXPECT_EQ(IdOfPeer(binding), id);
  EXPECT_EQ(ReleaseRequest(binding, ctx), ESTALE);
}

TEST(Strangers, ARequestAnsweredAfterItsBindingServesAnotherPeerLeavesThatPeersRequestsHeld) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  FrameClient first(port);
  first.Send(first.Request(kServedProgram, 1));
  RpcCallContext* old = RpcThr::FetchNewCall();
  RpcBinding* binding = old->binding;
  first.Reset();
  Settle();
  // Its record is taken back at last, and the next peer gets it.
  clock.Advance(std::chrono::seconds(BindingTable::kRecycleAfterSeconds + 1));
  Settle();
  FrameClient second(port);
  second.Send(second.Request(kServedProgram, 1));
  RpcCallContext* current = RpcThr::FetchNewCall();
  ASSERT_EQ(current->binding, binding);
  const uint64_t id = IdOfPeer(binding);
  EXPECT_EQ(ReleaseRequest(binding, old), ESTALE);
  second.Reset();

  CallOnceAndLeave(port, 2 * BindingTable::kMaxUnusables);
  EXPECT_EQ(IdOfPeer(binding), id);
  EXPECT_EQ(ReleaseRequest(binding, current), ESTALE);
}

// The addresses that the connections of `binding` are for. On the RPC thread.
std::vector<uint32_t> ConnectionIps(RpcBinding* binding) {
  std::vector<uint32_t> ips;
  for (const auto& conn : binding->channel().connections()) ips.push_back(conn->ip());
  return ips;
}

// A stranger that names three addresses has a connection for each. Once our side names it by the
// first alone, the refresh of its binding drops the other two. One that runs out of memory at any
// step leaves the connections as they were or as they are to be, never half dropped; and the
// refresh after it finishes the work.
TEST(Strangers, ThatOurSideNamesByOneOfTheirAddressesKeepAllOrOnlyThatOne) {
  StartRpc();
  constexpr uint16_t kAdvertisedPort = 4321;
  uint64_t failures = 0;
  for (uint64_t n = 1;; ++n) {
    ASSERT_LT(n, 50u) << "no refresh ran through";
    // Only ever parsed; new each time, so that each stranger is a peer of its own.
    const uint32_t first = 0x0a000100 + 4 * n;
    const std::vector<uint32_t> named = {first, first + 1, first + 2};
    std::unique_ptr<FrameClient> stranger = PeerFrom(first);
    Frame call = stranger->Request(kServedProgram, 1);
    call.header.set_port(kAdvertisedPort);
    for (const uint32_t ip : named) call.header.add_ipaddr(ip);
    ASSERT_TRUE(stranger->Send(call));
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    RpcBinding* const binding = ctx->binding;
    ASSERT_EQ(RpcThr::SendRawReply(ctx, Bytes("answer")), 0);

    std::vector<uint32_t> before, after;
    bool failed = false;
    RpcThr::RunOnRpcThread([&] {
      before = ConnectionIps(binding);
      EXPECT_EQ(RpcBinding::GetBindingTo({&first, 1}, kAdvertisedPort, ListenPort, false, nullptr,
                                         ServerKey),
                binding);
      {
        const FailingAllocation failing(n);
        try {
          BindingTable::Get().Refresh(binding);
        } catch (const std::bad_alloc&) {
          EXPECT_TRUE(failing.Failed());
        }
        failed = failing.Failed();
      }
      after = ConnectionIps(binding);
    });
    ASSERT_EQ(before, named);
    EXPECT_THAT(after, testing::AnyOf(named, testing::ElementsAre(first)))
        << "when allocation " << n << " failed";
    Settle();  // The refresh that naming it posted.
    std::vector<uint32_t> settled;
    RpcThr::RunOnRpcThread([&] { settled = ConnectionIps(binding); });
    EXPECT_THAT(settled, testing::ElementsAre(first));
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace vesk::test
