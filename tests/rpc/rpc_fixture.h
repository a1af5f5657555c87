#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <semaphore>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fs/common/base/unique_fd.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/dispatch/dispatch.h"
#include "fs/rpc/program.h"
#include "fs/rpc/rpc_thr.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "standin/frame_client.h"
#include "standin/frame_server.h"
#include "standin/test_program.h"
#include "tests/support/wait_until.h"

namespace vesk::test {

using namespace fs;
using standin::Break;
using standin::Frame;
using standin::FrameClient;
using standin::FrameServer;
using standin::kDelayedEcho;
using standin::kEcho;
using standin::kEchoData;
using standin::kNeverAnswer;
using standin::kPatternData;
using standin::kTestProgram;
using standin::Loopback;
using standin::Number;
using standin::NumberMsg;
using standin::Pattern;
using standin::Rule;

inline constexpr int kAdminProgram = 3001;
inline constexpr int kHandshakeProgram = 4001;
// What StartRpc exports for RpcThr::FetchNewCall.
inline constexpr int kServedProgram = 900;
inline constexpr uint16_t kUntimed = RpcBinding::kDoNotTimeoutBit;
inline constexpr size_t kKiB = 1 << 10;
inline constexpr size_t kMiB = 1 << 20;
// More than the socket buffers of a connection to a SlowReader hold.
inline constexpr size_t kTooMuchToBuffer = 4 * kMiB;

// Starts the transport with its timer held, so that nothing times out unless the test ticks and a
// lost wake-up hangs instead of being covered up. Returns the port.
uint16_t StartRpc(const char* cluster = nullptr, uint16_t port = 0);
void Tick(int ticks = 1);
// Returns once the RPC thread has dealt with all that was posted before.
void Settle();

// A stand-in that serves the test program on so many addresses, from 127.0.0.2.
struct TestServer : FrameServer {
  explicit TestServer(int addresses = 1, const standin::Authority* authority = nullptr,
                      int receiveBuffer = 0);

  Rule On(int procedure) { return FrameServer::On({kTestProgram, procedure}); }
  std::vector<standin::Call> Calls(int procedure) { return log().Calls({kTestProgram, procedure}); }
  [[nodiscard]] bool WaitForCalls(int procedure, int count) {
    return log().WaitForCount({kTestProgram, procedure}, count);
  }
  RpcBinding* Bind(const char* cluster = nullptr) const;

  standin::TestProgram program{*this};
};

struct SlowReader : TestServer {
  explicit SlowReader(int addresses = 1) : TestServer(addresses, nullptr, 16 * kKiB) {}
};

RpcBinding* Bind(std::vector<uint32_t> ips, uint16_t port, const char* cluster = nullptr);
int CountConnections(RpcBinding* binding, ConnectState state);
// Makes a first call and waits until every address is connected.
void ConnectAll(RpcBinding* binding, int addresses);

std::span<const uint8_t> Bytes(std::string_view text);
std::string Text(std::span<const uint8_t> bytes);
// `count` pieces of about equal length.
std::vector<iovec> Cut(std::string& bytes, size_t count);

// Calls the test program with Number(n). A reply that is not the echo of that fails the test.
int Call(RpcBinding* binding, uint16_t procedure = kEcho, uint64_t n = 42, std::string send = "",
         std::string* receive = nullptr);
// The same on another thread.
std::future<int> StartCall(RpcBinding* binding, uint16_t procedure, uint64_t n = 42,
                           std::string send = "", std::string* receive = nullptr);
bool IsPending(const std::future<int>& call);

// Runs an asynchronous operation, `start(callback, arg, wa)`, from the RPC thread to its end.
int Await(const std::function<void(CallbackFunc*, void*, RpcWorkArea*)>& start);
// Until the programs of this process hold no request that came over `binding`.
[[nodiscard]] bool WaitUntilRequestsEnd(RpcBinding* binding);

// Keeps calling while it lives. A call that fails fails the test.
class SteadyCalls {
 public:
  explicit SteadyCalls(RpcBinding* binding, int threads = 2);
  ~SteadyCalls();

  // Until each thread has ended the call that it is making, and one more.
  [[nodiscard]] bool WaitForEachThread() const;

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::atomic<int>> done_;
  std::vector<std::thread> threads_;
};

// Keeps the RPC thread in the middle of a turn, after it has looked for events, until released;
// what arrives meanwhile waits for the next turn's look.
class StalledTurn {
 public:
  StalledTurn();
  ~StalledTurn() { Release(); }

  // Returns once the RPC thread is held.
  void Hold();
  void Release();

 private:
  enum State { kReleased, kHeld, kStalled };

  static int Stall(int fd);

  static inline std::atomic<State> state_ = kReleased;
  UniqueFd wake_;
};

// A program that keeps what it is handed, on the RPC thread, so that its requests wait for the
// transport. Never destroyed, since the transport keeps pointing at it.
struct Keeper : RpcProgram {
  Keeper() : RpcProgram(kTestProgram) { ExportProgram(this, GlobalDispatch::CpuQ_Rpc); }
  void RequestArrived(RpcBinding*, RpcCallContext* ctx, uint16_t, uint32_t, const void*) override {
    kept.push_back(ctx);
  }
  void RefuseAll() {
    RpcThr::RunOnRpcThread([this] {
      for (RpcCallContext* ctx : std::exchange(kept, {})) ctx->binding->RejectCall(ctx);
    });
  }
  size_t Count() {
    size_t count = 0;
    RpcThr::RunOnRpcThread([&] { count = kept.size(); });
    return count;
  }
  std::vector<RpcCallContext*> kept;  // RPC thread only.
};

// How many connections of all bindings, as the administration program lists them, match; and
// whether any does.
int CountConnections(const std::function<bool(const RpcConnectionInfo&)>& matches);
bool AnyConnection(const std::function<bool(const RpcConnectionInfo&)>& matches);
// Whether the transport reads any connection no more for now.
bool AnyIsNoLongerRead();

// A peer of our port that the transport takes to come from `ip`, although it is on loopback. With
// `attachTo` it joins that binding without a first frame; with `stream`, its socket is there too,
// to be read byte by byte.
std::unique_ptr<FrameClient> PeerFrom(uint32_t ip, RpcBinding* attachTo = nullptr,
                                      standin::Window window = standin::Window::kUsual,
                                      standin::Socket** stream = nullptr);
// `frame` as a peer at `far` sends it, naming that address and a port of its own, so that all the
// peer's connections share one binding.
Frame FromPeerAt(uint32_t far, Frame frame);
// A request that reads the trace level, and so changes nothing.
Frame Probe(FrameClient& peer);
bool IsAnswered(FrameClient& peer, const Frame& request);
// Whether `peer` gets the reply to `call`, which it has sent.
bool IsAnsweredAlready(FrameClient& peer, const Frame& call);
// Calls the host's program, which answers. Only that, or answering a call of ours, makes a stranger
// a peer.
[[nodiscard]] bool CallsTheHost(FrameClient& peer);
// A peer that has read small answers, one at a time, until it has earned `calls` calls in hand.
[[nodiscard]] bool ShowsThatItReads(FrameClient& peer, size_t calls);
// `count` requests of `peer` to the host's program, as one stream of bytes; with `sent`, their
// headers too.
std::string Requests(FrameClient& peer, size_t count, std::vector<RpcHeader>* sent = nullptr);
// `count` calls of `peer`, which has earned them, in the hands of the host's threads.
std::vector<RpcCallContext*> CallsInHand(FrameClient& peer, size_t count);
// The oldest request that waits for the host, or none. A hang-up may take requests back from the
// host's queue at any time, so the count and the fetch are one step of the RPC thread's.
RpcCallContext* TakeWaitingRequest();
// The host refuses each request that waits for it, until none does.
void RefuseWaitingRequests();
// The host answers each request that it is handed with `reply` as raw bytes, until none waits for
// it; with `handed`, it notes their headers in that order. Returns how many it answered.
size_t AnswerWhatTheHostIsHanded(const std::string& reply,
                                 std::vector<RpcHeader>* handed = nullptr);
// The requests that the transport has read, of all connections.
uint64_t Received();
// What all peers' replies that wait to be written weigh.
size_t PeersReplies();

// A blocking connection of this process to `port` on 127.0.0.1, from port `from` there, which a
// connection that has just been reset may have left. Fails the test, and returns none, when the
// port is taken.
UniqueFd ConnectFromPort(uint16_t from, uint16_t port);

// Holds the RPC thread once the transport has handed the next request to its program, and before a
// program that answers on that thread runs it, until the hold is let go: so such a request is
// carried out after whatever the test does meanwhile.
class LateAnswers {
 public:
  LateAnswers();
  // Lets go, if that has not been done.
  ~LateAnswers();

  // Until the RPC thread is held.
  [[nodiscard]] bool WaitUntilHeld();
  // Returns once the request that was held has been carried out.
  void LetGo();

 private:
  static void Hold(void* self, int err);

  GlobalDispatchWA wa_;
  std::binary_semaphore held_{0};
  std::binary_semaphore mayGoOn_{0};
  const uint64_t requestsBefore_;
  std::atomic<bool> letGo_ = false;  // Also before the hold has begun, which then never does.
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Freed memory is held back to catch its later use, so resident memory tells nothing.
inline constexpr bool kResidentMemoryTells = false;
#else
inline constexpr bool kResidentMemoryTells = true;
#endif
size_t ResidentBytes();
// The most that has been resident since the last ForgetPeakResident, or since the process began.
size_t PeakResidentBytes();
void ForgetPeakResident();

}  // namespace vesk::test
