#include "tests/fuzz/conversation.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string_view>

#include "fs/common/security/security.h"
#include "fs/rpc/admin_server.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/call_timer.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/peer.h"
#include "fs/rpc/program.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/secure_server.h"
#include "fs/rpc/server.h"
#include "fs/rpc/socket.h"
#include "fs/rpc/tcp.h"
#include "standin/authority.h"
#include "standin/envelope.h"
#include "standin/frame.h"
#include "standin/socket.h"
#include "standin/test_program.h"
#include "tests/fuzz/fuzzer.h"
#include "tests/support/held_clock.h"

namespace vesk::fuzz {
namespace {

using namespace fs;
using standin::Frame;
using standin::Loopback;

// The alternatives that the input chooses from.
enum Step { kConnect, kRequest, kReply, kBytes, kHangUp, kCall, kWait, kSteps };
enum Origin { kThisHost, kOtherHost, kServerHost, kOncPort, kOrigins };
enum Sealing { kSessionKey, kUserKey, kOwnTicket, kAnyTicket, kOfferedKey, kClear, kSealings };
enum Damage { kIntact, kInTwoParts, kCutShort, kFlipped, kDamages };
enum Program { kHosted, kAdministration, kHandshake, kPrograms };
enum HostedProcedure { kEcho = 1, kTakeData, kKeep };

constexpr uint16_t kProgramIds[kPrograms] = {900, RpcAdminServer::kProgramId,
                                             SecureServer::kProgramId};
constexpr char kCluster[] = "fuzz";
// Peers are only said to come from here; nothing connects to it.
constexpr uint32_t kOtherHostIp = 0x0a000009;
constexpr uint16_t kPeerPort = 5660;
constexpr int kMaxSteps = 24;
constexpr size_t kPeers = 3;
constexpr int kCallTimeout = 2;
constexpr size_t kDataRoom =
    6000;  // More than a frame that is read whole, and than the read-ahead.
constexpr int kWaits[] = {1, kCallTimeout + 1, SessionKeys::SessionKeyRenewalTimeSecs + 1};

// ---- The library's side.

void Settle() {
  constexpr int kTurns = 4;  // Enough for a frame to be read, served and answered.
  for (int i = 0; i < kTurns; ++i) EventLoop::Get().RunOnce();
}

// A call that the host makes, or a request that it serves. Deletes itself when it has ended.
struct Operation {
  static inline int live = 0;

  explicit Operation(RpcCallContext* request = nullptr) : ctx(request) { ++live; }
  ~Operation() { --live; }

  static void End(void* self, int /*err*/) { delete static_cast<Operation*>(self); }

  static void Answer(void* self, int /*err*/) {
    auto* op = static_cast<Operation*>(self);
    op->ctx->binding->SendReply(op->ctx, &op->message, {}, End, op, &op->wa);
  }

  static void TakeReplyData(void* self, int err) {
    auto* op = static_cast<Operation*>(self);
    if (err != 0 || op->wa.moreToRead == 0) return End(op, err);
    op->wa.callBinding->GetData(op->wa.context, op->pieces, End, op, &op->wa);
  }

  RpcCallContext* const ctx;
  AuthenticationReq message;
  RpcWorkArea wa;
  std::vector<char> head = std::vector<char>(kDataRoom / 3);
  std::vector<char> tail = std::vector<char>(kDataRoom - head.size());
  const iovec pieces[2] = {{head.data(), head.size()}, {tail.data(), tail.size()}};
};

struct HostedProgram : RpcProgram {
  HostedProgram() : RpcProgram(kProgramIds[kHosted]) {}

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedure, uint32_t,
                      const void*) override {
    VESK_ASSERT(!binding->secure() || ctx->knowsSessionKey);
    lastCaller = binding;
    if (procedure == kEcho) return Operation::Answer(new Operation(ctx), 0);
    if (procedure == kKeep) return kept.push_back(ctx);
    if (procedure != kTakeData) return binding->RejectCall(ctx);
    auto* op = new Operation(ctx);
    binding->GetData(ctx, op->pieces, Operation::Answer, op, &op->wa);
  }

  void AnswerKept() {
    for (RpcCallContext* ctx : std::exchange(kept, {})) Operation::Answer(new Operation(ctx), 0);
  }

  RpcBinding* lastCaller = nullptr;
  std::vector<RpcCallContext*> kept;
};

// What lasts from one input to the next.
struct Process {
  explicit Process(bool isSecure) : secure(isSecure) {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
    Security& security = *Security::GetSecurityInstance();
    Key key;
    key.set_key(authority.key(ServerKey));
    VESK_ASSERT(security.SetClusterOption(kCluster, "secure", secure ? "true" : "false") == 0 &&
                security.SetKey(ServerKey, &key) == 0 &&
                security.SetTicketAndKey(ServerKey, kCluster, &ticket) == 0);
    server = std::make_unique<RpcServer>(kCluster);
    ExportProgram(&program, GlobalDispatch::CpuQ_Rpc);
    // A descriptor that is always readable keeps the event loop from sleeping.
    server->ListenOnOtherFd(UniqueFd(eventfd(1, EFD_CLOEXEC)), [](int /*fd*/) { return 0; });

    uint16_t port = 0;
    VESK_ASSERT(OpenListener(&port, &listener) == 0);
    toServer = RpcBinding::GetBindingTo(std::array{Loopback(2), Loopback(3)}, port, ListenPort,
                                        /*isAnon=*/false, kCluster, ServerKey);
  }

  // Undoes what the administration program was told, and frees the bindings of past peers.
  void Forget() {
    SetRpcTraceLevel(0);
    for (const auto& conn : toServer->channel().connections()) {
      conn->SetState(ConnectState::Disconnect);
    }
    program.lastCaller = nullptr;
    constexpr std::chrono::hours kLongAfter(1);
    clock.Advance(kLongAfter);
    Settle();
    BindingTable::Get().RecycleUnusables();
    clock.Advance(-kLongAfter);
  }

  const bool secure;
  test::HeldClock clock;
  const standin::Authority authority;
  const TicketAndKey ticket = authority.Issue();
  std::unique_ptr<RpcServer> server;
  HostedProgram program;
  UniqueFd listener;  // Of the server that the input plays.
  RpcBinding* toServer = nullptr;
};

// ---- The peers' side.

class Conversation {
 public:
  explicit Conversation(Process& process) : process_(process) {}

  void Take(Input& input) {
    const size_t step = input.Choice(kSteps);
    Peer& peer = peers_[input.Choice(kPeers)];
    if (step == kConnect) Connect(peer, input.Choice(kOrigins));
    if (step == kRequest) Send(peer, Request(peer, input), input);
    if (step == kReply) Send(peer, Reply(peer), input);
    if (step == kBytes) Write(peer, input.Text());
    if (step == kHangUp) HangUp(peer);
    if (step == kCall) Call(/*back=*/input.Flag());
    if (step == kWait) Wait(kWaits[input.Choice(std::size(kWaits))]);
    Settle();
    AcceptAll();
    for (Peer& each : peers_) Listen(each);
  }

  void End() {
    process_.program.AnswerKept();
    // Calls that were never sent may open further connections, and requests may still be unread.
    constexpr int kMaxRounds = 100;
    for (int round = 0; round < kMaxRounds && (round == 0 || !IsQuiet()); ++round) {
      AcceptAll();
      for (Peer& peer : peers_) HangUp(peer);
      Settle();
      process_.program.AnswerKept();
    }
    VESK_ASSERT(IsQuiet());
  }

 private:
  struct Peer {
    std::unique_ptr<standin::Socket> socket;
    uint32_t connectionId = 0;
    uint32_t requests = 0;
    Frame lastCall;  // From the library.
  };

  static bool IsQuiet() {
    for (const RpcBinding* binding : BindingTable::Get().LiveBindings()) {
      for (const auto& conn : binding->channel().connections()) {
        if (conn->HasSocket()) return false;
      }
    }
    return Operation::live == 0;
  }

  void Adopt(Peer& peer, int fd) {
    HangUp(peer);
    peer = {std::make_unique<standin::Socket>(fd), ++connections_, 0, {}};
  }

  // With a reset, so that no port lingers.
  static void HangUp(Peer& peer) {
    if (peer.socket) peer.socket->Abort();
    peer.socket.reset();
  }

  void Connect(Peer& peer, size_t origin) {
    int ends[2];
    VESK_ASSERT(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends) == 0);
    Adopt(peer, ends[0]);
    constexpr uint32_t kAddresses[kOrigins] = {Loopback(1), kOtherHostIp, Loopback(2), Loopback(1)};
    Socket* socket = Socket::AddSocketForReadEvents(
        UniqueFd(ends[1]), PackPeer(kAddresses[origin], kPeerPort), ListenPort,
        origin == kOncPort ? Socket::Kind::kOnc : Socket::Kind::kFrames);
    if (origin != kServerHost) return;
    // A frame from loopback joins no binding by itself.
    BindingTable::Get().Refresh(process_.toServer);
    process_.toServer->channel().Attach(socket);
  }

  // The library's own connections go to the peers in turn.
  void AcceptAll() {
    for (int fd; (fd = accept4(process_.listener.get(), nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
      SetSocketOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
      Adopt(peers_[accepted_++ % kPeers], fd);
    }
  }

  void Call(bool back) {
    RpcBinding* caller = process_.program.lastCaller;
    auto* op = new Operation;
    (back && caller != nullptr ? caller : process_.toServer)
        ->SendRequest(kProgramIds[kHosted], kEcho, &op->message, kCallTimeout, &op->message,
                      Operation::TakeReplyData, op, &op->wa);
  }

  static void Wait(int seconds) {
    for (int i = 0; i < seconds; ++i) CallTimer::Tick();
  }

  Frame Request(Peer& peer, Input& input) const {
    Frame frame;
    const uint16_t program = kProgramIds[input.Choice(kPrograms)];
    frame.header.set_version(1);
    frame.header.set_epoch(1);
    frame.header.set_program_proc(standin::ProgramProc(program, input.Byte()));
    frame.header.set_sequence(++peer.requests);
    frame.header.set_callid(peer.requests);
    frame.header.set_request(true);
    frame.header.set_connid(peer.connectionId);
    frame.header.set_port(kPeerPort);
    frame.header.add_ipaddr(kOtherHostIp);
    return frame;
  }

  Frame Reply(const Peer& peer) const {
    Frame frame = standin::ReplyFrame(peer.lastCall);
    if (peer.lastCall.program() != SecureServer::kProgramId) return frame;
    AuthenticationResp grant;
    grant.set_status(0);
    grant.set_challengeresponse(
        standin::ChallengeAnswer(peer.lastCall.As<AuthenticationReq>().challenge()));
    grant.mutable_sessionkey()->set_key(sessionKey_);
    frame.message = grant.SerializeAsString();
    return frame;
  }

  // A ticket that the cluster has sealed, with whatever contents.
  TicketAndKey Issue(const std::string& contents) const {
    Ticket ticket;
    Merge(contents, &ticket);
    const std::string& model = process_.ticket.encryptedticket();
    TicketAndKey issued;
    issued.set_encryptedticket(model.substr(0, 1 + model.front()) +
                               standin::Seal(process_.authority.key(ServerKey), contents));
    issued.mutable_userkey()->set_key(ticket.userkey().key());
    issued.mutable_userkey()->mutable_key()->resize(standin::kKeySize);
    return issued;
  }

  void Seal(Frame& frame, Input& input) const {
    const size_t sealing = input.Choice(kSealings);
    const TicketAndKey ticket = sealing == kAnyTicket ? Issue(input.Text()) : process_.ticket;
    if (!process_.secure) return;
    frame.secure_prefix = true;
    if (sealing == kClear) return;
    frame.key = sealing == kSessionKey   ? sessionKey_
                : sealing == kOfferedKey ? offeredKey_
                                         : ticket.userkey().key();
    if (sealing != kOwnTicket && sealing != kAnyTicket) return;
    frame.ticket = ticket.encryptedticket();
    frame.header.mutable_sessionkey()->set_key(sessionKey_);
  }

  void Send(Peer& peer, Frame frame, Input& input) {
    Seal(frame, input);
    Merge(input.Text(), &frame.header);
    NoteOffer(frame);
    frame.message += input.Text();
    frame.data.resize(input.Short());

    std::string bytes = frame.Encode();
    const size_t damage = input.Choice(kDamages);
    const size_t where = input.Short() % bytes.size();
    if (damage == kFlipped) bytes[where] ^= static_cast<char>(input.Byte());
    if (damage == kIntact || damage == kFlipped) return Write(peer, bytes);
    Write(peer, bytes.substr(0, where));
    Settle();
    if (damage == kInTwoParts) Write(peer, bytes.substr(where));
  }

  static void Write(Peer& peer, std::string_view bytes) {
    if (peer.socket) static_cast<void>(peer.socket->Write({bytes}));
  }

  void NoteOffer(const Frame& frame) {
    const std::string& key = frame.header.nextsessionkey().key();
    if (key.size() == standin::kKeySize) offeredKey_ = key;
  }

  // Learns the library's keys and calls from what it has sent.
  void Listen(Peer& peer) {
    while (peer.socket) {
      const auto head = standin::FrameHead::Read(*peer.socket, process_.secure);
      if (!head) return;
      Frame frame;
      if (!head->Open(sessionKey_, &frame) && !head->Open(offeredKey_, &frame) &&
          !head->Open(process_.ticket.userkey().key(), &frame)) {
        continue;
      }
      NoteOffer(frame);
      const std::string granted = frame.As<AuthenticationResp>().sessionkey().key();
      if (granted.size() == standin::kKeySize) sessionKey_ = granted;
      if (frame.header.request()) peer.lastCall = frame;
    }
  }

  Process& process_;
  std::array<Peer, kPeers> peers_;
  uint32_t connections_ = 0;
  size_t accepted_ = 0;
  std::string sessionKey_ = std::string(standin::kKeySize, 's');
  std::string offeredKey_ = std::string(standin::kKeySize, 'o');
};

// ---- Seeds.

// Steps in the form that Conversation::Take reads.
class Steps : public Seed {
 public:
  struct Contents {
    Sealing sealing = kSessionKey;
    std::string message = {};
    uint16_t dataLength = 0;
    RpcHeader header = {};
    Ticket ticket = {};  // For kAnyTicket.
  };

  Steps& Do(Step step, int peer, int choice) {
    Byte(step).Byte(peer).Byte(choice);
    return *this;
  }

  Steps& Request(int peer, Program program, int procedure, const Contents& contents) {
    Do(kRequest, peer, program).Byte(procedure);
    return With(contents);
  }

  Steps& Reply(int peer, const Contents& contents) {
    Byte(kReply).Byte(peer);
    return With(contents);
  }

 private:
  Steps& With(const Contents& contents) {
    Byte(contents.sealing);
    if (contents.sealing == kAnyTicket) Text(contents.ticket.SerializeAsString());
    Text(contents.header.SerializePartialAsString()).Text(contents.message);
    Short(contents.dataLength).Byte(kIntact).Short(0);
    return *this;
  }
};

// A peer that has connected to the library and may call it.
Steps Admitted(Origin origin, bool secure) {
  Steps steps;
  steps.Do(kConnect, 0, origin);
  const Steps::Contents handshake = {kOwnTicket, standin::Number(1).SerializeAsString()};
  return secure ? steps.Request(0, kHandshake, ChallengeResponseProc, handshake) : steps;
}

// The handshake of another user than the library's.
Steps::Contents Stranger() {
  Steps::Contents handshake = {kAnyTicket, standin::Number(1).SerializeAsString()};
  *handshake.ticket.mutable_usercreds() = standin::User(getuid() + 1);
  handshake.ticket.mutable_userkey()->set_key(std::string(standin::kKeySize, 'u'));
  handshake.ticket.set_expirytime(standin::Authority::kFarFuture);
  return handshake;
}

// The library has called its server, which has let it in.
Steps Called(bool secure) {
  Steps steps;
  steps.Do(kCall, 0, /*back=*/false);
  return secure ? steps.Reply(0, {kUserKey}) : steps;
}

Seed OncCall() {
  // The record's length; then call id, type, RPC version, program, version and procedure.
  const uint32_t words[] = {htonl(6 * sizeof(uint32_t)), 1,        0,           htonl(2),
                            htonl(kProgramIds[kHosted]), htonl(1), htonl(kKeep)};
  return Steps()
      .Do(kConnect, 0, kOncPort)
      .Byte(kBytes)
      .Byte(0)
      .Text({reinterpret_cast<const char*>(words), sizeof words});
}

// Two inputs that fuzzing found, one of each kind of cluster. The host keeps a request whose raw
// data it has not read, while another request waits behind that data; the peer resets and connects
// again, and in the end every connection must still close and the host's answer end.
constexpr std::string_view kResetBehindUnreadData[] = {
    std::string_view(
        "\x00\x00\x00\xff\x01\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\x00\x00\x02\x00\x5c"
        "\x2e\x5c\x2e\x64\x00\x00\x00\x00\x01\x00\x00\x02\x00\x5c\x2e\x5c\x2e\x70\x17\x00"
        "\x00\x00\x01\x00\x00\x03\x00\x5c\x2e\x5c\x2e\x70\x17\x00\x00\x00\x01\xff\xff\xff"
        "\xff\xff\xff\xff\xff\xff\xff\x00\x00\x02\x00\x5c\x2e\x5c\x2e\x64\x00\x00\x00\x00"
        "\x01\x00\x00\x02\x00\x5c\x2e\x5c\x2e\x70\x17\x00\x00\x00\x01\x00\x00\x03\x00\x5c"
        "\x2e\x5c\x2e\x70\x17\x00\x00\x00",
        108),
    std::string_view(
        "\x00\x00\x00\x01\x00\x02\x01\x02\x5c\x2e\x08\x01\x5c\x2e\x00\x00\x00\x00\x00\x01"
        "\x00\x00\x02\x00\x5c\x2e\x5c\x2e\x64\x00\x00\x00\x00\x01\x00\x00\x02\x00\x5c\x2e"
        "\x5c\x2e\x70\x17\x00\x00\x00\x01\x00\x00\x03\x00\x5c\x2e\x5c\x2e\x70\x17\x00\x00"
        "\x00\x01\x00\x00\x03\x00\x5c\x2e\x5c\x2e\x70\x17\x00\x00\x03\x03\x00\x00\x00\x00"
        "\x00\x00\x00\x2e\x5c\x2e\x70\x17\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x06"
        "\x00\xe0\x00",
        103),
};

}  // namespace

std::vector<Seed> ConversationSeeds(bool secure) {
  constexpr int kLongestWait = std::size(kWaits) - 1;
  RemoveBindingRequest removal;
  removal.set_host(kOtherHostIp);
  Steps::Contents offer;
  offer.header.mutable_nextsessionkey()->set_key(std::string(standin::kKeySize, 'n'));
  offer.header.set_keynum(1);
  return {
      Admitted(kThisHost, secure)
          .Request(0, kHosted, kTakeData, {.dataLength = 100})
          .Request(0, kHosted, kTakeData, {.dataLength = kDataRoom})
          .Request(0, kHosted, kKeep, {.dataLength = kDataRoom}),
      Admitted(kOtherHost, secure)
          .Request(0, kHosted, kEcho, {})
          .Do(kConnect, 1, kOtherHost)
          .Request(1, kHosted, kEcho, {kOwnTicket})
          .Do(kCall, 0, /*back=*/true)
          .Reply(0, {}),
      Admitted(kOtherHost, secure)
          .Request(0, kAdministration, TraceLevelProc, {})
          .Request(0, kAdministration, QueryBindingProc, {})
          .Request(0, kAdministration, RemoveIpFromBindingProc,
                   {.message = removal.SerializeAsString()}),
      Admitted(kServerHost, secure)
          .Do(kWait, 0, kLongestWait)
          .Request(0, kHosted, kEcho, {})
          .Request(0, kHosted, kEcho, {kOfferedKey}),
      Called(secure).Reply(0, {.dataLength = kDataRoom}).Do(kCall, 0, false).Reply(1, offer),
      Called(secure)
          .Do(kConnect, 2, kServerHost)
          .Request(2, kHandshake, ChallengeResponseProc, Stranger()),
      Called(secure).Do(kWait, 0, kLongestWait).Reply(0, {}),
      OncCall(),
      Seed().Rest(kResetBehindUnreadData[secure ? 1 : 0]),
  };
}

void Converse(Input& input, bool secure) {
  // Never destroyed, since the transport keeps pointing at it.
  static Process& process = *new Process(secure);
  Conversation conversation(process);
  for (int step = 0; step < kMaxSteps && !input.empty(); ++step) conversation.Take(input);
  conversation.End();
  process.Forget();
}

}  // namespace vesk::fuzz
