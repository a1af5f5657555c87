// Blocking calls to a stand-in server in this process, and calls of a host's program that this
// process serves, against bare loopback connections.

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_sockets.h"
#include "bench/bench.h"
#include "fs/common/base/clock.h"
#include "fs/common/security/security.h"
#include "fs/rpc/admin_server.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/process_settings.h"
#include "fs/rpc/rpc_thr.h"
#include "standin/frame_client.h"
#include "standin/frame_server.h"
#include "standin/test_program.h"
#include "tests/support/other_user.h"

namespace vesk::bench {
namespace {

using fs::RpcThr;

constexpr uint32_t kAddress = standin::Loopback(2);
constexpr size_t kSmallMessage = 64;
constexpr size_t kBulkReply = 256 << 10;
constexpr size_t kPageSize = 8 << 10;
constexpr size_t kHostMessage = 64 << 10;
constexpr int kHostProgram = 900;
// A few calls under way: enough that the host's threads and the wire never wait for a request, as
// a pipeliner held to a few calls in hand at the host has.
constexpr int kFewInFlight = 8;

class Peer {
 public:
  explicit Peer(bool secure)
      : server_({.addresses = {kAddress}, .authority = secure ? &authority_ : nullptr}) {
    constexpr char kCluster[] = "bench.cluster";
    server_.log().Keep(standin::RequestLog::Detail::kNothing);
    fs::Security* security = fs::Security::GetSecurityInstance();
    const fs::TicketAndKey ticket = authority_.Issue();
    // Should any of this fail, so does the first call.
    (void)security->SetClusterOption(kCluster, "secure", secure ? "true" : "false");
    (void)security->SetTicketAndKey(fs::ServerKey, kCluster, &ticket);
    (void)RpcThr::Initialize(0, nullptr, 0);
    binding_ = fs::RpcBinding::GetBindingTo(server_.addresses(), server_.port(), fs::ListenPort,
                                            false, kCluster, fs::ServerKey);
  }

  fs::RpcBinding* binding() const { return binding_; }

 private:
  const standin::Authority authority_;
  standin::FrameServer server_;
  const standin::TestProgram program_{server_};
  fs::RpcBinding* binding_;
};

template <bool Secure>
fs::RpcBinding* Binding() {
  static const Peer peer(Secure);
  return peer.binding();
}

// Echoes the messages of one plain connection, and answers requests that came together with one
// write. The full stand-in makes a system call for each reply, and would be what gets measured.
class BatchingPeer {
 public:
  BatchingPeer() {
    listener_->Listen();
    std::thread([listener = listener_] { Echo(*listener->Accept()); }).detach();
    (void)RpcThr::Initialize(0, nullptr, 0);
  }

  fs::RpcBinding* binding() const {
    return fs::RpcBinding::GetBindingTo({&kAddress, 1}, listener_->port(), fs::ListenPort, false,
                                        nullptr, fs::ServerKey);
  }

 private:
  static void Echo(standin::Socket& socket) {
    std::string replies;
    standin::Frame frame;
    while (const auto head = standin::FrameHead::Read(socket, /*secure_prefix=*/false)) {
      if (!head->Open("", &frame)) return;
      frame.header.set_request(false);
      replies += frame.Encode();
      if (!socket.has_buffered() && !socket.Write({std::exchange(replies, {})})) return;
    }
  }

  const std::shared_ptr<standin::Socket> listener_ = standin::Socket::Bind(kAddress, 0);
};

// One thread's calls of kSmallMessage bytes each way.
class SmallCalls {
 public:
  explicit SmallCalls(fs::RpcBinding* binding) : binding_(binding) {
    constexpr size_t kTagAndLength = 2;
    request_.set_key(std::string(kSmallMessage - kTagAndLength, 'q'));
  }

  bool Make() {
    return RpcThr::SendRequest(binding_, standin::kTestProgram, standin::kEcho, &request_,
                               &reply_) == 0;
  }

 private:
  fs::RpcBinding* const binding_;
  fs::Key request_;
  fs::Key reply_;
};

template <bool Secure>
void OneThread(benchmark::State& state) {
  SmallCalls calls(Binding<Secure>());
  for (auto _ : state) {
    if (!calls.Make()) return state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void ManyThreads(benchmark::State& state) {
  constexpr int kThreads = 32;
  constexpr int kCallsEach = 1000;
  static const BatchingPeer peer;
  std::atomic<bool> failed = false;
  const auto run = [&failed, binding = peer.binding()] {
    SmallCalls calls(binding);
    for (int i = 0; i < kCallsEach && !failed; ++i) {
      if (!calls.Make()) failed = true;
    }
  };
  while (state.KeepRunningBatch(kThreads * kCallsEach)) {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(run);
  }
  if (failed) return state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations());
}

void BulkReplies(benchmark::State& state) {
  fs::RpcBinding* binding = Binding<false>();
  std::string memory(kBulkReply, '\0');
  std::vector<iovec> pages;
  for (size_t at = 0; at < kBulkReply; at += kPageSize) pages.push_back({&memory[at], kPageSize});
  const standin::NumberMsg request = standin::Number(kBulkReply);
  standin::NumberMsg reply;
  fs::ReplyData data = {.pieces = pages};
  for (auto _ : state) {
    if (RpcThr::SendRequest(binding, standin::kTestProgram, standin::kPatternData, &request, {},
                            &reply, &data) != 0 ||
        data.received != kBulkReply) {
      return state.SkipWithError("a call failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * kBulkReply);
}

// A tool's calls of this process's administration program. The tool's first change of the trace
// level asks the kernel whose socket the tool's is, which reading the level never does.
template <bool Change>
void AdminCalls(benchmark::State& state) {
  (void)RpcThr::Initialize(0, nullptr, 0);
  standin::FrameClient tool(fs::ListenPort);
  fs::RpcTraceRequest request;
  request.set_level(Change ? 0 : -1);
  for (auto _ : state) {
    const std::optional<standin::Frame> reply =
        tool.Call(fs::RpcAdminServer::kProgramId, fs::TraceLevelProc, request);
    if (!reply || reply->As<fs::RpcTraceResponse>().status() != 0) {
      return state.SkipWithError("a call failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Tools of another user that pipeline their calls of the administration program: changes of the
// trace level, which are refused, against reads of it. Each connection asks the kernel once whose
// socket the tool's is, so that a refusal costs about what a read costs. Acting as another user
// takes root.
template <bool Change>
void StrangersAdminCalls(benchmark::State& state) {
  constexpr int kTools = 4;
  constexpr int kPipelined = 16;
  constexpr int kRaisedLevel = 5;
  (void)RpcThr::Initialize(0, nullptr, 0);
  if (geteuid() != 0) return state.SkipWithError("acting as another user takes root");
  std::vector<standin::FrameClient> tools;
  for (int i = 0; i < kTools; ++i) {
    fs::UniqueFd connection =
        test::ConnectionOfUser(test::kNobody, standin::Loopback(1), fs::ListenPort);
    if (!connection) return state.SkipWithError("another user could not connect");
    tools.emplace_back(std::make_unique<standin::Socket>(connection.release()));
  }
  fs::RpcTraceRequest request;
  request.set_level(Change ? kRaisedLevel : -1);
  const int answer = Change ? EACCES : 0;
  while (state.KeepRunningBatch(kTools * kPipelined)) {
    for (standin::FrameClient& tool : tools) {
      for (int i = 0; i < kPipelined; ++i) {
        if (!tool.Send(tool.Request(fs::RpcAdminServer::kProgramId, fs::TraceLevelProc, request))) {
          return state.SkipWithError("a call failed");
        }
      }
    }
    for (standin::FrameClient& tool : tools) {
      for (int i = 0; i < kPipelined; ++i) {
        const std::optional<standin::Frame> reply = tool.Receive();
        if (!reply || reply->As<fs::RpcTraceResponse>().status() != answer) {
          return state.SkipWithError("a call failed");
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A host's program that the library serves to bare connections. The process serves it once, with
// `threads` threads that each run `fetch`, which never returns. The port, or a negative error.
int ServeHostProgram(int threads, void (*fetch)()) {
  const int program = kHostProgram;
  const int port = RpcThr::Initialize(0, nullptr, 0, {&program, 1});
  for (int i = 0; i < threads && port > 0; ++i) std::thread(fetch).detach();
  return port;
}

// One bare connection to the host's program, whose requests all carry the same message. It frames
// them itself and reads each reply by its length, so that it costs about as little as the bare
// exchange. One thread may send while another receives.
class HostClient {
 public:
  HostClient(int port, std::string message, standin::Window window = standin::Window::kUsual)
      : message_(std::move(message)) {
    socket_ = port > 0 ? standin::Socket::Connect(standin::Loopback(1), port, window) : nullptr;
    // A reply that never comes fails the call after a while, rather than hang the row.
    if (socket_ != nullptr) socket_->SetReadTimeout(std::chrono::seconds(10));
    header_.set_version(fs::kRpcVersion);
    header_.set_epoch(1);
    header_.set_program_proc(fs::PackProgramProc(kHostProgram, 1));
    header_.set_request(true);
    header_.set_connid(1);
    messageXor_ =
        fs::ComputeXor({reinterpret_cast<const uint8_t*>(message_.data()), message_.size()});
  }

  bool connected() const { return socket_ != nullptr; }
  const std::string& message() const { return message_; }
  // The frame of the last reply after its length.
  const std::string& reply() const { return reply_; }
  // For a reader of its own pace. Null when the connection was refused.
  standin::Socket* socket() const { return socket_.get(); }

  bool Send() {
    header_.set_sequence(header_.sequence() + 1);
    header_.set_callid(header_.callid() + 1);
    const std::string header = header_.SerializeAsString();
    const auto headerBytes = reinterpret_cast<const uint8_t*>(header.data());
    const fs::FramePrefix prefix = {
        .totalLen =
            static_cast<uint32_t>(fs::FramePrefix::kPlainSize - fs::FramePrefix::kTotalLenSize +
                                  header.size() + message_.size()),
        .hdrLen = static_cast<uint32_t>(header.size()),
        .msgLen = static_cast<uint32_t>(message_.size()),
        .hdrXor = fs::ComputeXor({headerBytes, header.size()}),
        .msgXor = messageXor_};
    std::array<char, fs::FramePrefix::kPlainSize> prefixBytes;
    prefix.Encode(reinterpret_cast<uint8_t*>(prefixBytes.data()));
    return socket_ != nullptr &&
           socket_->Write({{prefixBytes.data(), prefixBytes.size()}, header, message_});
  }

  bool Receive() {
    uint32_t totalLen;
    return socket_ != nullptr &&
           socket_->Read(reinterpret_cast<char*>(&totalLen), sizeof totalLen) &&
           socket_->Read(&reply_, ntohl(totalLen));
  }

 private:
  const std::string message_;
  uint8_t messageXor_ = 0;
  fs::RpcHeader header_;
  std::unique_ptr<standin::Socket> socket_;
  std::string reply_;
};

// The host's threads echo each message, on one connection. An echo ends with the message, which a
// refusal does not.
class HostEcho {
 public:
  explicit HostEcho(size_t messageBytes)
      : client_(ServeHostProgram(kEchoThreads, Echo), std::string(messageBytes, 'm')) {}

  bool Call() {
    return client_.Send() && client_.Receive() && client_.reply().ends_with(client_.message());
  }

 private:
  static constexpr int kEchoThreads = 4;

  [[noreturn]] static void Echo() {
    for (;;) {
      fs::RpcCallContext* ctx = RpcThr::FetchNewCall();
      (void)RpcThr::SendRawReply(ctx, ctx->decryptedMsg);
    }
  }

  HostClient client_;
};

// Small calls count as calls, as the bare ping-pong does, and others by their bytes.
template <size_t MessageBytes>
void HostCalls(benchmark::State& state) {
  static HostEcho host(MessageBytes);
  for (auto _ : state) {
    if (!host.Call()) return state.SkipWithError("a call failed");
  }
  if (MessageBytes == kSmallMessage) {
    state.SetItemsProcessed(state.iterations());
  } else {
    state.SetBytesProcessed(state.iterations() * MessageBytes);
  }
}

// The host's threads answer each request with as many bytes as its message names, in decimal, once
// they have waited as many milliseconds as it names after them, and count what they have in hand
// and what they have answered.
class SizedReplies {
 public:
  // The process serves the program once, with as many threads as its first caller asks for.
  static int Port(int threads = kThreads) {
    static const int port = ServeHostProgram(threads, Answer);
    return port;
  }
  static std::string MessageFor(size_t bytes, std::chrono::milliseconds wait = {}) {
    return std::to_string(bytes) + ' ' + std::to_string(wait.count());
  }
  // Waits until the host's threads have answered at least `least` requests, and nothing has waited
  // for them nor been in their hands for a while, as it would not be if requests were still on
  // their way to them. False when that does not happen within a few seconds.
  static bool SettleAfter(uint64_t least);

 private:
  static constexpr int kThreads = 2;
  static constexpr size_t kMostBytes = 4 << 20;

  [[noreturn]] static void Answer();

  static inline std::atomic<int> inHand_ = 0;
  static inline std::atomic<uint64_t> answered_ = 0;
};

void SizedReplies::Answer() {
  // Process-wide, since these threads outlive main.
  static const auto* const bytes = new std::string(kMostBytes, 'r');
  for (;;) {
    fs::RpcCallContext* ctx = RpcThr::FetchNewCall();
    ++inHand_;
    const auto message = reinterpret_cast<const char*>(ctx->decryptedMsg.data());
    const char* const end = message + ctx->decryptedMsg.size();
    size_t size = 0;
    int64_t waitMillis = 0;
    const char* const afterSize = std::from_chars(message, end, size).ptr;
    if (afterSize != end) std::from_chars(afterSize + 1, end, waitMillis);
    if (waitMillis > 0) fs::Clock::Sleep(std::chrono::milliseconds(waitMillis));
    size = std::min(size, bytes->size());
    (void)RpcThr::SendRawReply(ctx, {reinterpret_cast<const uint8_t*>(bytes->data()), size});
    ++answered_;
    --inHand_;
  }
}

bool SizedReplies::SettleAfter(uint64_t least) {
  constexpr uint64_t kQuietMillis = 200;
  constexpr uint64_t kPatienceMillis = 10'000;
  constexpr std::chrono::milliseconds kPoll(5);
  const uint64_t deadline = fs::Clock::NowMillis() + kPatienceMillis;
  uint64_t quietSince = fs::Clock::NowMillis();
  uint64_t seen = answered_;
  while (fs::Clock::NowMillis() < deadline) {
    fs::Clock::Sleep(kPoll);
    const uint64_t now = fs::Clock::NowMillis();
    if (answered_ != seen || inHand_ > 0 || RpcThr::RequestsWaiting() > 0 || seen < least) {
      seen = answered_;
      quietSince = now;
    } else if (now - quietSince >= kQuietMillis) {
      return true;
    }
  }
  return false;
}

// Connections that pipeline requests for large replies and read them at a trickle, so that their
// replies stay waiting to be written. It is never destroyed: were its connections closed before the
// process ends, the library would report each reply that it could not write. Its readers end with
// the process, or after a while.
class SlowCrowd {
 public:
  SlowCrowd(int port, int members, int pipelined, size_t replyBytes) {
    for (int i = 0; i < members; ++i) {
      auto& member = members_.emplace_back(std::make_unique<HostClient>(
          port, SizedReplies::MessageFor(replyBytes), standin::Window::kNarrowest));
      for (int sent = 0; sent < pipelined && member->connected(); ++sent) {
        if (!member->Send()) break;
      }
      if (member->connected()) std::thread(Trickle, member->socket()).detach();
    }
    // Each member has been answered at least once, and what the host was handed is answered.
    ready_ =
        std::ranges::all_of(members_, &HostClient::connected) && SizedReplies::SettleAfter(members);
  }

  bool ready() const { return ready_; }

 private:
  static constexpr size_t kBytesPerSecond = 1000;
  static constexpr int kMostSeconds = 120;

  static void Trickle(standin::Socket* socket) {
    std::array<char, kBytesPerSecond> bytes;
    for (int second = 0; second < kMostSeconds; ++second) {
      if (!socket->Read(bytes.data(), bytes.size()) && !socket->timed_out()) return;
      fs::Clock::Sleep(std::chrono::seconds(1));
    }
  }

  std::vector<std::unique_ptr<HostClient>> members_;
  bool ready_ = false;
};

// Connections that each keep `inFlightEach` requests under way, for replies of `replyBytes` that
// the host makes after `wait`. They take turns: one reads a reply whole and sends another request,
// then the next does. So one thread keeps them all busy, as long as the host answers in about the
// order that it was asked, as it does when all requests cost alike.
class PipeliningPeer {
 public:
  PipeliningPeer(int port, int connections, int inFlightEach, size_t replyBytes,
                 std::chrono::milliseconds wait = {})
      : replyBytes_(replyBytes) {
    for (int i = 0; i < connections && started_; ++i) {
      HostClient& client = *clients_.emplace_back(
          std::make_unique<HostClient>(port, SizedReplies::MessageFor(replyBytes, wait)));
      for (int sent = 0; sent < inFlightEach && started_; ++sent) started_ = client.Send();
    }
  }

  bool started() const { return started_; }

  // Reads one reply, of the connection whose turn it is, and sends that connection another request.
  bool Next() {
    HostClient& client = *clients_[turn_];
    turn_ = (turn_ + 1) % clients_.size();
    return client.Receive() && client.reply().size() > replyBytes_ && client.Send();
  }

 private:
  const size_t replyBytes_;
  std::vector<std::unique_ptr<HostClient>> clients_;
  size_t turn_ = 0;
  bool started_ = true;
};

// A peer that keeps `InFlight` calls for large replies under way, beside a crowd of `Crowd`
// connections that ask for larger ones and read them at a trickle, or alone. The crowd's replies
// fill what replies that wait to be written may hold before the peer begins, so that the ratio
// tells how much a slow reader holds back a peer that reads. Many small answers show a hold-back
// more steadily than a few large ones, whose writes take the most of the time.
template <int Crowd, int InFlight = 64>
void PipelinedBesideSlow(benchmark::State& state) {
  constexpr int kInFlight = InFlight;
  constexpr size_t kReplyBytes = 64 << 10;
  constexpr int kCrowdPipelined = 8;
  constexpr size_t kCrowdReply = 4 << 20;
  static const int port = SizedReplies::Port();
  if (port <= 0) return state.SkipWithError("the host's program is not served");
  if constexpr (Crowd > 0) {
    static const auto* const crowd = new SlowCrowd(port, Crowd, kCrowdPipelined, kCrowdReply);
    if (!crowd->ready()) return state.SkipWithError("the crowd's replies did not settle");
  }
  // Never destroyed either, since it leaves calls under way.
  static auto* const peer = new PipeliningPeer(port, 1, kInFlight, kReplyBytes);
  if (!peer->started()) return state.SkipWithError("a call failed");
  for (auto _ : state) {
    if (!peer->Next()) return state.SkipWithError("a call failed");
  }
  state.SetBytesProcessed(state.iterations() * kReplyBytes);
}

// kInFlight calls under way to a host whose kInFlight threads each wait kWait before they answer
// with a few bytes: all on one connection, or one on each of kInFlight connections. With a thread
// free for each call, one connection's calls should be answered as fast as those of as many
// connections, and the ratio tells what share of one connection's calls the host is handed at once.
template <int Connections>
void CallsOfSlowHost(benchmark::State& state) {
  constexpr int kInFlight = 64;
  constexpr std::chrono::milliseconds kWait(5);
  static_assert(kInFlight % Connections == 0);
  static const int port = SizedReplies::Port(kInFlight);
  if (port <= 0) return state.SkipWithError("the host's program is not served");
  // Never destroyed, since it leaves calls under way.
  static auto* const peer =
      new PipeliningPeer(port, Connections, kInFlight / Connections, kSmallMessage, kWait);
  if (!peer->started()) return state.SkipWithError("a call failed");
  for (auto _ : state) {
    if (!peer->Next()) return state.SkipWithError("a call failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void PingPong(benchmark::State& state) {
  BareExchange(kSmallMessage, kSmallMessage)(state);
  state.counters.clear();
  state.SetItemsProcessed(state.iterations());
}

const Row kSmall("rpc_small", OneThread<false>, PingPong, /*goal=*/0.4);
const Row kSmallSecure("rpc_small_secure", OneThread<true>, OneThread<false>, /*goal=*/0.9);
const Row kMany("rpc_many", ManyThreads, PingPong, /*goal=*/2.5);
const Row kAdminChange("rpc_admin_change", AdminCalls<true>, AdminCalls<false>, /*goal=*/0.5);
const Row kAdminRefused("rpc_admin_refused", StrangersAdminCalls<true>, StrangersAdminCalls<false>,
                        /*goal=*/0.67);
const Row kBulk("rpc_bulk", BulkReplies, BareExchange(kSmallMessage, kBulkReply), /*goal=*/0.6);
const Row kHostSmall("rpc_host_small", HostCalls<kSmallMessage>, PingPong, /*goal=*/0.3);
const Row kHostBulk("rpc_host_bulk", HostCalls<kHostMessage>,
                    BareExchange(kHostMessage, kHostMessage), /*goal=*/0.3);
const Row kHostBesideSlow("rpc_host_beside_slow", PipelinedBesideSlow<2>, PipelinedBesideSlow<0>,
                          /*goal=*/0.85);
// The same peer alone, with all its calls under way at the host, against a few: the host should
// write many replies that wait no slower than it writes a few.
const Row kHostDeepPipeline("rpc_host_deep_pipeline", PipelinedBesideSlow<0>,
                            PipelinedBesideSlow<0, kFewInFlight>, /*goal=*/1.0);
const Row kHostPipelined("rpc_host_pipelined", CallsOfSlowHost<1>, CallsOfSlowHost<64>,
                         /*goal=*/0.9);

}  // namespace
}  // namespace vesk::bench
