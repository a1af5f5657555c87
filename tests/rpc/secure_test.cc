// Handshakes, session keys and their renewal, with this process at either end.

#include <algorithm>
#include <set>

#include "fs/common/base/clock.h"
#include "fs/common/base/errors.h"
#include "fs/common/security/security.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/stats.h"
#include "standin/envelope.h"
#include "tests/rpc/rpc_fixture.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"

namespace vesk::test {
namespace {

using standin::Authority;
using standin::Handshakes;
using standin::kTicketRefused;
using standin::User;

constexpr char kCluster[] = "secure.cluster";
constexpr int kRenewalTicks = 3300;
constexpr uint32_t kAlice = 50001;
constexpr uint32_t kMallory = 50002;
// Peers are only said to come from here; nothing connects to it.
constexpr uint32_t kPeerHost = 0x0a000009;

Security& TheSecurity() { return *Security::GetSecurityInstance(); }

// Maps "no session key" to the empty string, so a test can compare two keys, or wait for a session
// to end, without a separate flag.
std::string SessionKeyOf(RpcBinding* binding) {
  Key key;
  return binding->GetSessionKey(&key) ? key.key() : "";
}

class SecureCluster : public ::testing::Test {
 protected:
  SecureCluster() { EXPECT_EQ(TheSecurity().SetClusterOption(kCluster, "secure", "true"), 0); }

  // Stores the ticket that this process presents to `cluster`. Tickets are kept per cluster name,
  // so one stored under another name does not help a binding of kCluster.
  static void Hold(const TicketAndKey& ticket, const char* cluster = kCluster) {
    EXPECT_EQ(TheSecurity().SetTicketAndKey(ServerKey, cluster, &ticket), 0);
  }

  // Lives in the base so that it is built before SecureClient's server_, which is given its
  // address, and destroyed after it.
  const Authority authority_;
};

class SecureClient : public SecureCluster {
 protected:
  SecureClient() { StartRpc(); }

  // The ticket has to be in place before the first call, which otherwise ends with kErrNoTicket.
  RpcBinding* BindWithTicket() {
    Hold(authority_.Issue());
    return server_.Bind(kCluster);
  }

  TestServer server_{3, &authority_};
};

// One handshake has to do for the whole binding: the other two connections show the session key
// that the first one obtained. The count of one handshake together with three used addresses
// proves it.
TEST_F(SecureClient, ShakesHandsOnceForThreeAddressesAndSendsNoMessageInTheClear) {
  RpcBinding* binding = BindWithTicket();
  ConnectAll(binding, 3);
  const std::string secret = "the plain text of a message";
  // As many calls as there are addresses, made once all are connected, so that `used` can reach
  // three when the transport spreads its calls.
  for (int i = 0; i < 3; ++i) {
    std::string reply;
    ASSERT_EQ(RpcThr::SendRawRequest(binding, kTestProgram, kEcho, Bytes(secret),
                                     [&](auto bytes) { reply = Text(bytes); }),
              0);
    EXPECT_EQ(reply, secret);
  }
  // The receive buffer gets its full size beforehand. Call itself compares the echo, so the result
  // 0 also vouches for the megabyte that came back.
  std::string room(kMiB, '-');
  EXPECT_EQ(Call(binding, kEchoData, 1, Pattern(kMiB), &room), 0);

  EXPECT_EQ(server_.log().Count(Handshakes()), 1);
  std::set<uint32_t> used;
  for (const standin::Call& call : server_.Calls(kEcho)) {
    used.insert(call.address);
    EXPECT_THAT(call.wire_head, ::testing::Not(::testing::HasSubstr(secret)));
  }
  EXPECT_EQ(used.size(), 3U);
  EXPECT_THAT(server_.violations(), ::testing::IsEmpty());
}

TEST_F(SecureClient, WithoutATicketDoesNotEvenConnect) {
  // The process does hold a valid ticket, but for another cluster. The missing one is noticed
  // before a connection is opened, hence the count of zero below.
  Hold(authority_.Issue(), "another.cluster");
  EXPECT_EQ(Call(server_.Bind(kCluster)), kErrNoTicket);
  EXPECT_EQ(server_.connections_accepted(), 0);
}

TEST_F(SecureClient, WithAnExpiredTicketIsToldSo) {
  // Expiry is in the seconds of Clock::NowSeconds, so 1000 is long past. The caller learns that
  // the ticket is invalid, which differs from having none.
  Hold(authority_.Issue(standin::ThisUser(), ServerKey, /*expiry=*/1000));
  EXPECT_EQ(Call(server_.Bind(kCluster)), kErrInvalidTicket);
}

TEST_F(SecureClient, TrustsNoServerThatAnswersTheHandshakeBadly) {
  using Edit = std::function<void(AuthenticationResp&)>;
  // A wrong proof, here the right number less one, gives EACCES. An answer that lacks a field, or
  // whose key is one byte short, gives EINVAL. An error status that the server sets reaches the
  // caller as it is.
  const std::pair<Edit, int> cases[] = {
      {[](auto& reply) { reply.set_challengeresponse(reply.challengeresponse() - 1); }, EACCES},
      {[](auto& reply) { reply.clear_status(); }, EINVAL},
      {[](auto& reply) { reply.set_status(EROFS); }, EROFS},
      {[](auto& reply) { reply.clear_challengeresponse(); }, EINVAL},
      {[](auto& reply) { reply.mutable_sessionkey()->mutable_key()->pop_back(); }, EINVAL},
  };
  // The cases share one binding, so each also checks that the failed handshake before it has left
  // the binding able to try again.
  RpcBinding* binding = BindWithTicket();
  for (const auto& [edit, expected] : cases) {
    Rule rule = server_.FrameServer::On(Handshakes()).EditReply<AuthenticationResp>(edit);
    EXPECT_EQ(Call(binding), expected);
    EXPECT_EQ(SessionKeyOf(binding), "");
    // Without this the edit would also spoil the handshakes of the later cases and of the call at
    // the end, which must succeed.
    rule.Cancel();
  }
  // The requests waited for a handshake that failed, so the program has run none of them.
  EXPECT_EQ(server_.program.executions(), 0);
  EXPECT_EQ(Call(binding), 0);
}

TEST_F(SecureClient, TakesNoReplyToACallThatStillWaitsForTheHandshake) {
  // The answer to the handshake comes back under call id 1, as though it answered a call. The
  // connection has no session yet, so the waiting call ends with EFAULT instead of taking this as
  // its reply.
  server_.FrameServer::On(Handshakes()).Once().EditFrame([](Frame& reply) {
    reply.header.set_callid(1);
  });
  EXPECT_EQ(Call(BindWithTicket()), EFAULT);
  EXPECT_EQ(server_.program.executions(), 0);
}

TEST_F(SecureClient, GetsPastARefusingAddressAndALostHandshake) {
  Hold(authority_.Issue());
  RpcBinding* binding = Bind({Loopback(2), Loopback(9), Loopback(3)}, server_.port(), kCluster);
  // The server has logged the first handshake by the time its reply is cut off by a reset, so the
  // one that then succeeds brings the count to two.
  server_.FrameServer::On(Handshakes()).Once().BreakReply(Break::kReset);
  EXPECT_EQ(Call(binding), 0);
  EXPECT_EQ(server_.log().Count(Handshakes()), 2);
}

TEST_F(SecureClient, DropsAConnectionThatCarriesAForgedReply) {
  Hold(authority_.Issue());
  RpcBinding* binding = Bind({server_.address()}, server_.port(), kCluster);
  // A genuine ticket of the same authority, but for another user than the one whose session this
  // is.
  const TicketAndKey stranger = authority_.Issue(User(kMallory));
  Key serverKey;
  serverKey.set_key(authority_.key(ServerKey));
  // Gives this process the key that opens tickets, as a server has it, so that the reply with the
  // stranger's ticket is not refused merely because it cannot be read.
  ASSERT_EQ(TheSecurity().SetKey(ServerKey, &serverKey), 0);
  // In order: a reply in the clear, one under an unknown key, one sealed properly but naming
  // another connection, and one under the key of a different ticket. These edits are made before
  // the frame is encoded.
  const std::function<void(Frame&)> forgeries[] = {
      [](Frame& reply) { reply.key.clear(); },
      [](Frame& reply) { reply.key = standin::RandomKey(); },
      [](Frame& reply) { reply.header.set_connid(99); },
      [&](Frame& reply) {
        reply.ticket = stranger.encryptedticket();
        reply.key = stranger.userkey().key();
      },
  };
  for (const auto& forge : forgeries) {
    server_.On(kEcho).Once().EditFrame(forge);
    // The next round needs a working connection again, so each pass also shows that the binding
    // recovers after dropping one.
    EXPECT_EQ(Call(binding), EFAULT);
  }
  // This edit is made to the encoded bytes: flipping one bit of the last byte leaves the frame's
  // layout alone and damages only what it carries.
  server_.On(kEcho).Once().EditBytes([](std::string& bytes) { bytes.back() ^= 1; });
  EXPECT_EQ(Call(binding), EFAULT);
}

TEST_F(SecureClient, TakesANextKeyOnlyFromASealedReplyAndOnlyWhole) {
  RpcBinding* binding = BindWithTicket();
  ConnectAll(binding, 3);
  // Kept for the comparison at the end; neither offer may replace it.
  const std::string key = SessionKeyOf(binding);
  const auto offer = [](Frame& reply, const std::string& next) {
    reply.header.mutable_nextsessionkey()->set_key(next);
    reply.header.set_keynum(0);
  };
  // The first offer has a key of proper length but comes in the clear. The second comes in a
  // sealed reply, but its key has only five bytes. Each reply still ends its call in the usual
  // way, with ENOSYS and 0; just the offer is ignored.
  server_.On(kEcho).Once().Reject().EditFrame([&](Frame& reply) {
    reply.key.clear();
    offer(reply, standin::RandomKey());
  });
  EXPECT_EQ(Call(binding), ENOSYS);
  server_.On(kEcho).Once().EditFrame([&](Frame& reply) { offer(reply, "short"); });
  EXPECT_EQ(Call(binding), 0);
  EXPECT_EQ(SessionKeyOf(binding), key);
}

// Anybody on the path can send one in the clear, as they can reset the connection.
TEST_F(SecureClient, TakesOnlyASealedRejectionForAnAnswer) {
  RpcBinding* binding = BindWithTicket();
  for (const bool sealed : {true, false}) {
    server_.On(kEcho).Once().Reject().EditFrame([sealed](Frame& reply) {
      if (!sealed) reply.key.clear();
    });
    const NumberMsg request = Number(1);
    NumberMsg reply;
    ReplyData replyData;
    // The error is ENOSYS in both cases, so the caller can tell them apart only by `replied`,
    // which says whether the server is known to have answered. Call does not report that, hence
    // the direct request.
    EXPECT_EQ(RpcThr::SendRequest(binding, kTestProgram, kEcho, &request, {}, &reply, &replyData),
              ENOSYS);
    EXPECT_EQ(replyData.replied, sealed) << sealed;
  }
}

TEST_F(SecureClient, FollowsEveryRenewalUnderLoad) {
  RpcBinding* binding = BindWithTicket();
  ConnectAll(binding, 3);
  // Thousands of ticks pass at each renewal below, and would otherwise time out the calls that are
  // under way.
  binding->DoNotTimeout();
  const SteadyCalls calls(binding, 4);
  // Starts with the key of the handshake, which is why twenty renewals make 21 different keys
  // below.
  std::set<std::string> keys = {SessionKeyOf(binding)};
  for (int renewal = 1; renewal <= 20; ++renewal) {
    Tick(kRenewalTicks + 1);
    server_.OfferNextKey();
    // The offer travels in a reply and takes effect with later requests, so the steady calls are
    // what moves the server's count on. Waiting for it keeps the rounds from overlapping.
    ASSERT_TRUE(WaitUntil([&] { return server_.key_changes() == renewal; }));
    keys.insert(SessionKeyOf(binding));
    // Only one earlier key is kept, so what is under way must arrive before the next renewal.
    ASSERT_TRUE(calls.WaitForEachThread());
  }
  EXPECT_EQ(keys.size(), 21U);
  EXPECT_THAT(server_.violations(), ::testing::IsEmpty());
}

TEST_F(SecureClient, SwitchesOnceForAnOfferThatIsRepeated) {
  constexpr int kCalls = 3;
  Hold(authority_.Issue());
  // A single address, so that the three calls and their replies share one connection.
  RpcBinding* binding = Bind({server_.address()}, server_.port(), kCluster);
  ConnectAll(binding, 1);
  const std::string oldKey = SessionKeyOf(binding);
  server_.OfferNextKey();
  // The count of a server whose session is older than our connection.
  server_.On(kEchoData).EditFrame([](Frame& reply) { reply.header.set_keynum(5); });
  Rule held = server_.On(kEchoData).HoldReply();
  std::vector<std::future<int>> calls;
  for (int i = 0; i < kCalls; ++i) calls.push_back(StartCall(binding, kEchoData));
  // The three replies must be held together before any is let go. Otherwise the client could
  // switch keys after the first, and the later calls would go out under the new key without
  // repeating the offer.
  ASSERT_TRUE(held.WaitForHits(kCalls));
  held.Release();
  // The replies that repeat the offer must still be accepted after the first of them has changed
  // the key.
  for (std::future<int>& call : calls) EXPECT_EQ(call.get(), 0);
  EXPECT_NE(SessionKeyOf(binding), oldKey);
}

TEST_F(SecureClient, SendsNoTicketThatThePrefixCannotMeasure) {
  TicketAndKey ticket = authority_.Issue();
  // This makes 65536 bytes, one more than a 16-bit length can express. The call fails with E2BIG
  // and the server sees no malformed frame.
  ticket.mutable_encryptedticket()->resize(64 * kKiB);
  Hold(ticket);
  EXPECT_EQ(Call(server_.Bind(kCluster)), E2BIG);
  EXPECT_THAT(server_.violations(), ::testing::IsEmpty());
}

TEST_F(SecureClient, SendsNothingThatItsEnvelopeCannotHold) {
  RpcBinding* binding = BindWithTicket();
  // What protobuf adds to the key's bytes: one byte of tag and, for lengths from 2 MiB to just
  // under 256 MiB, four bytes of length. With kMaxEncryptedMsgLen + 1 - 5 bytes of text the
  // encoded message is exactly one byte over the limit.
  constexpr size_t kTagAndLength = 5;
  Key message;
  message.set_key(std::string(RpcBinding::kMaxEncryptedMsgLen + 1 - kTagAndLength, 'x'));
  EXPECT_EQ(RpcThr::SendRequest(binding, kTestProgram, kEcho, &message, &message), E2BIG);
  std::string data = "two pieces";
  // Only a message is sealed, and data in two pieces cannot take the place of the missing one, so
  // this is refused before anything is sent.
  EXPECT_EQ(
      RpcThr::SendRequest(binding, kTestProgram, kEcho, nullptr, Cut(data, 2), &message, nullptr),
      EINVAL);
  EXPECT_EQ(server_.program.executions(), 0);
}

TEST_F(SecureClient, NeitherWaitsForNorUsesASocketThatHasProvedNothing) {
  RpcBinding* binding = BindWithTicket();
  // Joins the binding before it has any session, so ConnectAll would hang here if the transport
  // waited for this socket to authenticate.
  const auto early = PeerFrom(server_.address(), binding);
  ConnectAll(binding, 3);
  const auto late = PeerFrom(server_.address(), binding);
  // Ten calls for five sockets, which is enough for turns to reach the two unproved ones if they
  // counted as usable.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Call(binding), 0);
  // Both are still there and still unproved: they were passed over, not closed.
  EXPECT_EQ(CountConnections(binding, ConnectState::Authenticating), 2);
}

TEST_F(SecureClient, TakesNoRejectionFromASocketThatHasProvedNothing) {
  RpcBinding* binding = BindWithTicket();
  Rule held = server_.On(kEcho).HoldReply();
  std::future<int> call = StartCall(binding, kEcho);
  ASSERT_TRUE(server_.WaitForCalls(kEcho, 1));

  const auto stranger = PeerFrom(server_.address(), binding);
  // Copies the header of the real request, call id included, so that the rejection matches a call
  // that is pending. It has no key and so is in the clear; the only thing wrong with it is the
  // socket that it comes from.
  Frame rejection;
  rejection.secure_prefix = true;
  rejection.header = server_.Calls(kEcho).at(0).header;
  rejection.header.set_request(false);
  // The second closes the socket, which shows that the first has been read.
  for (const int reason : {standin::kCallRefused, kTicketRefused}) {
    rejection.header.set_program_proc(standin::ProgramProc(1, reason));
    stranger->Send(rejection);
  }
  EXPECT_TRUE(stranger->WaitForClose());
  held.Release();
  // The genuine reply, held back until now, still finds its call waiting.
  EXPECT_EQ(call.get(), 0);
}

TEST_F(SecureClient, ClosesPlainConnectionsWhenTheBindingBecomesSecure) {
  TestServer plain;
  std::future<int> pending = StartCall(plain.Bind(), kNeverAnswer);
  ASSERT_TRUE(plain.WaitForCalls(kNeverAnswer, 1));
  Hold(authority_.Issue());
  EXPECT_TRUE(plain.Bind(kCluster)->secure());
  EXPECT_EQ(pending.get(), ECONNABORTED);
}

class SecureServing : public SecureCluster {
 protected:
  // An empty uid means that the request came without valid credentials, which is not the same as
  // any user id.
  struct Caller {
    std::optional<uint32_t> uid;
    bool mayImpersonate;
    bool operator==(const Caller&) const = default;
  };

  // Runs after the transport has started and peer_ has connected, but before a test sends a frame,
  // so the key is there when the first ticket has to be opened.
  SecureServing() {
    Key key;
    key.set_key(authority_.key(ServerKey));
    EXPECT_EQ(TheSecurity().SetKey(ServerKey, &key), 0);
  }

  // Makes a call from `peer`, and tells whom the program takes it to be from.
  static Caller Serve(FrameClient& peer, const Frame& request) {
    peer.Send(request);
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    // Read before the reply is sent, since the reply ends the request and the context may then
    // serve another.
    const Caller caller = {ctx->validCreds ? std::optional(ctx->creds.uid()) : std::nullopt,
                           ctx->allowImpersonation};
    EXPECT_EQ(RpcThr::SendRawReply(ctx, ctx->decryptedMsg), 0);
    return caller;
  }
  // Expects the answer on the connection that asked. The overload above leaves receiving to its
  // caller, because an answer may come back on another connection of the session.
  static Caller Serve(FrameClient& peer) {
    const Caller caller = Serve(peer, peer.Request(kServedProgram, 1, std::string("hello")));
    EXPECT_EQ(peer.Receive().value().message, "hello");
    return caller;
  }

  // The first request of a peer that listens on a port of kPeerHost, and so shares a binding.
  static Frame FromPeerHost(Frame request) {
    // The port and address in the header identify the peer's listener. Connections that name the
    // same pair join one binding and hence one session; WithdrawsImpersonationWithTheSession binds
    // to this port too.
    request.header.set_port(5660);
    request.header.add_ipaddr(kPeerHost);
    return request;
  }

  // The answer to a handshake from there; a success also gives `peer` its session key.
  static Frame ShakeHands(FrameClient& peer, const TicketAndKey& ticket) {
    // The handshake goes out under the ticket alone, as the session key is known only from the
    // answer. The second UseTicket adds it for the requests that follow.
    peer.UseTicket(ticket);
    peer.Send(FromPeerHost(peer.Request(kHandshakeProgram, 1, Number(1))));
    const Frame reply = peer.Receive().value();
    peer.UseTicket(ticket, reply.As<AuthenticationResp>().sessionkey().key());
    return reply;
  }

  // Declared before peer_, which connects to this port as it is constructed.
  const uint16_t port_ = StartRpc(kCluster);
  FrameClient peer_{port_};
};

TEST_F(SecureServing, TellsTheProgramWhoCalls) {
  ASSERT_TRUE(peer_.Authenticate(authority_.Issue(User(kAlice))));
  EXPECT_EQ(Serve(peer_), (Caller{kAlice, false}));
  FrameClient sameUser(port_);
  ASSERT_TRUE(sameUser.Authenticate(authority_.Issue(User(getuid()))));
  EXPECT_EQ(Serve(sameUser), (Caller{getuid(), true}));

  // This one gets a context that has held credentials.
  std::thread local([] {
    EXPECT_EQ(
        RpcThr::SendRawRequest(RpcBinding::GetLocalBindingTo(), kServedProgram, 1, {}, [](auto) {}),
        ENOSYS);
  });
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  // Both must be clear: a uid left over from the previous request would attribute a local call to
  // that user.
  EXPECT_FALSE(ctx->validCreds || ctx->creds.has_uid());
  RpcThr::RejectCall(ctx);
  local.join();
}

// The ticket says whom a secure peer acts for, wherever it connects from.
TEST_F(SecureServing, ChangesTheProcessOnlyForASessionOfItsOwnUser) {
  constexpr int kLevel = 3;
  const struct {
    uint32_t uid;
    bool allowed;
  } callers[] = {{kAlice, false}, {geteuid(), true}};
  // The refused user goes first, while the trace level is still 0, so a change made in spite of
  // the EACCES would show.
  for (const auto& [uid, allowed] : callers) {
    FrameClient peer(port_);
    ASSERT_TRUE(peer.Authenticate(authority_.Issue(User(uid))));
    RpcTraceRequest raise;
    raise.set_level(kLevel);
    const auto traced =
        peer.Call(kAdminProgram, TraceLevelProc, raise).value().As<RpcTraceResponse>();
    EXPECT_EQ(traced.status(), allowed ? 0 : EACCES) << uid;
    EXPECT_EQ(RpcTraceLevel(), allowed ? kLevel : 0) << uid;
    RemoveBindingRequest removal;
    // No binding has this address. A permitted caller therefore gets ENOENT, which shows that it
    // passed the check on the user, while nothing is really removed.
    removal.set_host(static_cast<int32_t>(Loopback(99)));
    const Frame removed = peer.Call(kAdminProgram, RemoveIpFromBindingProc, removal).value();
    EXPECT_EQ(removed.As<RemoveBindingResponse>().status(), allowed ? ENOENT : EACCES) << uid;
    SetRpcTraceLevel(0);
  }
}

// The transport takes a reply's message as bytes, and seals it as it would the message itself; the
// raw data follows in the clear.
TEST_F(SecureServing, SealsTheMessageOfAReplyAndSendsItsDataAfterIt) {
  ASSERT_TRUE(peer_.Authenticate(authority_.Issue(User(kAlice))));
  std::string data = Pattern(10 * kKiB);
  const NumberMsg reply = Number(7);
  // With 0 pieces the reply is the message alone; with 3 the same data follows it and must arrive
  // joined together again.
  for (const size_t pieces : {0, 3}) {
    peer_.Send(peer_.Request(kServedProgram, 1));
    EXPECT_EQ(RpcThr::SendReply(RpcThr::FetchNewCall(), &reply, Cut(data, pieces)), 0);
    const std::optional<Frame> answer = peer_.Receive();
    ASSERT_TRUE(answer);
    // The key under which the frame was sealed; empty would mean that it came in the clear.
    EXPECT_FALSE(answer->key.empty());
    EXPECT_EQ(answer->As<NumberMsg>().challenge(), 7U);
    EXPECT_TRUE(answer->data == (pieces > 0 ? data : ""));
  }
}

// Raw data in several pieces has no message to stand in for, and only a message is sealed, so no
// frame of a secure binding can carry it. That is known before the hand-over, and the request ends.
TEST_F(SecureServing, RefusesAtOnceSeveralPiecesWithoutAMessage) {
  ASSERT_TRUE(peer_.Authenticate(authority_.Issue(User(kAlice))));
  std::string data = Pattern(kKiB);
  peer_.Send(peer_.Request(kServedProgram, 1));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  // Taken from the context beforehand, since the failed reply ends the request and ctx must not be
  // used afterwards.
  RpcBinding* binding = ctx->binding;
  EXPECT_EQ(RpcThr::SendReply(ctx, nullptr, Cut(data, 2)), -EINVAL);
  EXPECT_TRUE(WaitUntilRequestsEnd(binding));
  // The refusal costs the peer that one answer, but not its connection.
  EXPECT_TRUE(IsAnswered(peer_, Probe(peer_)));
}

TEST_F(SecureServing, TalksToThisLibrarysOwnClientThroughRenewals) {
  Hold(authority_.Issue());
  // The transport connects to its own port, so both ends of the session, with their keys, are in
  // this process.
  RpcBinding* binding = Bind({Loopback(2)}, port_, kCluster);
  RpcTraceRequest request;
  request.set_level(-1);
  RpcTraceResponse reply;
  std::set<std::string> keys;
  for (int renewal = 0; renewal < 20; ++renewal) {
    // The first call after the ticks can bring the offer of the next key, and the second then goes
    // out under it, so both ends get to use each key.
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(RpcThr::SendRequest(binding, kAdminProgram, TraceLevelProc, &request, &reply), 0);
    }
    keys.insert(SessionKeyOf(binding));
    Tick(kRenewalTicks);
  }
  // The key of the handshake and 19 renewals. The ticks of the last round come after the last look
  // at the key.
  EXPECT_EQ(keys.size(), 20U);
}

TEST_F(SecureServing, RefusesABadTicketInTheClearAndSkipsItsFrame) {
  // Has a key of its own, so this process cannot open the tickets that it issues.
  const Authority other;
  TicketAndKey stub = authority_.Issue();
  stub.mutable_encryptedticket()->resize(20);
  for (const TicketAndKey& ticket :
       {other.Issue(), authority_.Issue(User(kAlice), ServerKey, /*expiry=*/1000), stub}) {
    peer_.UseTicket(ticket);
    // The data must be read past although the ticket is bad, because the next handshake follows on
    // the same connection.
    const Frame reply = peer_.Call(kHandshakeProgram, 1, Number(1), Pattern(64 * kKiB)).value();
    EXPECT_EQ(reply.rejection(), kTicketRefused);
    // The two sides share no key when the ticket is bad, so the answer is in the clear, and the
    // ids, which are unsigned and add up to 0, tell the peer nothing.
    EXPECT_EQ(reply.key, "");
    EXPECT_EQ(reply.header.callid() + reply.header.sequence() + reply.header.connid(), 0U);
  }
  const TicketAndKey good = authority_.Issue();
  peer_.UseTicket(good);
  // The ticket is good here but the message lacks its challenge, which is refused in the same way.
  EXPECT_EQ(peer_.Call(kHandshakeProgram, 1, NumberMsg()).value().rejection(), kTicketRefused);
  // Building a request uses the ticket up, so it has to be set again for the next one.
  peer_.UseTicket(good);
  const Frame unknown = peer_.Call(kHandshakeProgram, 2, Number(1)).value();
  EXPECT_EQ(unknown.rejection(), standin::kCallRefused);
  // With a valid ticket both sides know its user key, so this rejection can be sealed. Refusing
  // the procedure does not end the connection either: the handshake below still succeeds on it.
  EXPECT_EQ(unknown.key, good.userkey().key());
  EXPECT_TRUE(peer_.Authenticate(good));
}

TEST_F(SecureServing, DeliversNothingFromAPeerWithoutTheSession) {
  const std::string chosenKey = standin::RandomKey();
  const TicketAndKey ticket = authority_.Issue(User(kMallory));
  const auto sealed = [&](FrameClient& peer, const std::string& key) {
    Frame request = peer.Request(kServedProgram, 1, std::string("hello"));
    request.secure_prefix = true;
    request.key = key;
    return request;
  };
  // The cases are a request in the clear, one under a key of the peer's choosing, a clear
  // rejection that offers such a key followed by a request under it, a genuine ticket combined
  // with a made-up session key, and a frame with a damaged prefix. Each must close the connection,
  // and none may be counted as a call received.
  const std::function<std::string(FrameClient&)> attacks[] = {
      [&](FrameClient& peer) { return sealed(peer, "").Encode(); },
      [&](FrameClient& peer) { return sealed(peer, chosenKey).Encode(); },
      [&](FrameClient& peer) {
        Frame rejection = standin::ReplyFrame(sealed(peer, ""));
        rejection.header.set_program_proc(standin::ProgramProc(1, standin::kCallRefused));
        rejection.header.mutable_nextsessionkey()->set_key(chosenKey);
        rejection.header.set_keynum(0);
        return rejection.Encode() + sealed(peer, chosenKey).Encode();
      },
      [&](FrameClient& peer) {
        peer.UseTicket(ticket, chosenKey);
        return peer.Request(kServedProgram, 1).Encode();
      },
      [&](FrameClient& peer) {
        // Sections too short to be envelopes.
        std::string bytes = sealed(peer, "").Encode();
        bytes[4] = 1;
        return bytes;
      },
  };
  for (const auto& attack : attacks) {
    FrameClient peer(port_);
    peer.SendBytes(attack(peer));
    EXPECT_TRUE(peer.WaitForClose());
  }
  EXPECT_EQ(serverStats->rpc.callsRecd.value(), 0U);
}

TEST_F(SecureServing, SurvivesAHangUpInTheDataOfAHandshake) {
  peer_.UseTicket(authority_.Issue());
  // Announces a megabyte but sends only 4096 bytes of it before closing, so the transport is left
  // in the middle of reading the data. A new connection must then work as usual.
  peer_.SendBytes(peer_.Request(kHandshakeProgram, 1, Number(1)).EncodeHead(kMiB) + Pattern(4096));
  peer_.Close();
  FrameClient next(port_);
  EXPECT_TRUE(next.Authenticate(authority_.Issue()));
}

// Each such connection costs a stranger nothing, so what it makes the process print is limited too.
TEST_F(SecureServing, ClosesAConnectionThatAnnouncesALongerTicketThanAnyRealOne) {
  // The limit is on lines per second, so time stands still to keep all the connections within one
  // second.
  HeldClock clock;
  const CapturedStderr output;
  TicketAndKey ticket = authority_.Issue();
  ticket.mutable_encryptedticket()->resize(FramePrefix::kMaxTicketLen);
  peer_.UseTicket(ticket);
  const std::string bytes = peer_.Request(kHandshakeProgram, 1, Number(1)).Encode();
  // Only the prefix is sent. The connection has to close on the announced length alone, without
  // waiting for the ticket.
  const std::string prefix = bytes.substr(0, standin::kSecurePrefixSize);
  ASSERT_TRUE(peer_.SendBytes(prefix));
  EXPECT_TRUE(peer_.WaitForClose());
  // Counts from 1 because peer_ was the first, so three times the quota of connections are closed
  // and just one quota of lines is printed.
  for (uint64_t i = 1; i < 3 * PrintQuota::kLinesPerSecond; ++i) {
    FrameClient stranger(port_);
    ASSERT_TRUE(stranger.SendBytes(prefix));
    ASSERT_TRUE(stranger.WaitForClose());
  }
  const std::vector<std::string> lines = output.Lines();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(),
                    [](const std::string& line) { return line.starts_with("ticketLen bad"); }),
      PrintQuota::kLinesPerSecond);
}

TEST_F(SecureServing, TakesALargeRequestWhoseHeaderShowsTheSessionKey) {
  const TicketAndKey ticket = authority_.Issue();
  const auto first = PeerFrom(kPeerHost);
  ASSERT_EQ(ShakeHands(*first, ticket).rejection(), 0);
  const auto further = PeerFrom(kPeerHost);
  // This connection makes no handshake of its own: its opening frame shows the ticket's session by
  // being sealed under the key that `first` obtained.
  further->UseTicket(ticket, first->session_key());
  const std::string large = Pattern(256 * kKiB);
  ASSERT_TRUE(further->Send(FromPeerHost(further->Request(kServedProgram, 1, large))));
  RpcCallContext* ctx = RpcThr::FetchNewCall();
  EXPECT_EQ(Text(ctx->decryptedMsg), large);
  RpcThr::RejectCall(ctx);
}

TEST_F(SecureServing, DeliversAReplayedRequestOnce) {
  // The first replay is the identical frame. The second has a new sequence number and another
  // connection id, so it does not look like a repetition, but it no longer fits the connection
  // that carries it.
  const std::function<void(Frame&)> replays[] = {
      [](Frame&) {},
      [](Frame& request) {
        request.header.set_sequence(99);
        request.header.set_connid(request.header.connid() + 1);
      },
  };
  for (const auto& replay : replays) {
    FrameClient peer(port_);
    ASSERT_TRUE(peer.Authenticate(authority_.Issue()));
    Frame request = Probe(peer);
    ASSERT_TRUE(IsAnswered(peer, request));
    // Taken after the original has been answered, so any increase would come from the replay.
    const uint64_t delivered = serverStats->rpc.callsRecd.value();
    replay(request);
    peer.Send(request);
    EXPECT_TRUE(peer.WaitForClose());
    EXPECT_EQ(serverStats->rpc.callsRecd.value(), delivered);
  }
}

TEST_F(SecureServing, KeepsASessionToItsFirstUser) {
  const TicketAndKey owner = authority_.Issue(User(getuid()));
  const auto first = PeerFrom(kPeerHost);
  ASSERT_EQ(ShakeHands(*first, owner).rejection(), 0);
  EXPECT_EQ(Serve(*first), (Caller{getuid(), true}));

  const auto intruder = PeerFrom(kPeerHost);
  // Mallory's ticket is valid in itself. It is refused because the frame names the same listener
  // as `first`, whose session belongs to another user, and that session must go on undisturbed.
  EXPECT_EQ(ShakeHands(*intruder, authority_.Issue(User(kMallory))).rejection(), kTicketRefused);
  EXPECT_EQ(Serve(*first), (Caller{getuid(), true}));

  const auto again = PeerFrom(kPeerHost);
  ShakeHands(*again, owner);
  // A repeated handshake by the owner joins the session that exists; a fresh key would cut off the
  // connections already using the old one.
  EXPECT_EQ(again->session_key(), first->session_key());

  // A further connection shows the key instead, and is answered on the first.
  const auto further = PeerFrom(kPeerHost);
  further->UseTicket(owner, first->session_key());
  const Frame opening = FromPeerHost(further->Request(kServedProgram, 1, std::string("more")));
  EXPECT_EQ(Serve(*further, opening), (Caller{getuid(), true}));
  EXPECT_EQ(first->Receive().value().message, "more");

  const auto replayer = PeerFrom(kPeerHost);
  replayer->Send(opening);
  EXPECT_TRUE(replayer->WaitForClose());
}

// A peer never uses a connection id twice in one session, so what was recorded on one of its
// connections is refused on any other, also once that one has closed.
TEST_F(SecureServing, DeliversNothingOfAClosedConnectionAgain) {
  const TicketAndKey owner = authority_.Issue(User(getuid()));
  // Stays open throughout, so the session and its key outlive each recorded connection. Otherwise
  // a replay could fail merely because the key was gone.
  const auto first = PeerFrom(kPeerHost);
  ASSERT_EQ(ShakeHands(*first, owner).rejection(), 0);
  EXPECT_EQ(Serve(*first), (Caller{getuid(), true}));
  using Recording = std::function<std::vector<Frame>(FrameClient&)>;
  const Recording opening = [&](FrameClient& recorded) -> std::vector<Frame> {
    recorded.UseTicket(owner, first->session_key());
    return {FromPeerHost(recorded.Request(kServedProgram, 1, std::string("more")))};
  };
  const Recording handshakeAndRequest = [&](FrameClient& recorded) -> std::vector<Frame> {
    recorded.UseTicket(owner);
    const Frame handshake = FromPeerHost(recorded.Request(kHandshakeProgram, 1, Number(1)));
    recorded.UseTicket(owner, first->session_key());
    // Spends the ticket, so that the request is under the session key alone.
    (void)recorded.Request(kServedProgram, 1);
    return {handshake, recorded.Request(kServedProgram, 1, std::string("more"))};
  };
  const auto open = [] {
    return CountConnections([](const RpcConnectionInfo& row) {
      return static_cast<uint32_t>(row.ip()) == kPeerHost && row.sock() >= 0;
    });
  };
  const int before = open();
  for (const Recording& record : {opening, handshakeAndRequest}) {
    auto recorded = PeerFrom(kPeerHost);
    const std::vector<Frame> frames = record(*recorded);
    for (const Frame& frame : frames) recorded->Send(frame);
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    ASSERT_EQ(Text(ctx->decryptedMsg), "more");
    (void)Await([&](CallbackFunc* done, void* arg, RpcWorkArea* wa) {
      ctx->binding->ReleaseResources(ctx, done, arg, wa);
    });
    recorded.reset();
    // The replay must come after the transport itself has dropped the recorded connection, and not
    // just after the peer has closed its end.
    ASSERT_TRUE(WaitUntil([&] { return open() == before; }));

    const uint64_t delivered = serverStats->rpc.callsRecd.value();
    const auto replayer = PeerFrom(kPeerHost);
    for (const Frame& frame : frames) replayer->Send(frame);
    EXPECT_TRUE(replayer->WaitForClose());
    EXPECT_EQ(serverStats->rpc.callsRecd.value(), delivered);
  }
  EXPECT_EQ(Serve(*first), (Caller{getuid(), true}));
}

// A session lasts while any connection of it does, ours to the peer too, so a peer may open and
// close others in it for as long as it likes. It counts them up, and none is refused, not even one
// whose first request comes after those of newer ones; but what was recorded of any that has
// closed still is.
TEST_F(SecureServing, TakesEveryNewConnectionOfASessionThatLasts) {
  const TicketAndKey owner = authority_.Issue(User(getuid()));
  const auto first = PeerFrom(kPeerHost);
  ASSERT_EQ(ShakeHands(*first, owner).rejection(), 0);
  // Once it has been answered here, the transport knows `first` as a proved connection of the
  // session, which is where `opens` then waits for its replies.
  ASSERT_TRUE(IsAnswered(*first, Probe(*first)));
  const auto open = [] {
    return CountConnections([](const RpcConnectionInfo& row) {
      return static_cast<uint32_t>(row.ip()) == kPeerHost && row.sock() >= 0;
    });
  };
  std::vector<Frame> recorded;
  std::unique_ptr<FrameClient> late;
  const auto opens = [&](FrameClient& peer) {
    // A new connection needs a place among those of the binding.
    if (!WaitUntil([&] { return open() < static_cast<int>(RpcBinding::MaxIps); })) return false;
    peer.UseTicket(owner, first->session_key());
    const Frame opening = FromPeerHost(Probe(peer));
    peer.Send(opening);
    // The reply goes where the peer knows it to be us.
    const std::optional<Frame> reply = first->Receive();
    // Keeps the two oldest openings, those that the most later connections follow.
    if (recorded.size() < 2) recorded.push_back(opening);
    return reply && reply->header.callid() == opening.header.callid();
  };
  // Runs kMaxPeerConnIdsPerSession + 1 times, to get past that limit. The peer is a temporary, so
  // its connection closes at the end of each pass.
  for (size_t i = 0; i <= Channel::kMaxPeerConnIdsPerSession; ++i) {
    ASSERT_TRUE(opens(*PeerFrom(kPeerHost))) << i;
    // Connects after the first pass but sends nothing until the loop is over, so its opening
    // arrives behind those of many newer connections.
    if (i == 0) late = PeerFrom(kPeerHost);
  }
  EXPECT_TRUE(opens(*late));
  late.reset();
  EXPECT_TRUE(opens(*PeerFrom(kPeerHost)));
  // These are older than everything since, so they must be refused even though more connections
  // than the limit have followed them.
  for (const Frame& opening : recorded) {
    const auto replayer = PeerFrom(kPeerHost);
    replayer->Send(opening);
    EXPECT_TRUE(replayer->WaitForClose());
  }
}

TEST_F(SecureServing, WithdrawsImpersonationWithTheSession) {
  // Being asked for by address keeps the binding alive between its sessions.
  RpcBinding* binding = Bind({kPeerHost}, 5660);
  // The process's own user comes first and Alice second on the same binding, so a permission left
  // over from the first session would show in the second.
  for (const uint32_t uid : {getuid(), kAlice}) {
    auto peer = PeerFrom(kPeerHost);
    ShakeHands(*peer, authority_.Issue(User(uid)));
    EXPECT_EQ(Serve(*peer), (Caller{uid, uid == getuid()}));
    peer.reset();
    // The next user could not shake hands while the old session lasted, since it belongs to its
    // first user.
    ASSERT_TRUE(WaitUntil([&] { return SessionKeyOf(binding).empty(); }));
  }
}

TEST_F(SecureServing, EndsASessionWhoseTicketHasExpiredAtItsRenewal) {
  HeldClock clock;
  // The clock is already held, so the ticket is valid for exactly five seconds and the ten below
  // take it past its expiry.
  ASSERT_TRUE(
      peer_.Authenticate(authority_.Issue(User(kAlice), ServerKey, Clock::NowSeconds() + 5)));
  clock.Advance(std::chrono::seconds(10));
  // The expiry alone does not end the session; it is looked at when the key is due for renewal,
  // which the ticks bring about.
  EXPECT_TRUE(IsAnswered(peer_, Probe(peer_)));
  Tick(kRenewalTicks);
  peer_.Send(peer_.Request(kServedProgram, 1));
  // Only the RPC thread finds out, once it has the reply.
  EXPECT_EQ(RpcThr::SendRawReply(RpcThr::FetchNewCall(), {}), 0);
  EXPECT_TRUE(peer_.WaitForClose());
}

TEST_F(SecureServing, ShutsABlacklistedUserOutUntilPardoned) {
  TicketAndKey ticket;
  ASSERT_EQ(TheSecurity().GenerateTicketAndKey(ServerKey, nullptr, 0, kMallory, nullptr, 0,
                                               Authority::kFarFuture, 0, true, &ticket),
            0);
  ASSERT_TRUE(peer_.Authenticate(ticket));
  FrameClient innocent(port_);
  ASSERT_TRUE(innocent.Authenticate(authority_.Issue(User(kAlice))));

  const uint64_t now = Clock::NowMillis();
  // The innocent peer's connection is open at this time as well, and must be left alone when
  // Mallory's is closed.
  RpcBinding::BlacklistUsersAndCloseConnections({&kMallory, 1}, {&now, 1}, false);
  EXPECT_TRUE(peer_.WaitForClose());
  // The same ticket was accepted a moment ago, so it is the user who is shut out, on new
  // connections too.
  EXPECT_FALSE(FrameClient(port_).Authenticate(ticket));
  EXPECT_TRUE(IsAnswered(innocent, Probe(innocent)));

  RpcBinding::RemoveFromBlacklist({&kMallory, 1});
  // Lets the RPC thread deal with what the pardon has posted, before a new handshake depends on
  // it.
  Settle();
  EXPECT_TRUE(FrameClient(port_).Authenticate(ticket));
}

}  // namespace
}  // namespace vesk::test
