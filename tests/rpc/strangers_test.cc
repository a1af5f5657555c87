// Anybody may connect to our port. Strangers that say nothing, or say one thing and leave, must not
// take from the process the descriptors and the memory that its own calls need.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fs/rpc/accept_quota.h"
#include "fs/rpc/binding_table.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Freed memory is held back to catch its later use, so resident memory tells nothing.
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif

// Far below what the crowd would take.
constexpr rlim_t kFewDescriptors = 128;
constexpr int kCrowd = 300;

// The quota reads the limit once, so it has to be lowered before the transport starts.
uint16_t StartRpcWithFewDescriptors() {
  rlimit limit;
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = kFewDescriptors;
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  return StartRpc();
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

// Whether the accept thread is asleep in every one of a number of looks at it. A thread that spins
// is seen running.
bool AcceptThreadSleeps() {
  constexpr int kLooks = 20;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name != "vesk-accept") continue;
    for (int i = 0; i < kLooks; ++i) {
      Settle();
      std::string stat;
      std::getline(std::ifstream(task.path() / "stat"), stat);
      // The state follows the name, which is in parentheses.
      if (stat.substr(stat.rfind(')') + 2, 1) != "S") return false;
    }
    return true;
  }
  return false;
}

// Strangers in a process of their own, so that their descriptors are not ours. They connect, say
// nothing, and leave when this ends.
class SilentCrowd {
 public:
  SilentCrowd(uint16_t port, int size) {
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

  ~SilentCrowd() { End(); }

  // True once every stranger has connected.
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
  [[noreturn]] static void RunChild(uint16_t port, int size, int ready, int end) {
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    const sockaddr_in address = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {}};
    const timeval patience = {10, 0};
    for (int i = 0; i < size; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) _exit(1);
    }
    const char byte = 1;
    if (write(ready, &byte, 1) != 1) _exit(1);
    char ignored;
    while (read(end, &ignored, 1) > 0) {
    }
    _exit(0);
  }

  pid_t pid_ = 0;
  UniqueFd ready_;
  UniqueFd end_;
};

TEST(Strangers, ThatCrowdThePortLeaveTheDescriptorsOfOurOwnCalls) {
  const uint16_t port = StartRpcWithFewDescriptors();
  TestServer server;
  const CapturedStderr output;
  SilentCrowd crowd(port, kCrowd);
  ASSERT_TRUE(crowd.WaitUntilConnected());
  // Until the accept thread has taken all that it will of the crowd and the wake-up connection.
  ASSERT_TRUE(WaitUntil([&] { return Accepted(port) + Queued(port) == kCrowd + 1; }));
  EXPECT_LE(Accepted(port), static_cast<int>(kFewDescriptors / 2));
  EXPECT_GT(Queued(port), 0);

  // A new connection, a write, and its reply.
  EXPECT_EQ(Call(server.Bind()), 0);
  EXPECT_EQ(Call(server.Bind()), 0);
  EXPECT_FALSE(output.Contains("error 24")) << output.Text();
  EXPECT_TRUE(AcceptThreadSleeps());

  // The places come back, and what waited in the backlog is taken and let go in turn.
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
  // The wake-up connection and the talker hold a place each, so the last of these wait in the
  // backlog, with `late` behind them.
  constexpr int kBeyond = 8;
  const int acceptedSilent = places - 2;
  std::vector<std::unique_ptr<FrameClient>> silent;
  for (int i = 0; i < places + kBeyond; ++i) silent.push_back(std::make_unique<FrameClient>(port));
  FrameClient late(port);
  const int queued = kBeyond + 2 + 1;
  ASSERT_TRUE(WaitUntil([&] { return Accepted(port) == places && Queued(port) == queued; }));

  clock.Advance(std::chrono::seconds(AcceptQuota::kFirstFrameSeconds - 1));
  Settle();
  EXPECT_EQ(Accepted(port), places);

  clock.Advance(std::chrono::seconds(2));
  Settle();
  for (int i = 0; i < acceptedSilent; ++i) EXPECT_TRUE(silent[i]->WaitForClose()) << i;
  EXPECT_TRUE(IsAnswered(late, Probe(late)));
  EXPECT_TRUE(IsAnswered(talker, Probe(talker)));
  // Those accepted since have a time-out of their own.
  EXPECT_TRUE(WaitUntil([&] { return Accepted(port) == 2 + queued; }));
}

size_t ResidentBytes() {
  size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST(Strangers, ThatCallOnceAndLeaveLeaveLittleMemoryBehind) {
  const uint16_t port = StartRpc();
  const auto callOnceAndLeave = [&](size_t strangers) {
    for (size_t i = 0; i < strangers; ++i) {
      FrameClient stranger(port);
      ASSERT_TRUE(IsAnswered(stranger, Probe(stranger)));
    }
    Settle();
  };
  // Until the oldest bindings are taken back.
  callOnceAndLeave(BindingTable::kMaxUnusables);
  const size_t records = BindingTable::Get().RecordCount();
  const size_t resident = ResidentBytes();

  callOnceAndLeave(4 * BindingTable::kMaxUnusables);
  // Those whose connections were still closing.
  constexpr size_t kClosing = 128;
  EXPECT_LE(BindingTable::Get().RecordCount(), records + kClosing);
  if (kResidentMemoryTells) {
    EXPECT_LT(ResidentBytes(), resident + kMiB);
  }
}

TEST(Strangers, ThatCallOnceAndLeaveCannotTakeBackABindingThatAProgramHolds) {
  const uint16_t port = StartRpc();
  FrameClient left(port);
  left.Send(left.Request(kServedProgram, 1));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  const auto idOfPeer = [binding] {
    uint64_t id = 0;
    RpcThr::RunOnRpcThread([&] { id = binding->channel().listing().id; });
    return id;
  };
  const uint64_t id = idOfPeer();
  left.Close();

  for (size_t i = 0; i < 2 * BindingTable::kMaxUnusables; ++i) {
    FrameClient stranger(port);
    ASSERT_TRUE(IsAnswered(stranger, Probe(stranger)));
  }
  Settle();
  EXPECT_EQ(idOfPeer(), id);
  EXPECT_EQ(Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
              binding->ReleaseResources(ctx, done, arg, wa);
            }),
            ESTALE);
}

}  // namespace
}  // namespace vesk::test
