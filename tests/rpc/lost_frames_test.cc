// A frame that runs out of memory on the RPC thread while it is read, at whichever of its steps and
// however its bytes arrive, is skipped: a reply ends its call with ENOMEM at once, a request goes
// as one that is skipped, the frames after it are read as ever, and it leaves nothing held.
// So does a reply that a program gives to a call of the process itself: the call ends.

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <filesystem>

#include "fs/common/security/security.h"
#include "fs/rpc/admin_server.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/slab.h"
#include "fs/rpc/socket.h"
#include "standin/authority.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

using standin::Authority;

constexpr char kCluster[] = "lost.frames";
constexpr uint32_t kStrangerIp = 0x0a00000b;  // Only ever parsed.
// Longer than the room that a context has without allocating, and than its first growth.
constexpr size_t kLong = 3000;
static_assert(kLong > RpcCallContext::TmpAreaLen);
// Far more allocations than reading one frame makes, so that a loop that never runs through fails.
constexpr uint64_t kMostSteps = 1000;

void OnRpcThread(const std::function<void()>& step) { ASSERT_EQ(RpcThr::RunOnRpcThread(step), 0); }

// The nth allocation of the RPC thread fails while it lives.
struct FailingOnRpcThread : FailingAllocation {
  explicit FailingOnRpcThread(uint64_t nth) : FailingAllocation(nth, OnRpcThread) {}
};

// Number(n), with a field unknown to all that holds `length` bytes.
NumberMsg LongNumber(uint64_t n, size_t length = kLong) {
  NumberMsg message = Number(n);
  std::string field = {'\x7a'};  // Field 15, of bytes, then their length as a varint.
  for (size_t rest = length; rest > 0x7f; rest >>= 7) field += static_cast<char>(rest | 0x80);
  field += static_cast<char>(length >> (7 * (field.size() - 1)));
  message.mutable_unknown_fields()->assign(field + Pattern(length));
  return message;
}

// What the frames of peers and strangers hold of the read budget.
ReadBudget::Limits Held() {
  const ReadBudget::Limits peers = ReadBudget::Get().held(ReadBudget::kPeers);
  const ReadBudget::Limits strangers = ReadBudget::Get().held(ReadBudget::kStrangers);
  return {peers.requests + strangers.requests, peers.bytes + strangers.bytes};
}

bool HoldsNothing() {
  return WaitUntil([] {
    const ReadBudget::Limits held = Held();
    return held.requests == 0 && held.bytes == 0;
  });
}

// What waits to be read at this process's end of the connection from `stream`, which the test's
// peer holds.
size_t UnreadAtOurEnd(const standin::Socket& stream) {
  const uint16_t port = stream.port();
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    sockaddr_in peer = {};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
      continue;
    }
    int waiting = 0;
    return ioctl(fd, FIONREAD, &waiting) == 0 ? static_cast<size_t>(waiting) : 0;
  }
  return 0;
}

// Until the RPC thread has read all that `stream` has sent.
bool ReadAllSent(const standin::Socket& stream) {
  return WaitUntil([&] { return UnreadAtOurEnd(stream) == 0; });
}

// Until the RPC thread has read all that has reached the socket of `binding`'s first connection.
bool ReadAllSent(RpcBinding* binding) {
  return WaitUntil([binding] {
    size_t waiting = 1;
    RpcThr::RunOnRpcThread([&] {
      const auto& connections = binding->channel().connections();
      const Socket* socket = connections.empty() ? nullptr : connections.front()->socket();
      waiting = socket != nullptr ? socket->BytesWaiting() : 0;
    });
    return waiting == 0;
  });
}

// How a frame reaches the transport: at once, so that no later bytes make its reader run again; or
// in three pieces, each read before the next is sent: the prefix, the header and a part of the
// message that fits the context's own room; the part that grows the section beyond it; the rest.
enum class Arrival { kWhole, kInPieces };

void PrintTo(Arrival arrival, std::ostream* out) {
  *out << (arrival == Arrival::kWhole ? "Whole" : "InPieces");
}

// Sends `frame` from `peer`, whose connection is the first of `binding`, and returns once the RPC
// thread has read it.
void Send(FrameClient& peer, const Frame& frame, RpcBinding* binding, Arrival arrival) {
  const std::string bytes = frame.Encode();
  const size_t head = bytes.size() - frame.message.size() - frame.data.size();
  const std::vector<size_t> ends = arrival == Arrival::kWhole
                                       ? std::vector<size_t>{bytes.size()}
                                       : std::vector<size_t>{head + 500, head + 2000, bytes.size()};
  size_t sent = 0;
  for (const size_t end : ends) {
    ASSERT_TRUE(peer.SendBytes(std::string_view(bytes).substr(sent, end - sent)));
    ASSERT_TRUE(ReadAllSent(binding));
    sent = end;
  }
}

// Runs `attempt(n)` for n = 1, 2, ... until it runs through without meeting the failure of the nth
// allocation of the RPC thread, which it returns whether it met. Gives how many attempts met it.
template <typename Attempt>
uint64_t AtEachStep(Attempt attempt) {
  for (uint64_t n = 1; n < kMostSteps; ++n) {
    SCOPED_TRACE("when the allocation " + std::to_string(n) + " of the RPC thread failed");
    const bool failed = attempt(n);
    if (testing::Test::HasFailure()) return n;
    if (!failed) return n - 1;
  }
  ADD_FAILURE() << "no attempt ran through";
  return kMostSteps;
}

class LostFrames : public testing::TestWithParam<Arrival> {};

// A peer that has made a request of us, and that we call back over the connection that it opened,
// where its replies are read as its requests are: their sections grow as they arrive.
TEST_P(LostFrames, AReplyThatGrowsEndsItsCallAndLeavesItsConnectionInStep) {
  FrameClient peer(StartRpc());
  const Frame first = peer.Request(kServedProgram, 1);
  ASSERT_TRUE(peer.Send(first));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  const NumberMsg small = Number(7);
  ASSERT_EQ(RpcThr::SendReply(ctx, &small), 0);
  ASSERT_TRUE(IsAnsweredAlready(peer, first));
  // What a call gets when the peer answers it with a long reply.
  const auto call = [&](Arrival arrival) {
    std::future<int> ours = StartCall(binding, kEcho, 42);
    const std::optional<Frame> asked = peer.Receive();
    if (!asked) return -1;
    Send(peer, peer.ReplyTo(*asked, LongNumber(42).SerializeAsString()), binding, arrival);
    return WaitUntil([&] { return !IsPending(ours); }) ? ours.get() : -1;
  };

  const uint64_t failures = AtEachStep([&](uint64_t n) {
    bool failed;
    int err;
    {
      const FailingOnRpcThread failing(n);
      err = call(GetParam());
      failed = failing.Failed();
    }
    EXPECT_THAT(err, failed ? testing::AnyOf(0, ENOMEM) : testing::Matcher<int>(0));
    EXPECT_EQ(call(Arrival::kWhole), 0) << "the next call";
    EXPECT_TRUE(HoldsNothing());
    return failed;
  });
  EXPECT_GT(failures, 0u);
}

// A stranger's request: one that is lost goes unanswered, as one that is skipped, and the next one
// on its connection is answered.
TEST_P(LostFrames, AStrangersRequestThatGrowsIsSkippedAndTheNextOneAnswered) {
  FrameClient stranger(StartRpc());
  const NumberMsg small = Number(7);
  ASSERT_TRUE(stranger.Send(stranger.Request(kServedProgram, 1)));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  ASSERT_EQ(RpcThr::SendReply(ctx, &small), 0);
  ASSERT_TRUE(stranger.Receive().has_value());

  const uint64_t failures = AtEachStep([&](uint64_t n) {
    const Frame request = stranger.Request(kServedProgram, 1, LongNumber(n));
    bool failed;
    RpcCallContext* handed;
    {
      const FailingOnRpcThread failing(n);
      Send(stranger, request, binding, GetParam());
      Settle();
      handed = TakeWaitingRequest();
      failed = failing.Failed();
    }
    if (handed != nullptr) {
      EXPECT_EQ(handed->decryptedMsg.size(), request.message.size());
      EXPECT_EQ(RpcThr::SendReply(handed, &small), 0);
      const std::optional<Frame> reply = stranger.Receive();
      EXPECT_TRUE(reply && reply->header.callid() == request.header.callid());
    } else {
      EXPECT_TRUE(failed) << "a request that met no failure was lost";
    }
    EXPECT_TRUE(IsAnswered(stranger, Probe(stranger))) << "the next request";
    EXPECT_TRUE(HoldsNothing());
    return failed;
  });
  EXPECT_GT(failures, 0u);
}

INSTANTIATE_TEST_SUITE_P(Arriving, LostFrames, testing::Values(Arrival::kWhole, Arrival::kInPieces),
                         [](const testing::TestParamInfo<Arrival>& info) {
                           return info.param == Arrival::kWhole ? "Whole" : "InPieces";
                         });

// The bindings that the administration lists.
size_t LiveBindings() {
  size_t live = 0;
  OnRpcThread([&] { live = BindingTable::Get().LiveBindings().size(); });
  return live;
}

// A stranger's first frame makes the binding that it joins. One that runs out of memory on the way
// leaves none behind: once the stranger has gone, and the next one has been answered and gone too,
// no more are live than before. The request goes to the test's program, which answers any that
// reaches it.
TEST(LostFirstFrames, LeaveNoBindingOfTheStrangerBehind) {
  StartRpc();
  const NumberMsg small = Number(7);
  const uint64_t failures = AtEachStep([&](uint64_t n) {
    const size_t before = LiveBindings();
    standin::Socket* stream = nullptr;
    const std::unique_ptr<FrameClient> stranger = PeerFrom(kStrangerIp, nullptr, {}, &stream);
    bool failed;
    {
      const FailingOnRpcThread failing(n);
      EXPECT_TRUE(stranger->Send(stranger->Request(kServedProgram, 1)));
      EXPECT_TRUE(ReadAllSent(*stream));
      Settle();
      failed = failing.Failed();
    }
    if (RpcCallContext* handed = TakeWaitingRequest()) {
      EXPECT_EQ(RpcThr::SendReply(handed, &small), 0);
    }
    stranger->Close();
    const std::unique_ptr<FrameClient> next = PeerFrom(kStrangerIp);
    EXPECT_TRUE(IsAnswered(*next, Probe(*next))) << "the next stranger";
    next->Close();
    EXPECT_TRUE(WaitUntil([before] { return LiveBindings() <= before; }))
        << LiveBindings() << " live bindings, " << before << " before";
    return failed;
  });
  EXPECT_GT(failures, 0u);
}

// While it lives, the nth allocation of the RPC thread fails, counted from when the transport has
// handed the next request that it reads to its program: so the failure meets the program's own
// steps and what they start, and never the reading of the frame, which would lose the request.
class FailingOnceHanded {
 public:
  explicit FailingOnceHanded(uint64_t nth) : nth_(nth), requestsBefore_(Received()) {
    GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, Arm, this, 0, 0, &wa_);
  }
  ~FailingOnceHanded() {
    OnRpcThread([this] {
      disarmed_ = true;
      failing_.reset();
    });
    Settle();  // Until a step that was to arm it has seen that.
  }
  FailingOnceHanded(const FailingOnceHanded&) = delete;
  FailingOnceHanded& operator=(const FailingOnceHanded&) = delete;

  bool Failed() const {
    bool failed = false;
    OnRpcThread([&] { failed = failing_ && failing_->Failed(); });
    return failed;
  }
  // The blocks that the RPC thread held when the request was handed on.
  int64_t blocksHeld() const { return blocksHeld_; }

 private:
  // Asks again in each turn of the RPC thread, which reads frames between its turns; a request
  // that arrives meanwhile has its program queued after this.
  static void Arm(void* self, int /*err*/) {
    auto* arming = static_cast<FailingOnceHanded*>(self);
    if (arming->disarmed_) return;
    if (Received() == arming->requestsBefore_) {
      GlobalDispatch::Execute(Arm, self, 0, 0, &arming->wa_);
      return;
    }
    arming->blocksHeld_ = BlocksHeldByThisThread();
    arming->failing_.emplace(arming->nth_);
  }

  const uint64_t nth_;
  const uint64_t requestsBefore_;
  GlobalDispatchWA wa_;
  // RPC thread only.
  bool disarmed_ = false;
  std::optional<FailingAllocation> failing_;
  int64_t blocksHeld_ = 0;
};

int64_t BlocksHeldByTheRpcThread() {
  int64_t held = 0;
  OnRpcThread([&] { held = BlocksHeldByThisThread(); });
  return held;
}

// How `peer` is answered the request that it has sent: "status N", "refused N" with the reason, or
// "no answer". Each response of the administration has its status first, and a removal's has
// nothing else.
std::string AnswerTo(FrameClient& peer, const Frame& request) {
  const std::optional<Frame> reply = peer.Receive();
  if (!reply || reply->header.callid() != request.header.callid()) return "no answer";
  if (reply->rejection() != 0) return "refused " + std::to_string(reply->rejection());
  return "status " + std::to_string(reply->As<RemoveBindingResponse>().status());
}

std::string Status(int status) { return "status " + std::to_string(status); }

// The administration's steps run on the RPC thread. Whichever allocation of theirs fails, the peer
// that asked is answered: as it would have been, with ENOMEM, or refused; the request is released,
// so that the peer's binding goes with the peer; and nothing that was made for it is left. Those
// who may change the process are asked apart from strangers, who are told EACCES instead, since
// only for them is the caller's user looked up. A listing is held until its time is up, when the
// clock moves on, so that each attempt takes a new one.
TEST(LostAdministration, AnswersEachRequestAndLeavesNothingBehind) {
  HeldClock clock;
  const uint16_t port = StartRpc();
  constexpr uint32_t kUnbound = 0x7f000063;  // Has no binding to remove; only ever parsed.
  RpcTraceRequest read;
  read.set_level(-1);
  RpcTraceRequest unchanged;
  unchanged.set_level(RpcTraceLevel());
  RemoveBindingRequest removal;
  removal.set_host(static_cast<int32_t>(kUnbound));
  const struct {
    const char* name;
    bool mayChange;  // From a socket of the process's own user; or from a stranger elsewhere.
    int procedure;
    std::string message;
    int status;  // When nothing fails.
    // The program keeps the rows of a listing, and their room once it has let them go, so what
    // the RPC thread holds tells nothing.
    bool keepsRows = false;
  } requests[] = {
      {"a stranger reads the trace level", false, TraceLevelProc, read.SerializeAsString(), 0},
      {"a stranger sets it", false, TraceLevelProc, unchanged.SerializeAsString(), EACCES},
      {"the process's user sets it", true, TraceLevelProc, unchanged.SerializeAsString(), 0},
      {"a stranger lists the connections", false, QueryBindingProc,
       QueryBindingsRequest().SerializeAsString(), 0, true},
      {"a stranger removes a host's", false, RemoveIpFromBindingProc, removal.SerializeAsString(),
       EACCES},
      {"the process's user removes them", true, RemoveIpFromBindingProc,
       removal.SerializeAsString(), ENOENT},
  };
  // The transport keeps the room for its refusals once it has made it.
  FrameClient refused(port);
  ASSERT_EQ(refused.Call(kAdminProgram, RemoveIpFromBindingProc + 1, std::string())->rejection(),
            standin::kCallRefused);
  refused.Close();

  for (const auto& asked : requests) {
    SCOPED_TRACE(asked.name);
    const uint64_t failures = AtEachStep([&](uint64_t n) {
      const size_t before = LiveBindings();
      const std::unique_ptr<FrameClient> peer =
          asked.mayChange ? std::make_unique<FrameClient>(port) : PeerFrom(kStrangerIp);
      const Frame request = peer->Request(kAdminProgram, asked.procedure, asked.message);
      bool failed;
      std::string answer;
      int64_t blocksHeld;
      {
        const FailingOnceHanded failing(n);
        EXPECT_TRUE(peer->Send(request));
        answer = AnswerTo(*peer, request);
        Settle();
        failed = failing.Failed();
        blocksHeld = failing.blocksHeld();
      }
      EXPECT_THAT(answer, failed
                              ? testing::AnyOf(Status(asked.status), Status(ENOMEM),
                                               "refused " + std::to_string(standin::kCallRefused))
                              : testing::Matcher<std::string>(Status(asked.status)));
      if (!asked.keepsRows) {
        EXPECT_EQ(BlocksHeldByTheRpcThread(), blocksHeld) << "blocks held since it was handed on";
      }
      peer->Close();
      clock.Advance(std::chrono::milliseconds(RpcAdminServer::kListingMillis + 1));
      const std::unique_ptr<FrameClient> next = PeerFrom(kStrangerIp);
      EXPECT_TRUE(IsAnswered(*next, Probe(*next))) << "the next stranger";
      next->Close();
      EXPECT_TRUE(WaitUntil([before] { return LiveBindings() <= before; }))
          << LiveBindings() << " live bindings, " << before << " before";
      EXPECT_TRUE(HoldsNothing());
      return failed;
    });
    EXPECT_GT(failures, 0u);
    // Each later one would wait out its patience too.
    if (testing::Test::HasFailure()) return;
  }
  EXPECT_EQ(RpcTraceLevel(), unchanged.level());
}

// A program of the process that answers on the RPC thread, at once, with more than a local reply
// is copied through without allocating. It is told once how each reply went.
struct LongAnswers : RpcProgram {
  static constexpr uint16_t kId = 4246;
  LongAnswers() : RpcProgram(kId) { ExportProgram(this, GlobalDispatch::CpuQ_Rpc); }
  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t, uint32_t,
                      const void*) override {
    binding->SendReply(ctx, &answer, {}, Sent, this, &wa);
  }
  static void Sent(void* self, int err) { static_cast<LongAnswers*>(self)->sent.push_back(err); }

  const NumberMsg answer = LongNumber(5);
  RpcWorkArea wa;
  std::vector<int> sent;  // RPC thread only.
};

// A call of the process to its own program, whose reply runs out of memory on the RPC thread at
// any step, ends; a local caller has no time-out to end its wait otherwise. It gets the reply, or
// ENOMEM; and the program, once it has had the call, is told the same of its reply, so that the
// work area that it replied with is its own again.
TEST(LostLocalReplies, EndTheCallerAndTheReplierAlike) {
  StartRpc();
  static LongAnswers* const program = new LongAnswers;  // Served for the rest of the process.
  RpcBinding* const own = RpcBinding::GetLocalBindingTo();
  struct Call {
    std::atomic<bool> ended = false;
    int err = -1;
    NumberMsg reply;
  };
  // What lasts, such as the room for idle contexts, is made by the first call, so that the steps
  // counted are those of each call.
  const NumberMsg request = Number(7);
  NumberMsg first;
  ASSERT_EQ(RpcThr::SendRequest(own, LongAnswers::kId, kEcho, &request, &first), 0);
  const uint64_t failures = AtEachStep([&](uint64_t n) {
    OnRpcThread([] { program->sent.clear(); });
    const auto call = std::make_shared<Call>();  // Left to a caller that is never answered.
    bool failed;
    {
      const FailingOnRpcThread failing(n);
      std::thread([call, own, request] {
        call->err = RpcThr::SendRequest(own, LongAnswers::kId, kEcho, &request, &call->reply);
        call->ended = true;
      }).detach();
      if (!WaitUntil([&] { return call->ended.load(); })) {
        ADD_FAILURE() << "the caller was never answered";
        return true;
      }
      failed = failing.Failed();
    }
    Settle();
    std::vector<int> sent;
    OnRpcThread([&] { sent = program->sent; });
    EXPECT_THAT(call->err, failed ? testing::AnyOf(0, ENOMEM) : testing::Matcher<int>(0));
    if (call->err == 0) {
      EXPECT_EQ(call->reply.challenge(), program->answer.challenge());
    }
    if (!sent.empty() || call->err == 0) {
      EXPECT_EQ(sent, std::vector<int>{call->err}) << "what the program was told";
    }
    return failed;
  });
  EXPECT_GT(failures, 0u);
}

// A call of the RPC thread to a program of the process, whose request is more than a local call
// copies without allocating, finds no memory at any step: the call ends, through its completion
// and once, with the reply or ENOMEM; nothing is thrown at the caller.
TEST(LostLocalReplies, EndACallOfTheRpcThreadOnceWhereverItFindsNoMemory) {
  StartRpc();
  static LongAnswers* const program = new LongAnswers;  // Served for the rest of the process.
  RpcBinding* const own = RpcBinding::GetLocalBindingTo();
  const NumberMsg request = LongNumber(7);
  struct Call {
    std::atomic<int> ended = 0;
    std::atomic<int> err = -1;
    NumberMsg reply;
    RpcWorkArea wa;
  };
  // What lasts is made by the first call, as above.
  NumberMsg first;
  ASSERT_EQ(RpcThr::SendRequest(own, LongAnswers::kId, kEcho, &request, &first), 0);
  const uint64_t failures = AtEachStep([&](uint64_t n) {
    OnRpcThread([] { program->sent.clear(); });
    const auto call = std::make_shared<Call>();  // Left to a call that is never answered.
    bool failed;
    {
      const FailingOnRpcThread failing(n);
      OnRpcThread([&] {
        own->SendRequest(
            LongAnswers::kId, kEcho, &request, {}, 10, &call->reply, nullptr,
            [](void* arg, int err) {
              auto* ended = static_cast<Call*>(arg);
              ended->err = err;
              ++ended->ended;
            },
            call.get(), &call->wa);
      });
      // The program's reply runs later on the RPC thread, and may meet the failure too.
      if (!WaitUntil([&] { return call->ended.load() > 0; })) {
        ADD_FAILURE() << "the caller was never answered";
        return true;
      }
      failed = failing.Failed();
    }
    Settle();
    EXPECT_EQ(call->ended.load(), 1);
    EXPECT_THAT(call->err.load(), failed ? testing::AnyOf(0, ENOMEM) : testing::Matcher<int>(0));
    return failed;
  });
  EXPECT_GT(failures, 0u);
}

constexpr uint32_t kFar = 0x0a00000c;  // Only ever parsed.

// A connection of a peer at kFar that has called the host and had its answer, which makes the
// binding that all connections from there share. The host's calls go on it while it is the peer's
// only one.
std::unique_ptr<FrameClient> CallerAtFar(RpcBinding** binding) {
  std::unique_ptr<FrameClient> peer = PeerFrom(kFar);
  const Frame first = FromPeerAt(kFar, peer->Request(kServedProgram, 1));
  EXPECT_TRUE(peer->Send(first));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  *binding = ctx->binding;
  const NumberMsg small = Number(7);
  EXPECT_EQ(RpcThr::SendReply(ctx, &small), 0);
  EXPECT_TRUE(IsAnsweredAlready(*peer, first));
  return peer;
}

// Holds every idle context while it lives, so that the next frame's is made afresh before its
// header is read, as in a process that has never had so many frames at once.
class NoIdleContexts {
 public:
  NoIdleContexts() {
    OnRpcThread([this] {
      taken_.reserve(kMostIdle);
      while (taken_.size() < kMostIdle) {
        if (AllocationsIn([this] { taken_.push_back(RpcCallContext::Alloc()); }) > 0) return;
      }
      ADD_FAILURE() << "contexts were never made afresh";
    });
  }
  ~NoIdleContexts() {
    OnRpcThread([this] { taken_.clear(); });
  }
  NoIdleContexts(const NoIdleContexts&) = delete;
  NoIdleContexts& operator=(const NoIdleContexts&) = delete;

 private:
  static constexpr size_t kMostIdle = 4096;  // More than the transport keeps.
  std::vector<RpcCallContext::Ptr> taken_;
};

// What `call` ends with. One that does not end fails the test, and is ended by closing `peers`,
// since nothing times out.
int Outcome(std::future<int>& call, std::initializer_list<FrameClient*> peers) {
  if (WaitUntil([&] { return !IsPending(call); })) return call.get();
  ADD_FAILURE() << "the call did not end";
  for (FrameClient* peer : peers) peer->Close();
  call.wait();
  return -1;
}

void CloseAll(RpcBinding* binding, std::initializer_list<FrameClient*> peers) {
  for (FrameClient* peer : peers) peer->Close();
  EXPECT_TRUE(
      WaitUntil([binding] { return CountConnections(binding, ConnectState::Connected) == 0; }));
}

// A reply may come on any connection of its peer, so one that is lost before its header is read
// may have been that of a call that another connection carried, which ends with it.
TEST(LostHeaders, EndTheCallsThatOtherConnectionsOfThePeerCarried) {
  StartRpc();
  const uint64_t failures = AtEachStep([&](uint64_t n) {
    RpcBinding* binding = nullptr;
    const std::unique_ptr<FrameClient> carrier = CallerAtFar(&binding);
    std::future<int> ours = StartCall(binding, kEcho, 42);
    const std::optional<Frame> call = carrier->Receive();
    const std::unique_ptr<FrameClient> answerer = PeerFrom(kFar, binding);
    bool failed;
    int err;
    {
      const NoIdleContexts none;
      const FailingOnRpcThread failing(n);
      EXPECT_TRUE(call && answerer->Send(answerer->ReplyTo(*call, Number(42).SerializeAsString())));
      err = Outcome(ours, {carrier.get(), answerer.get()});
      failed = failing.Failed();
    }
    EXPECT_THAT(err, failed ? testing::AnyOf(0, ENOMEM) : testing::Matcher<int>(0));
    CloseAll(binding, {carrier.get(), answerer.get()});
    EXPECT_TRUE(HoldsNothing());
    return failed;
  });
  EXPECT_GT(failures, 0u);
}

// The raw data of a reply that the reader has handed on, read ahead of its caller with no memory
// left to keep it: the connection closes, and that reply's call fails, but the other call that the
// connection carried is left for its reply, which comes on another connection of the peer.
TEST(LostStreams, EndOnlyTheCallOfAReplyWhoseHeaderWasRead) {
  StartRpc();
  const std::string data = Pattern(64 * kKiB);
  const uint64_t failures = AtEachStep([&](uint64_t n) {
    RpcBinding* binding = nullptr;
    const std::unique_ptr<FrameClient> carrier = CallerAtFar(&binding);
    std::string received(data.size(), '-');
    std::future<int> withData = StartCall(binding, kEchoData, 1, "", &received);
    std::future<int> other = StartCall(binding, kEcho, 2);
    std::optional<Frame> calls[2] = {carrier->Receive(), carrier->Receive()};
    if (!calls[0] || !calls[1]) {
      ADD_FAILURE() << "the calls did not come";
      CloseAll(binding, {carrier.get()});
      return false;
    }
    if (calls[0]->As<NumberMsg>().challenge() != 1) std::swap(calls[0], calls[1]);
    const std::unique_ptr<FrameClient> answerer = PeerFrom(kFar, binding);
    // Only what keeps bytes read ahead is made afresh.
    OnRpcThread(BaseSlab::ShrinkSlabs);
    EXPECT_TRUE(IsAnswered(*answerer, Probe(*answerer)));
    Frame reply = carrier->ReplyTo(*calls[0], Number(1).SerializeAsString());
    reply.data = data;
    bool failed;
    int err;
    {
      const FailingOnRpcThread failing(n);
      EXPECT_TRUE(carrier->Send(reply));
      err = Outcome(withData, {carrier.get(), answerer.get()});
      failed = failing.Failed();
    }
    EXPECT_THAT(err, failed ? testing::AnyOf(0, ENOMEM) : testing::Matcher<int>(0));
    if (err == 0) {
      EXPECT_EQ(received, data);
    }
    EXPECT_TRUE(answerer->Send(answerer->ReplyTo(*calls[1], Number(2).SerializeAsString())));
    EXPECT_EQ(Outcome(other, {carrier.get(), answerer.get()}), 0) << "the other call";
    CloseAll(binding, {carrier.get(), answerer.get()});
    EXPECT_TRUE(HoldsNothing());
    return failed;
  });
  EXPECT_GT(failures, 0u);
}

class SecureHost : public testing::Test {
 protected:
  // Before the transport starts, which then takes its cluster to be secure.
  uint16_t Start() {
    Security& security = *Security::GetSecurityInstance();
    EXPECT_EQ(security.SetClusterOption(kCluster, "secure", "true"), 0);
    Key key;
    key.set_key(authority_.key(ServerKey));
    EXPECT_EQ(security.SetKey(ServerKey, &key), 0);
    return StartRpc(kCluster);
  }

  const Authority authority_;
  const uint16_t port_ = Start();
};

// The first frame of a peer of a secure host brings its ticket, which is read with the header: so
// a long one grows the header's section, whose frame may be lost before anybody knows what it is.
TEST_F(SecureHost, SkipsAHandshakeWhoseLongTicketFindsNoMemoryAndAnswersTheNextOne) {
  std::vector<uint32_t> groups(600);
  for (uint32_t i = 0; i < groups.size(); ++i) groups[i] = 100'000 + i;
  const TicketAndKey ticket = authority_.Issue(standin::User(50001, groups));
  ASSERT_GT(ticket.encryptedticket().size(), RpcCallContext::TmpAreaLen);

  const uint64_t failures = AtEachStep([&](uint64_t n) {
    standin::Socket* stream = nullptr;
    const std::unique_ptr<FrameClient> peer = PeerFrom(kStrangerIp, nullptr, {}, &stream);
    peer->UseTicket(ticket);
    const std::string first = peer->Request(kHandshakeProgram, 1, Number(1)).Encode();
    bool failed;
    {
      const FailingOnRpcThread failing(n);
      // The first piece ends inside the ticket.
      for (const std::string_view piece :
           {std::string_view(first).substr(0, 1000), std::string_view(first).substr(1000)}) {
        EXPECT_TRUE(peer->SendBytes(piece));
        EXPECT_TRUE(ReadAllSent(*stream));
      }
      Settle();  // So that a handshake that was read is answered.
      failed = failing.Failed();
    }
    peer->UseTicket(ticket);
    const Frame next = peer->Request(kHandshakeProgram, 1, Number(2));
    EXPECT_TRUE(peer->Send(next));
    const std::optional<Frame> answer = peer->Receive();
    if (!answer) {
      ADD_FAILURE() << "no answer";
    } else if (answer->header.callid() == next.header.callid()) {
      EXPECT_TRUE(failed) << "a handshake that met no failure was lost";
      EXPECT_EQ(answer->rejection(), 0);
    } else {
      // The handshake program refuses one that it has no memory for.
      EXPECT_THAT(answer->rejection(),
                  failed ? testing::AnyOf(0, standin::kCallRefused) : testing::Matcher<int>(0));
      const std::optional<Frame> second = peer->Receive();
      EXPECT_TRUE(second && second->rejection() == 0) << "the next handshake";
    }
    peer->Close();
    EXPECT_TRUE(HoldsNothing());
    return failed;
  });
  EXPECT_GT(failures, 0u);
}

// A reply in the clear on a secure channel is refused, and closes its connection, also when memory
// runs out while it is read: nobody may end a call of ours without the session key.
TEST_F(SecureHost, RefusesAReplyInTheClearThatFindsNoMemory) {
  const TicketAndKey ticket = authority_.Issue();
  const uint64_t failures = AtEachStep([&](uint64_t n) {
    const std::unique_ptr<FrameClient> peer = PeerFrom(kStrangerIp);
    EXPECT_TRUE(peer->Authenticate(ticket));
    const Frame first = peer->Request(kServedProgram, 1);
    EXPECT_TRUE(peer->Send(first));
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    RpcBinding* binding = ctx->binding;
    const NumberMsg small = Number(7);
    EXPECT_EQ(RpcThr::SendReply(ctx, &small), 0);
    EXPECT_TRUE(IsAnsweredAlready(*peer, first));
    std::future<int> ours = StartCall(binding, kEcho, 42);
    const std::optional<Frame> call = peer->Receive();
    Frame reply = peer->ReplyTo(call.value_or(Frame()), LongNumber(42).SerializeAsString());
    reply.key.clear();
    bool failed;
    int err;
    {
      const FailingOnRpcThread failing(n);
      EXPECT_TRUE(call && peer->Send(reply));
      err = Outcome(ours, {peer.get()});
      failed = failing.Failed();
    }
    EXPECT_NE(err, 0);
    EXPECT_TRUE(peer->WaitForClose()) << "the connection stayed open";
    EXPECT_TRUE(HoldsNothing());
    return failed;
  });
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace vesk::test
