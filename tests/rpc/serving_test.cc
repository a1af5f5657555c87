// The programs that this process serves, to peers and to itself.

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <thread>

#include "fs/rpc/admin_server.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/peer.h"
#include "fs/rpc/peer_owner.h"
#include "fs/rpc/program.h"
#include "fs/rpc/server.h"
#include "fs/rpc/stats.h"
#include "fs/rpc/tcp.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"
#include "tests/support/other_user.h"

namespace vesk::test {
namespace {

int ReadData(RpcCallContext* ctx, std::string* data) {
  const std::vector<iovec> pieces = Cut(*data, 4);
  return Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
    ctx->binding->GetData(ctx, pieces, done, arg, wa);
  });
}

class Serving : public ::testing::Test {
 protected:
  const uint16_t port_ = StartRpc();
  FrameClient peer_{port_};
};

TEST_F(Serving, AnswersAFrameThatArrivesByteByByte) {
  constexpr char kSetLevel3[] =
      "\x00\x00\x00\x1b\x00\x12\x02\x00\x00\x8c\x0b\x08\x01\x15\x07\x00\x00\x00\x1d\x01\x00\xb9\x0b"
      "\x20\x01\x28\x01\x30\x01\x08\x03";
  peer_.SendBytes(std::string(standin::kPlainPrefixSize, '\0'));
  peer_.SendByteByByte({kSetLevel3, sizeof kSetLevel3 - 1});
  const std::optional<Frame> reply = peer_.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.epoch(), 7U);
  EXPECT_EQ(reply->header.sequence(), 1U);
  EXPECT_EQ(reply->header.callid(), 1U);
  EXPECT_FALSE(reply->header.request());
  EXPECT_EQ(reply->message, std::string("\x08\x00\x10\x03", 4));
}

TEST_F(Serving, HandsRequestsOutInOrderAndDropsDataThatIsNotRead) {
  for (const size_t length : {100 * kKiB, size_t{10}}) {
    for (const char* message : {"read", "skip", "refuse", "ignore"}) {
      std::thread sender([&] {
        peer_.Send(peer_.Request(kServedProgram, 5, std::string(message), Pattern(length)));
      });
      RpcCallContext* ctx = RpcThr::FetchNewCall();
      const std::string asked = Text(ctx->decryptedMsg);
      EXPECT_EQ(asked, message);
      EXPECT_EQ(ctx->dataLen, length);
      EXPECT_TRUE(ctx->allowImpersonation && !ctx->validCreds);
      if (asked == "read") {
        std::string data(length, '-');
        EXPECT_EQ(ReadData(ctx, &data), 0);
        EXPECT_TRUE(data == Pattern(length));
      }
      if (asked == "ignore") {
        EXPECT_EQ(Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
                    ctx->binding->ReleaseResources(ctx, done, arg, wa);
                  }),
                  0);
      } else if (asked == "refuse") {
        RpcThr::RejectCall(ctx);
        EXPECT_EQ(peer_.Receive().value().rejection(), standin::kCallRefused);
      } else {
        EXPECT_EQ(RpcThr::SendRawReply(ctx, ctx->decryptedMsg), 0);
        EXPECT_EQ(peer_.Receive().value().message, message);
      }
      sender.join();
    }
  }
}

TEST_F(Serving, LeavesARequestWithItsProgramWhenTheConnectionGoes) {
  peer_.SendBytes(peer_.Request(kServedProgram, 1, std::string("cut")).EncodeHead(kMiB));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcBinding* binding = ctx->binding;
  EXPECT_EQ(Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
              binding->CloseIncomingConnection(ctx, done, arg, wa);
            }),
            0);
  EXPECT_TRUE(peer_.WaitForClose());

  std::string data(kMiB, '-');
  EXPECT_EQ(ReadData(ctx, &data), ENOTCONN);
  EXPECT_EQ(Text(ctx->decryptedMsg), "cut");
  EXPECT_EQ(RpcThr::SendRawReply(ctx, {}), ESTALE);
  EXPECT_EQ(Call(binding), EADDRNOTAVAIL);
  EXPECT_EQ(Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
              binding->SendRequest(kTestProgram, kEcho, nullptr, 1, nullptr, done, arg, wa);
            }),
            EPROTO);
}

// No frame could carry either of these, so neither is sent, and the request ends at once.
TEST_F(Serving, RefusesAtOnceAReplyThatNoFrameCouldCarry) {
  const std::string message(FramePrefix::kMaxMsgLen + 1, 'm');
  std::string data(FramePrefix::kMaxTotalLen, 'd');
  const NumberMsg reply = Number(7);
  const std::vector<iovec> pieces = Cut(data, 2);
  const std::function<int(RpcCallContext*)> replies[] = {
      [&](RpcCallContext* ctx) { return RpcThr::SendRawReply(ctx, Bytes(message)); },
      [&](RpcCallContext* ctx) { return RpcThr::SendReply(ctx, &reply, pieces); },
  };
  for (const auto& send : replies) {
    const Frame request = peer_.Request(kServedProgram, 1);
    peer_.Send(request);
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    RpcBinding* binding = ctx->binding;
    EXPECT_EQ(send(ctx), -E2BIG);
    EXPECT_TRUE(WaitUntilRequestsEnd(binding));
    const Frame probe = Probe(peer_);
    EXPECT_TRUE(IsAnswered(peer_, probe));
  }
}

// Handing a reply over waits for nothing, so the RPC thread may do it too.
TEST_F(Serving, TakesAReplyFromTheRpcThread) {
  const Frame request = peer_.Request(kServedProgram, 1);
  peer_.Send(request);
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  RpcThr::RunOnRpcThread([&] { EXPECT_EQ(RpcThr::SendRawReply(ctx, Bytes("from within")), 0); });
  const std::optional<Frame> reply = peer_.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.callid(), request.header.callid());
  EXPECT_EQ(reply->message, "from within");
}

// Replies of an ordinary size are as cheap as the calls of SendRequest.
TEST_F(Serving, OnceWarmRepliesAllocateOnNeitherThread) {
  constexpr int kReplies = 20;
  const NumberMsg reply = Number(7);
  std::string data = Pattern(kKiB);
  const std::vector<iovec> pieces = Cut(data, 2);
  for (int i = 0; i < 2 * kReplies; ++i) ASSERT_TRUE(peer_.Send(peer_.Request(kServedProgram, 1)));
  const auto answer = [&] {
    for (int i = 0; i < kReplies; ++i) {
      EXPECT_EQ(RpcThr::SendReply(RpcThr::FetchNewCall(), &reply, pieces), 0);
      // So that each reply reuses what the one before it had.
      Settle();
    }
  };
  const auto allocationsOfRpcThread = [] {
    uint64_t count = 0;
    RpcThr::RunOnRpcThread([&] { count = AllocationsOfThisThread(); });
    return count;
  };
  answer();
  ASSERT_TRUE(WaitUntil([] { return serverStats->rpc.callsRecd.value() == 2 * kReplies; }));

  const uint64_t before = allocationsOfRpcThread();
  EXPECT_EQ(AllocationsIn(answer), 0u);
  EXPECT_EQ(allocationsOfRpcThread(), before);
  for (int i = 0; i < 2 * kReplies; ++i) {
    const std::optional<Frame> answered = peer_.Receive();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->data == data);
  }
}

TEST_F(Serving, CallsThePeerBackOverItsOwnConnection) {
  peer_.Send(peer_.Request(kServedProgram, 1));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  std::future<int> call = StartCall(ctx->binding, kEcho);
  const Frame request = peer_.Receive().value();
  peer_.Send(peer_.ReplyTo(request, request.message));
  EXPECT_EQ(call.get(), 0);
  RpcThr::RejectCall(ctx);
}

TEST_F(Serving, ReusesAnAnonymousBindingOnlyAfterFifteenMinutes) {
  HeldClock clock;
  const auto bindingOfAShortVisit = [&] {
    FrameClient visitor(port_);
    visitor.Send(visitor.Request(kServedProgram, 1));
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    RpcBinding* binding = ctx->binding;
    EXPECT_EQ(RpcThr::SendRawReply(ctx, {}), 0);
    visitor.Close();
    EXPECT_TRUE(WaitUntil([&] { return CountConnections(binding, ConnectState::Connected) == 0; }));
    return binding;
  };
  RpcBinding* first = bindingOfAShortVisit();
  clock.Advance(std::chrono::seconds(900));
  Settle();
  EXPECT_NE(bindingOfAShortVisit(), first);
  clock.Advance(std::chrono::seconds(1));
  Settle();
  EXPECT_EQ(bindingOfAShortVisit(), first);
}

TEST(FetchingThreads, PassRequestsToTheirProgram) {
  const int port = RpcThr::Initialize(0, nullptr, 2, {&kServedProgram, 1});
  FrameClient peer(port);
  // A plain program has no procedures.
  EXPECT_EQ(peer.Call(kServedProgram, 1, std::string()).value().rejection(), standin::kCallRefused);
}

// A thread of the host that is cancelled while it waits for a request leaves the fetching threads'
// line: the next request waits for another thread instead of going to the one that has gone.
TEST(FetchingThreads, ThatAreCancelledWhileTheyWaitAreHandedNoRequest) {
  const uint16_t port = StartRpc();
  // Its wait for a request is the first point where the cancellation can take it.
  std::thread waiting([] { (void)RpcThr::FetchNewCall(); });
  pthread_cancel(waiting.native_handle());
  waiting.join();
  FrameClient peer(port);
  ASSERT_TRUE(peer.SendBytes(Requests(peer, 1)));
  ASSERT_TRUE(WaitUntil([] { return RpcThr::RequestsWaiting() == 1; }));
  ASSERT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), Bytes("answer")), 0);
  EXPECT_TRUE(peer.Receive().has_value());
}

// ---- Local calls.

class LocalCalls : public ::testing::Test {
 protected:
  LocalCalls() {
    RpcThr::ExportProgram(new RpcProgram(kTestProgram));
    StartRpc();
  }

  RpcBinding* const binding_ = RpcBinding::GetLocalBindingTo();
};

TEST_F(LocalCalls, CarryMessagesAndDataBothWays) {
  for (const size_t room : {64 * kKiB, kKiB}) {
    std::string received(room, '-');
    std::future<int> call = StartCall(binding_, kEchoData, 9, Pattern(64 * kKiB), &received);
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    std::string data(ctx->dataLen, '-');
    EXPECT_EQ(ReadData(ctx, &data), 0);
    NumberMsg message;
    EXPECT_TRUE(ParseMessage(ctx->decryptedMsg, &message));
    EXPECT_EQ(RpcThr::SendReply(ctx, &message, Cut(data, 7)), 0);
    EXPECT_EQ(call.get(), room == data.size() ? 0 : EPROTO);
    EXPECT_TRUE(received == Pattern(64 * kKiB).substr(0, room));
  }
}

// The reply stands for a copy of the replier's message, so it needs none of the fields that a
// peer's must have.
TEST_F(LocalCalls, TakeAReplyThatLacksItsRequiredFields) {
  const NumberMsg request = Number(7);
  RemoveBindingRequest reply;  // Its host is required.
  std::future<int> call = std::async(std::launch::async, [&] {
    return RpcThr::SendRequest(binding_, kTestProgram, kEcho, &request, &reply);
  });
  const RemoveBindingRequest hostless;
  EXPECT_EQ(RpcThr::SendReply(RpcThr::FetchNewCall(), &hostless), 0);
  EXPECT_EQ(call.get(), 0);
}

TEST_F(LocalCalls, ThatAreRefusedOrNotServedGiveNotImplemented) {
  std::future<int> call = StartCall(binding_, kEcho);
  RpcThr::RejectCall(RpcThr::FetchNewCall());
  EXPECT_EQ(call.get(), ENOSYS);
  for (const int program : {123, kHandshakeProgram}) {
    EXPECT_EQ(RpcThr::SendRawRequest(binding_, program, 1, {}, [](auto) {}), ENOSYS);
  }
}

// A program served on the queue of the thread that calls it runs within the call. One that throws
// once it has replied has its exception go on to that thread, as from any other step of its queue,
// and the caller, already answered, is not told again.
TEST_F(LocalCalls, ThatThrowAfterTheirReplyAreAnsweredOnce) {
  constexpr uint16_t kThrowingProgram = 4245;
  struct Throwing : RpcProgram {
    Throwing() : RpcProgram(kThrowingProgram) { ExportProgram(this, GlobalDispatch::CpuQ_None); }
    void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t, uint32_t,
                        const void*) override {
      binding->SendReply(
          ctx, &answer, {}, [](void*, int) {}, nullptr, &wa);
      throw std::bad_alloc();
    }
    const NumberMsg answer = Number(5);
    RpcWorkArea wa;
  };
  static Throwing* const program = new Throwing;  // Served for the rest of the process.
  ASSERT_EQ(GlobalDispatch::GetMyQid(), GlobalDispatch::CpuQ_None);

  struct Caller {
    RpcWorkArea wa;
    NumberMsg reply;
    std::vector<int> told;
    int released = 0;
  } caller;
  const auto told = [](void* arg, int err) { static_cast<Caller*>(arg)->told.push_back(err); };
  const auto released = [](void* arg, int /*err*/) { ++static_cast<Caller*>(arg)->released; };
  const NumberMsg request = Number(7);
  EXPECT_THROW(binding_->SendRequest(kThrowingProgram, kEcho, &request, {}, 0, &caller.reply,
                                     released, told, &caller, &caller.wa),
               std::bad_alloc);
  EXPECT_EQ(caller.told, std::vector<int>{0});
  EXPECT_EQ(caller.released, 1);
  EXPECT_EQ(caller.reply.challenge(), program->answer.challenge());
}

TEST_F(LocalCalls, TakeThePlaceOfASocketToOurOwnWellKnownPort) {
  int port = 0;
  RpcThr::RunOnRpcThread([&] {
    for (int i = 1; i < RpcServer::MaxPorts; ++i) port = g_Server.load()->ListenOn(0, true);
    EXPECT_EQ(g_Server.load()->ListenOn(0, true), -E2BIG);
  });
  const uint32_t self = Loopback(1);
  RpcBinding* own = RpcBinding::GetBindingTo({&self, 1}, port, port, false, nullptr, ServerKey);
  std::string reply;
  EXPECT_EQ(RpcThr::SendRawRequest(own, kAdminProgram, TraceLevelProc, {},
                                   [&](auto bytes) { reply = Text(bytes); }),
            0);
  EXPECT_EQ(reply, std::string("\x08\x00\x10\x00", 4));
  EXPECT_EQ(CountConnections(own, ConnectState::Connected), 0);
}

// ---- Administration.

class Administration : public Serving {
 protected:
  QueryBindingsResponse List(int start = 0, uint32_t host = 0) {
    QueryBindingsRequest request;
    request.set_start(start);
    request.set_host(static_cast<int32_t>(host));
    return peer_.Call(kAdminProgram, QueryBindingProc, request).value().As<QueryBindingsResponse>();
  }

  int Remove(std::optional<uint32_t> host) {
    RemoveBindingRequest request;
    if (host) request.set_host(static_cast<int32_t>(*host));
    const Frame reply = peer_.Call(kAdminProgram, RemoveIpFromBindingProc, request).value();
    return reply.As<RemoveBindingResponse>().status();
  }
};

TEST_F(Administration, SetsTheTraceLevelAndRejectsUnknownProcedures) {
  const std::pair<std::optional<int>, int> steps[] = {{16385, 1}, {-1, 1}, {std::nullopt, 0}};
  for (const auto& [asked, level] : steps) {
    RpcTraceRequest request;
    if (asked) request.set_level(*asked);
    const Frame reply = peer_.Call(kAdminProgram, TraceLevelProc, request).value();
    EXPECT_EQ(reply.As<RpcTraceResponse>().level(), level);
  }
  EXPECT_EQ(peer_.Call(kAdminProgram, 4, std::string()).value().rejection(), standin::kCallRefused);
}

TEST_F(Administration, RemovingTheOnlyAddressFailsPendingAndLaterCalls) {
  TestServer server;
  std::future<int> pending = StartCall(server.Bind(), kNeverAnswer);
  ASSERT_TRUE(server.WaitForCalls(kNeverAnswer, 1));
  EXPECT_EQ(Remove(server.address()), 0);
  EXPECT_EQ(pending.get(), ECONNREFUSED);
  EXPECT_EQ(Call(server.Bind()), ECONNREFUSED);
  EXPECT_EQ(server.connections_accepted(), 1);
  EXPECT_EQ(Remove(Loopback(99)), ENOENT);
  EXPECT_EQ(Remove(std::nullopt), EINVAL);
}

// A peer from another host says so itself.
constexpr uint32_t kRemoteHost = 0x0a000009;

TEST_F(Administration, ChangesTheProcessOnlyForItsOwnUserOrRoot) {
  TestServer server;
  ASSERT_EQ(Call(server.Bind()), 0);
  const CapturedStderr output;
  UniqueFd nobodys = ConnectionOfUser(kNobody, Loopback(1), port_);
  ASSERT_TRUE(nobodys);
  std::unique_ptr<FrameClient> strangers[] = {
      std::make_unique<FrameClient>(std::make_unique<standin::Socket>(nobodys.release())),
      PeerFrom(kRemoteHost),
  };
  RpcTraceRequest raise;
  raise.set_level(5);
  RemoveBindingRequest removal;
  removal.set_host(static_cast<int32_t>(server.address()));
  for (const auto& stranger : strangers) {
    const auto traced =
        stranger->Call(kAdminProgram, TraceLevelProc, raise).value().As<RpcTraceResponse>();
    EXPECT_EQ(traced.status(), EACCES);
    EXPECT_EQ(traced.level(), 0);
    const Frame removed = stranger->Call(kAdminProgram, RemoveIpFromBindingProc, removal).value();
    EXPECT_EQ(removed.As<RemoveBindingResponse>().status(), EACCES);
    // Reading is for anybody.
    EXPECT_TRUE(IsAnswered(*stranger, Probe(*stranger)));
  }
  EXPECT_EQ(RpcTraceLevel(), 0);
  EXPECT_EQ(Call(server.Bind()), 0);
  EXPECT_TRUE(output.Contains("rpcadmin: Refused remove binding proc request from 127.0.0.1:"));
  EXPECT_TRUE(
      output.Contains(" as uid 65534, who does not act for uid " + std::to_string(geteuid())));
  EXPECT_TRUE(output.Contains("rpcadmin: Refused trace level proc request from 10.0.0.9:"));

  EXPECT_EQ(Remove(server.address()), 0);
  EXPECT_EQ(Call(server.Bind()), ECONNREFUSED);
}

// A process that does not run as root, whose own user's tools may change it, as may root's.
TEST_F(Administration, ChangesTheProcessForTheUserThatItActsAsNow) {
  constexpr uid_t kOperator = 50001;
  const uid_t overflow = OverflowUid();
  const struct {
    uid_t process;
    uid_t uid;
    int status;
  } callers[] = {
      {kOperator, kOperator, 0},
      {kOperator, 0, 0},
      {kOperator, kNobody, EACCES},
      // The kernel reports the sockets of users that a user namespace does not map as this uid,
      // so that one of them may be anybody's.
      {overflow, overflow, EACCES},
      {overflow, 0, 0},
  };
  // While this process may still act as anybody.
  std::vector<FrameClient> tools;
  for (const auto& caller : callers) {
    UniqueFd connection = ConnectionOfUser(caller.uid, Loopback(1), port_);
    ASSERT_TRUE(connection);
    tools.emplace_back(std::make_unique<standin::Socket>(connection.release()));
  }
  RpcTraceRequest unchanged;
  unchanged.set_level(RpcTraceLevel());
  std::vector<int> statuses;
  for (size_t i = 0; i < tools.size(); ++i) {
    ASSERT_EQ(seteuid(callers[i].process), 0);
    const std::optional<Frame> reply = tools[i].Call(kAdminProgram, TraceLevelProc, unchanged);
    statuses.push_back(reply ? reply->As<RpcTraceResponse>().status() : -1);
    ASSERT_EQ(seteuid(0), 0);
  }
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(statuses[i], callers[i].status) << callers[i].process << " " << callers[i].uid;
  }
}

// The transport of a child of this process that runs as the overflow uid in a user namespace of its
// own, as a process that runs as nobody does in a container that shares the machine's network. The
// namespace maps that uid to our user and no other user, so the kernel reports the socket of every
// user to the child as its own uid. The child ends with this object, or with the thread that made
// it.
class HostInAUserNamespace {
 public:
  // Fails the test when the child cannot serve, as where user namespaces are not allowed.
  HostInAUserNamespace() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    control_.reset(ends[0]);
    const UniqueFd theirs(ends[1]);
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    // A process may enter a user namespace only while it has one thread, and ThreadSanitizer gives
    // a forked child a thread of its own; so the child is made in its namespace, as fork() would
    // make it otherwise. It only serves, which needs none of the bookkeeping that fork() adds.
    pid_ = static_cast<pid_t>(
        syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0));
    if (pid_ == 0) {
      // Else the child would never see us hang up.
      control_.reset();
      Serve(theirs.get(), uid, gid);
    }
    int told = 0;
    if (pid_ < 0) {
      ADD_FAILURE() << "cannot make a user namespace: " << std::strerror(errno);
    } else if (recv(control_.get(), &told, sizeof told, MSG_WAITALL) != sizeof told) {
      ADD_FAILURE() << "the host in a user namespace said nothing";
    } else if (told < 0) {
      ADD_FAILURE() << "cannot serve in a user namespace: " << std::strerror(-told);
    } else {
      port_ = told;
    }
  }
  HostInAUserNamespace(const HostInAUserNamespace&) = delete;
  HostInAUserNamespace& operator=(const HostInAUserNamespace&) = delete;

  ~HostInAUserNamespace() {
    control_.reset();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // 0 when the child does not serve.
  uint16_t port() const { return port_; }

 private:
  // Tells the parent its port, or a negative error number, and serves until the parent hangs up.
  [[noreturn]] static void Serve(int parent, uid_t uid, gid_t gid) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int told = -MapIds(uid, gid);
    if (told == 0) told = RpcThr::Initialize(0, nullptr, 0, {&kServedProgram, 1});
    char hangUp = 0;
    if (send(parent, &told, sizeof told, MSG_NOSIGNAL) == sizeof told) {
      while (recv(parent, &hangUp, sizeof hangUp, 0) < 0 && errno == EINTR) {
      }
    }
    _exit(0);
  }

  // Maps the overflow ids to `uid` and `gid`, those that the child had before; 0, or why not. A
  // process without rights in the namespace above may map only its own ids.
  static int MapIds(uid_t uid, gid_t gid) {
    const std::string overflow = std::to_string(OverflowUid());
    const std::string ours = " " + std::to_string(uid) + " 1";
    const std::string group = " " + std::to_string(gid) + " 1";
    // A process may map its own group only in a namespace that takes away setgroups().
    int err = WriteProcFile("/proc/self/setgroups", "deny");
    if (err == 0) err = WriteProcFile("/proc/self/uid_map", overflow + ours);
    if (err == 0) err = WriteProcFile("/proc/self/gid_map", overflow + group);
    return err;
  }

  static int WriteProcFile(const char* path, const std::string& text) {
    const UniqueFd file(open(path, O_WRONLY | O_CLOEXEC));
    if (!file) return errno;
    const ssize_t written = write(file.get(), text.data(), text.size());
    return written == static_cast<ssize_t>(text.size()) ? 0 : errno;
  }

  UniqueFd control_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// Users 1234 and 4242 of the machine are reported to the host as uid 65534, its own; so is ours,
// which the namespace maps to the host's user. None of them can show that it acts for the host.
TEST(AdministrationInAUserNamespace, ChangesNothingForUsersThatTheKernelCannotName) {
  const HostInAUserNamespace host;
  ASSERT_NE(host.port(), 0);
  RpcTraceRequest raise;
  raise.set_level(5);
  RpcTraceRequest read;
  read.set_level(-1);
  for (const uid_t uid : {uid_t{1234}, uid_t{4242}, geteuid()}) {
    UniqueFd connection = ConnectionOfUser(uid, Loopback(1), host.port());
    ASSERT_TRUE(connection);
    FrameClient tool(std::make_unique<standin::Socket>(connection.release()));
    const auto raised =
        tool.Call(kAdminProgram, TraceLevelProc, raise).value().As<RpcTraceResponse>();
    EXPECT_EQ(raised.status(), EACCES) << uid;
    EXPECT_EQ(raised.level(), 0) << uid;
    const auto level =
        tool.Call(kAdminProgram, TraceLevelProc, read).value().As<RpcTraceResponse>();
    EXPECT_EQ(level.status(), 0) << uid;
    EXPECT_EQ(level.level(), 0) << uid;
  }
}

// Java's sockets take both families unless told otherwise; the kernel then reports the address of
// the tool's end in its IPv4-mapped form.
TEST_F(Administration, KnowsTheUserOfADualStackSocket) {
  const struct {
    uid_t uid;
    int status;
    int level;
  } callers[] = {{kNobody, EACCES, 0}, {geteuid(), 0, 1}};
  RpcTraceRequest raise;
  raise.set_level(1);
  for (const auto& caller : callers) {
    UniqueFd connection = ConnectionOfUser(caller.uid, Loopback(1), port_, /*dualStack=*/true);
    ASSERT_TRUE(connection);
    FrameClient tool(std::make_unique<standin::Socket>(connection.release()));
    const auto reply =
        tool.Call(kAdminProgram, TraceLevelProc, raise).value().As<RpcTraceResponse>();
    EXPECT_EQ(reply.status(), caller.status) << caller.uid;
    EXPECT_EQ(reply.level(), caller.level) << caller.uid;
  }
  SetRpcTraceLevel(0);
}

// A caller that resets its connection leaves the connection's addresses and ports to whoever
// connects from its port next, while the request that it sent may still wait to be carried out.
TEST_F(Administration, CarriesOutNoRequestForTheSocketThatTakesTheAddressesOfItsConnection) {
  UniqueFd nobodys = ConnectionOfUser(kNobody, Loopback(1), port_);
  ASSERT_TRUE(nobodys);
  const uint16_t from = PeerPort(GetOwnEnd(nobodys.get()));
  FrameClient stranger(std::make_unique<standin::Socket>(nobodys.release()));
  ASSERT_TRUE(IsAnswered(stranger, Probe(stranger)));
  RpcTraceRequest raise;
  raise.set_level(5);
  const CapturedStderr output;
  LateAnswers late;
  ASSERT_TRUE(stranger.Send(stranger.Request(kAdminProgram, TraceLevelProc, raise)));
  ASSERT_TRUE(late.WaitUntilHeld());
  stranger.Reset();
  const UniqueFd ours = ConnectFromPort(from, port_);
  ASSERT_TRUE(ours);
  late.LetGo();
  EXPECT_EQ(RpcTraceLevel(), 0);
  // It was carried out while the transport still took the connection to be open.
  EXPECT_TRUE(output.Contains("trace level proc request from 127.0.0.1:" + std::to_string(from) +
                              ", who does not act"));
  SetRpcTraceLevel(0);
}

// However many changes a connection asks for, the kernel is asked once who holds its other end, so
// that a flood of refused requests costs about what reading the level costs.
TEST_F(Administration, AsksWhoHoldsTheOtherEndOnceForEachConnection) {
  constexpr int kRequestsEach = 20;
  const struct {
    uid_t uid;
    int status;
  } callers[] = {{kNobody, EACCES}, {kNobody, EACCES}, {kNobody, EACCES}, {geteuid(), 0}};
  const CapturedStderr output;
  RpcTraceRequest unchanged;
  unchanged.set_level(RpcTraceLevel());
  const uint64_t lookups = PeerOwnerLookups();
  for (const auto& caller : callers) {
    UniqueFd connection = ConnectionOfUser(caller.uid, Loopback(1), port_);
    ASSERT_TRUE(connection);
    FrameClient tool(std::make_unique<standin::Socket>(connection.release()));
    for (int i = 0; i < kRequestsEach; ++i) {
      ASSERT_TRUE(tool.Send(tool.Request(kAdminProgram, TraceLevelProc, unchanged)));
    }
    for (int i = 0; i < kRequestsEach; ++i) {
      const std::optional<Frame> reply = tool.Receive();
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->As<RpcTraceResponse>().status(), caller.status) << caller.uid;
    }
  }
  EXPECT_EQ(PeerOwnerLookups() - lookups, std::size(callers));
}

TEST_F(Administration, HoldsOneListingForTwoSeconds) {
  HeldClock clock;
  TestServer server(2);
  ConnectAll(server.Bind(), 2);
  EXPECT_EQ(List(1).status(), EINVAL);

  const QueryBindingsResponse listing = List(0, Loopback(3));
  ASSERT_EQ(listing.connections_size(), 2);
  for (int i = 0; i < 2; ++i) {
    const RpcConnectionInfo& row = listing.connections(i);
    EXPECT_EQ(row.binding(), listing.connections(0).binding());
    EXPECT_EQ(static_cast<uint32_t>(row.ip()), Loopback(2 + i));
    EXPECT_EQ(row.port(), server.port());
    EXPECT_EQ(row.state(), 2);
    EXPECT_TRUE(row.sock() >= 0 && row.wkconnection() && !row.anon());
  }
  EXPECT_EQ(List().status(), EAGAIN);
  EXPECT_EQ(List(-1).status(), EINVAL);
  EXPECT_EQ(List(1).connections_size(), 1);

  clock.Advance(std::chrono::milliseconds(2001));
  Settle();
  EXPECT_EQ(List(1).status(), EINVAL);
  EXPECT_EQ(List().status(), 0);
}

TEST_F(Administration, PagesALongListing) {
  for (uint16_t port = 1; port <= 400; ++port) {
    Bind({Loopback(2), Loopback(3), Loopback(4), Loopback(5), Loopback(6)}, port);
  }
  const HeldClock clock;
  const QueryBindingsResponse first = List(0, Loopback(4));
  EXPECT_EQ(first.connections_size(), 1000);
  EXPECT_TRUE(first.hasmore());
  const QueryBindingsResponse last = List(first.start());
  EXPECT_EQ(last.connections_size(), 1000);
  EXPECT_FALSE(last.hasmore() || last.has_start());
  EXPECT_EQ(List(INT32_MAX).connections_size(), 0);
}

// ---- Other ways in.

std::string Words(std::initializer_list<uint32_t> words) {
  std::string bytes;
  for (const uint32_t word : words) {
    const uint32_t wire = htonl(word);
    bytes.append(reinterpret_cast<const char*>(&wire), sizeof wire);
  }
  return bytes;
}

std::string OncCall(uint32_t program, uint32_t procedure, const std::string& arguments) {
  const std::string body = Words({/*xid=*/77, /*call=*/0, 2, program, 3, procedure}) + arguments;
  return Words({0x80000000 | static_cast<uint32_t>(body.size())}) + body;
}

TEST_F(Serving, TakesOncCallsOnTheirOwnPort) {
  constexpr uint32_t kNfs = 100003;
  constexpr uint32_t kWrite = 7;
  RpcThr::ExportProgram(new RpcProgram(kNfs));
  const int oncPort = g_Server.load()->ListenOnOncPort(0);
  const std::string write = OncCall(kNfs, kWrite, Pattern(8 * kKiB));
  const auto client = standin::Socket::Connect(Loopback(1), oncPort);
  ASSERT_TRUE(client->Write({write}));

  RpcCallContext* ctx = RpcThr::FetchNewCall();
  EXPECT_EQ(ctx->procedureId, kWrite);
  std::string data(ctx->dataLen, '-');
  EXPECT_EQ(ReadData(ctx, &data), 0);
  EXPECT_TRUE(Text(ctx->decryptedMsg) + data == write.substr(4));
  std::string record = Words({0x80000004, 77});
  const std::vector<iovec> pieces = Cut(record, 2);
  EXPECT_EQ(Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
              ctx->binding->SendONCReply(ctx, {pieces}, done, arg, wa);
            }),
            0);
  std::string answer;
  EXPECT_TRUE(client->Read(&answer, record.size()));
  EXPECT_EQ(answer, record);

  for (const std::string& bad : {Words({23}), Words({131272}), OncCall(5, 1, ""),
                                 OncCall(kNfs, kWrite + 1, Pattern(2 * kKiB))}) {
    FrameClient other(oncPort);
    other.SendBytes(bad);
    EXPECT_TRUE(other.WaitForClose());
  }

  g_Server.load()->AcceptONCRequestsOnlyFrom(
      "10/8", [](void*, int) {}, nullptr);
  EXPECT_TRUE(FrameClient(oncPort).WaitForClose());
  g_Server.load()->InitWhiteList("10/8");
  FrameClient loopbackIsAlwaysListed(port_);
  EXPECT_TRUE(IsAnswered(loopbackIsAlwaysListed, Probe(loopbackIsAlwaysListed)));
}

TEST_F(Serving, ReadsFramesFromDatagramsAndWatchesAHostsDescriptor) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
  const UniqueFd sender(pair[0]);
  g_Server.load()->ListenOnUdpSocket(UniqueFd(pair[1]));
  for (const std::string message : {"one", "two"}) {
    const std::string frame = peer_.Request(kServedProgram, 1, message).Encode();
    ASSERT_GT(send(sender.get(), frame.data(), frame.size(), 0), 0);
  }
  for (const std::string message : {"one", "two"}) {
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    EXPECT_EQ(Text(ctx->decryptedMsg), message);
    RpcThr::RejectCall(ctx);
  }

  static std::atomic<int> calls = 0;
  g_Server.load()->ListenOnOtherFd(UniqueFd(eventfd(1, EFD_CLOEXEC)),
                                   [](int) { return ++calls == 3 ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([] { return calls >= 3; }));
  Settle();
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace vesk::test
