// Blocking calls to a stand-in server in this process, and calls of a host's program that this
// process serves, against bare loopback connections.

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_sockets.h"
#include "bench/bench.h"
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

// A host's program that the library serves to one connection, whose threads echo each message. The
// connection frames its requests itself and reads each reply by its length, so that it costs about
// as little as the bare exchange; an echo ends with the message, which a refusal does not.
class HostEcho {
 public:
  explicit HostEcho(size_t messageBytes) : message_(messageBytes, 'm') {
    constexpr int kHostProgram = 900;
    constexpr int kFetchingThreads = 4;
    const int program = kHostProgram;
    const int port = RpcThr::Initialize(0, nullptr, 0, {&program, 1});
    for (int i = 0; i < kFetchingThreads && port > 0; ++i) std::thread(Echo).detach();
    socket_ = port > 0 ? standin::Socket::Connect(standin::Loopback(1), port) : nullptr;
    // A reply that never comes fails the call after a while, rather than hang the row.
    if (socket_ != nullptr) socket_->SetReadTimeout(std::chrono::seconds(10));
    header_.set_version(fs::kRpcVersion);
    header_.set_epoch(1);
    header_.set_program_proc(fs::PackProgramProc(kHostProgram, 1));
    header_.set_request(true);
    header_.set_connid(1);
    messageXor_ = fs::ComputeXor({reinterpret_cast<const uint8_t*>(message_.data()), messageBytes});
  }

  bool Call() {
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
    uint32_t totalLen;
    return socket_ != nullptr &&
           socket_->Write({{prefixBytes.data(), prefixBytes.size()}, header, message_}) &&
           socket_->Read(reinterpret_cast<char*>(&totalLen), sizeof totalLen) &&
           socket_->Read(&reply_, ntohl(totalLen)) && reply_.ends_with(message_);
  }

 private:
  [[noreturn]] static void Echo() {
    for (;;) {
      fs::RpcCallContext* ctx = RpcThr::FetchNewCall();
      (void)RpcThr::SendRawReply(ctx, ctx->decryptedMsg);
    }
  }

  const std::string message_;
  uint8_t messageXor_ = 0;
  fs::RpcHeader header_;
  std::unique_ptr<standin::Socket> socket_;
  std::string reply_;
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

}  // namespace
}  // namespace vesk::bench
