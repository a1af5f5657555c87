/*
 * Drives the RPC layer from test threads: starts it, steps its timer, calls through it, and plays
 * its peers over loopback sockets. Work on channels and timers is run on the RPC thread through
 * RunOnRpcThread, which returns once that work has run, so lambdas may capture locals by
 * reference. StartRpc has to come first, as it initializes that thread. Some helpers stop a thread
 * in the middle of its work, and these need their release before anything else can wait on that
 * thread.
 */
#include "tests/rpc/rpc_fixture.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "fs/rpc/binding_table.h"
#include "fs/rpc/call_timer.h"
#include "fs/rpc/peer.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/reply_window.h"
#include "fs/rpc/server.h"
#include "fs/rpc/socket.h"
#include "fs/rpc/stats.h"
#include "fs/rpc/tcp.h"

namespace vesk::test {
namespace {

// Served addresses start at Loopback(2), so 3 addresses give Loopback(2), (3) and (4); the tests'
// own sockets use Loopback(1).
standin::ServerOptions Options(int addresses, const standin::Authority* authority, int buffer) {
  standin::ServerOptions options = {
      .addresses = {}, .authority = authority, .receive_buffer = buffer};
  for (int i = 0; i < addresses; ++i) options.addresses.push_back(Loopback(2 + i));
  return options;
}

}  // namespace

uint16_t StartRpc(const char* cluster, uint16_t port) {
  // Kept as an int so that a zero or negative result is reported before it is narrowed to a port.
  const int listening = RpcThr::Initialize(port, cluster, 0, {&kServedProgram, 1});
  EXPECT_GT(listening, 0);
  RpcThr::RunOnRpcThread(CallTimer::HoldForTest);
  return listening;
}

// The ticks run as one function, so nothing else on the RPC thread gets in between them.
void Tick(int ticks) {
  RpcThr::RunOnRpcThread([ticks] {
    for (int i = 0; i < ticks; ++i) CallTimer::Tick();
  });
}

// Each round waits for an empty function to pass through the RPC thread, which gives work posted
// earlier its turn. A chain of posts longer than the rounds can outlast this.
void Settle() {
  // A step may post a few more.
  for (int i = 0; i < 5; ++i) RpcThr::RunOnRpcThread([] {});
}

TestServer::TestServer(int addresses, const standin::Authority* authority, int receiveBuffer)
    : FrameServer(Options(addresses, authority, receiveBuffer)) {}

RpcBinding* TestServer::Bind(const char* cluster) const {
  // The qualifier is needed: a plain Bind would find this member and hide the free function.
  return test::Bind(addresses(), port(), cluster);
}

RpcBinding* Bind(std::vector<uint32_t> ips, uint16_t port, const char* cluster) {
  return RpcBinding::GetBindingTo(ips, port, ListenPort, false, cluster, ServerKey);
}

int CountConnections(RpcBinding* binding, ConnectState state) {
  int count = 0;
  RpcThr::RunOnRpcThread([&] {
    for (const auto& conn : binding->channel().connections()) count += conn->state() == state;
  });
  return count;
}

// The call comes first to set the binding connecting. A failed ASSERT leaves only this helper, so
// the calling test runs on unless it checks for the failure.
void ConnectAll(RpcBinding* binding, int addresses) {
  ASSERT_EQ(Call(binding), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == addresses; }));
}

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

std::string Text(std::span<const uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Splits at size * i / count, so the pieces differ by at most one byte and leave no gap: 10 bytes
// in 3 are cut at 3 and 6, giving 3, 3 and 4. Two bytes in 3 give 0, 1 and 1, and a count of 0
// gives no pieces. The pieces point into the string, which must not be resized or destroyed while
// they are in use.
std::vector<iovec> Cut(std::string& bytes, size_t count) {
  std::vector<iovec> pieces;
  for (size_t i = 0; i < count; ++i) {
    const size_t from = bytes.size() * i / count;
    pieces.push_back({bytes.data() + from, bytes.size() * (i + 1) / count - from});
  }
  return pieces;
}

// The size of *receive on entry is the room offered for reply data; on success it is cut to what
// arrived, and on an error it keeps its size.
int Call(RpcBinding* binding, uint16_t procedure, uint64_t n, std::string send,
         std::string* receive) {
  const NumberMsg request = Number(n);
  NumberMsg reply;
  const std::vector<iovec> room = receive ? Cut(*receive, 3) : std::vector<iovec>();
  ReplyData replyData = {.pieces = room};
  const int err = RpcThr::SendRequest(binding, kTestProgram, procedure, &request,
                                      Cut(send, send.empty() ? 0 : 3), &reply, &replyData);
  if (err != 0) return err;
  EXPECT_EQ(reply.challenge(), n);
  if (receive != nullptr) receive->resize(replyData.received);
  return 0;
}

// The future must be kept: one from std::async blocks in its destructor until the call ends. The
// binding and *receive must outlive the call.
std::future<int> StartCall(RpcBinding* binding, uint16_t procedure, uint64_t n, std::string send,
                           std::string* receive) {
  return std::async(std::launch::async, Call, binding, procedure, n, std::move(send), receive);
}

bool IsPending(const std::future<int>& call) {
  Settle();
  return call.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

// Turns a callback into a blocking call. The start function must lead to exactly one callback:
// with none this waits forever, and a second would set the promise twice. The promise and work
// area live on this stack until then.
int Await(const std::function<void(CallbackFunc*, void*, RpcWorkArea*)>& start) {
  std::promise<int> result;
  RpcWorkArea wa;
  const auto done = [](void* arg, int err) {
    static_cast<std::promise<int>*>(arg)->set_value(err);
  };
  RpcThr::RunOnRpcThread([&] { start(done, &result, &wa); });
  const int err = result.get_future().get();
  Settle();  // The callback may still be inside the promise.
  return err;
}

bool WaitUntilRequestsEnd(RpcBinding* binding) {
  return WaitUntil([&] {
    bool out = true;
    RpcThr::RunOnRpcThread([&] { out = binding->channel().HasRequestsOut(); });
    return !out;
  });
}

// The counters are all made before any thread starts, so the references to them stay good. Each
// thread writes only its own counter, which is also the number it sends. A failed ASSERT ends just
// that thread.
SteadyCalls::SteadyCalls(RpcBinding* binding, int threads) : done_(threads) {
  constexpr int kMaxCalls = 10'000'000;
  for (std::atomic<int>& done : done_) {
    threads_.emplace_back([this, binding, &done] {
      for (; !stop_ && done < kMaxCalls; ++done) ASSERT_EQ(Call(binding, kEcho, done), 0);
    });
  }
}

// Each thread finishes the call it is in before it sees the flag, so the binding must still be
// usable here.
SteadyCalls::~SteadyCalls() {
  stop_ = true;
  for (std::thread& thread : threads_) thread.join();
}

bool SteadyCalls::WaitForEachThread() const {
  return std::all_of(done_.begin(), done_.end(), [](const std::atomic<int>& done) {
    // Two more, since the next call to finish may have begun before this look: at 5, the call that
    // makes it 6 may already be out, but the one that makes it 7 began later.
    const int goal = done + 2;
    return WaitUntil([&] { return done >= goal; });
  });
}

// The connection is really over loopback, but the RPC layer is told that the accepted end comes
// from the given ip. The pointer put in *stream is owned by the returned client and dies with it.
std::unique_ptr<FrameClient> PeerFrom(uint32_t ip, RpcBinding* attachTo, standin::Window window,
                                      standin::Socket** stream) {
  uint16_t port = 0;
  UniqueFd listener;
  EXPECT_EQ(OpenListener(&port, &listener), 0);
  std::unique_ptr<standin::Socket> connected = standin::Socket::Connect(Loopback(1), port, window);
  if (!connected) throw std::runtime_error("refused by a listener of the test");
  if (stream != nullptr) *stream = connected.get();
  auto peer = std::make_unique<FrameClient>(std::move(connected));
  UniqueFd accepted;
  EXPECT_TRUE(WaitUntil([&] {
    // A failed accept gives -1, which leaves the descriptor empty and so asks for another try.
    accepted.reset(accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK));
    return static_cast<bool>(accepted);
  }));
  // Adding and attaching share one function, so the RPC thread cannot read from the socket before
  // it is attached.
  RpcThr::RunOnRpcThread([&] {
    Socket* socket = Socket::AddSocketForReadEvents(std::move(accepted), PackPeer(ip, port),
                                                    ListenPort, Socket::Kind::kFrames);
    if (attachTo == nullptr) return;
    BindingTable::Get().Refresh(attachTo);
    EXPECT_NE(attachTo->channel().Attach(socket), nullptr);
  });
  return peer;
}

StalledTurn::StalledTurn() {
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  wake_.reset(ends[1]);
  g_Server.load()->ListenOnOtherFd(UniqueFd(ends[0]), Stall);
}

// The state goes from held to stalled to released. It is set before the byte is written, because
// Stall returns at once in any other state. The wait ends when Stall has changed it, so the other
// thread is then known to be inside Stall.
void StalledTurn::Hold() {
  state_ = kHeld;
  const char byte = 1;
  EXPECT_EQ(write(wake_.get(), &byte, 1), 1);
  state_.wait(kHeld);
}

void StalledTurn::Release() {
  state_ = kReleased;
  state_.notify_all();
}

int StalledTurn::Stall(int fd) {
  char byte;
  // The byte is read even when there is no hold left, as after an early Release, so it cannot wake
  // the listener again.
  if (read(fd, &byte, 1) != 1 || state_ != kHeld) return 0;
  state_ = kStalled;
  state_.notify_all();
  state_.wait(kStalled);
  return 0;
}

UniqueFd ConnectFromPort(uint16_t from, uint16_t port) {
  UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in ours = {AF_INET, htons(from), {htonl(Loopback(1))}, {}};
  const sockaddr_in theirs = {AF_INET, htons(port), {htonl(Loopback(1))}, {}};
  // Address reuse has to be set before bind, which could otherwise fail while an old connection
  // from this port lingers in TIME_WAIT.
  if (!sock || !SetSocketOption(sock.get(), SOL_SOCKET, SO_REUSEADDR, 1) ||
      bind(sock.get(), reinterpret_cast<const sockaddr*>(&ours), sizeof ours) != 0 ||
      connect(sock.get(), reinterpret_cast<const sockaddr*>(&theirs), sizeof theirs) != 0) {
    ADD_FAILURE() << "cannot connect from port " << from << ": " << std::strerror(errno);
    return {};
  }
  return sock;
}

// The count is taken before the hold is queued, so a request that arrives in between still
// triggers it.
LateAnswers::LateAnswers() : requestsBefore_(serverStats->rpc.callsRecd.value()) {
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, Hold, this, 0, 0, &wa_);
}

// The queued hold uses this object and its work area, so it has to be finished before they go.
LateAnswers::~LateAnswers() {
  if (!letGo_) LetGo();
}

// Asks again in each turn of the RPC thread, which reads frames between its turns; a request that
// arrives meanwhile has its program queued after this.
void LateAnswers::Hold(void* self, int /*err*/) {
  auto* hold = static_cast<LateAnswers*>(self);
  if (hold->letGo_) return;
  if (serverStats->rpc.callsRecd.value() == hold->requestsBefore_) {
    GlobalDispatch::Execute(Hold, self, 0, 0, &hold->wa_);
    return;
  }
  hold->held_.release();
  hold->mayGoOn_.acquire();
}

// Takes the one permit that the hold gives, so a second call would time out and return false.
bool LateAnswers::WaitUntilHeld() { return held_.try_acquire_for(std::chrono::seconds(30)); }

// Once the flag is seen, the hold asks no more, so nothing of it is left after the Settle().
void LateAnswers::LetGo() {
  // Set before the permit is given: a hold that still polls sees the flag, and one that already
  // blocks gets the permit.
  letGo_ = true;
  mayGoOn_.release();
  Settle();
}

int CountConnections(const std::function<bool(const RpcConnectionInfo&)>& matches) {
  QueryBindingsResponse rows;
  Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
    RpcBinding::QueryBindings(&rows, 0, done, arg, wa);
  });
  return static_cast<int>(
      std::count_if(rows.connections().begin(), rows.connections().end(), matches));
}

bool AnyConnection(const std::function<bool(const RpcConnectionInfo&)>& matches) {
  return CountConnections(matches) > 0;
}

bool AnyIsNoLongerRead() {
  return AnyConnection([](const auto& row) { return row.readnotifydisabled(); });
}

Frame FromPeerAt(uint32_t far, Frame frame) {
  constexpr uint16_t kAdvertisedPort = 4321;
  frame.header.set_port(kAdvertisedPort);
  frame.header.add_ipaddr(far);
  return frame;
}

Frame Probe(FrameClient& peer) {
  RpcTraceRequest request;
  request.set_level(-1);
  return peer.Request(kAdminProgram, TraceLevelProc, request);
}

// Looks only at the next frame received, so an earlier reply left unread makes this false.
bool IsAnswered(FrameClient& peer, const Frame& request) {
  peer.Send(request);
  const std::optional<Frame> reply = peer.Receive();
  return reply && reply->rejection() == 0 && reply->header.callid() == request.header.callid();
}

bool IsAnsweredAlready(FrameClient& peer, const Frame& call) {
  const std::optional<Frame> reply = peer.Receive();
  return reply && reply->rejection() == 0 && reply->header.callid() == call.header.callid();
}

// The test thread plays the host here. No other request may be waiting, or the fetch could take
// that one and answer the wrong call.
bool CallsTheHost(FrameClient& peer) {
  const Frame call = peer.Request(kServedProgram, 1);
  if (!peer.Send(call)) return false;
  const NumberMsg reply = Number(7);
  return RpcThr::SendReply(RpcThr::FetchNewCall(), &reply) == 0 && IsAnsweredAlready(peer, call);
}

bool ShowsThatItReads(FrameClient& peer, size_t calls) {
  // Multiplies before dividing, and rounds down: if the weight were 3 and the earning 2, 5 calls
  // would need 15 / 2 = 7 round trips.
  const size_t answers = calls * ReplyWindow::kLeastWeight / ReplyWindow::kLeastEarning;
  for (size_t i = 0; i < answers; ++i) {
    if (!CallsTheHost(peer)) return false;
  }
  return true;
}

std::string Requests(FrameClient& peer, size_t count, std::vector<RpcHeader>* sent) {
  std::string stream;
  for (size_t i = 0; i < count; ++i) {
    const Frame request = peer.Request(kServedProgram, 1);
    if (sent != nullptr) sent->push_back(request.header);
    stream += request.Encode();
  }
  return stream;
}

// The round trips are over before the batch is sent, so the waiting count is the batch alone and
// each fetch has a request to take. The calls are returned unanswered; the caller has to finish
// them.
std::vector<RpcCallContext*> CallsInHand(FrameClient& peer, size_t count) {
  std::vector<RpcCallContext*> inHand;
  EXPECT_TRUE(ShowsThatItReads(peer, count));
  EXPECT_TRUE(peer.SendBytes(Requests(peer, count)));
  EXPECT_TRUE(WaitUntil([&] { return RpcThr::RequestsWaiting() == count; }));
  for (size_t i = 0; i < count; ++i) inHand.push_back(RpcThr::FetchNewCall());
  return inHand;
}

// The fetch stays a host thread's, since what the RPC thread posts may run after what the host's
// threads post later; meanwhile the RPC thread waits, so that it reads no hang-up.
RpcCallContext* TakeWaitingRequest() {
  // Lives on this stack while the RPC thread uses it, hence the wait for that thread before
  // returning.
  struct Pause {
    GlobalDispatchWA wa;
    std::binary_semaphore paused{0};
    std::binary_semaphore mayGoOn{0};
  } pause;
  const auto wait = [](void* arg, int /*err*/) {
    auto* held = static_cast<Pause*>(arg);
    held->paused.release();
    held->mayGoOn.acquire();
  };
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, wait, &pause, 0, 0, &pause.wa);
  pause.paused.acquire();
  // With the RPC thread paused, the count cannot grow by its reading between the check and the
  // fetch. Null tells the callers' loops that nothing is waiting.
  RpcCallContext* ctx = RpcThr::RequestsWaiting() > 0 ? RpcThr::FetchNewCall() : nullptr;
  pause.mayGoOn.release();
  RpcThr::RunOnRpcThread([] {});  // Once the wait has returned.
  return ctx;
}

void RefuseWaitingRequests() {
  while (RpcCallContext* ctx = TakeWaitingRequest()) RpcThr::RejectCall(ctx);
}

size_t AnswerWhatTheHostIsHanded(const std::string& reply, std::vector<RpcHeader>* handed) {
  size_t answered = 0;
  Settle();
  while (RpcCallContext* ctx = TakeWaitingRequest()) {
    if (handed != nullptr) handed->push_back(ctx->hdr);
    EXPECT_EQ(RpcThr::SendRawReply(ctx, Bytes(reply)), 0);
    ++answered;
    // The reply is queued, and weighed, before the next request is looked for.
    Settle();
  }
  return answered;
}

uint64_t Received() { return serverStats->rpc.callsRecd.value(); }

size_t PeersReplies() { return ReplyShare::Of(ReadBudget::kPeers).held(); }

// The first two fields of statm are total and resident size in pages: 2560 pages of 4096 bytes
// make 10 MiB. An unreadable file gives 0.
size_t ResidentBytes() {
  size_t pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

size_t PeakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    size_t kib = 0;
    // Only the VmHWM line matches and yields the one number; without such a line the result is 0.
    if (std::sscanf(line.c_str(), "VmHWM: %zu kB", &kib) == 1) return kib * kKiB;
  }
  return 0;
}

void ForgetPeakResident() {
  // Sets the peak back to what is resident now.
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace vesk::test
