// The stand-in is the only witness of the wire, so it is held to known bytes, and must refuse what
// it claims to refuse.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "standin/envelope.h"
#include "standin/frame_client.h"
#include "standin/frame_server.h"
#include "standin/test_program.h"

namespace vesk::standin {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Two digits make one byte, so "1b08" gives 0x1b and 0x08, and the count of digits must be even.
// std::stoi throws where it finds no hex digit.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return bytes;
}

// Compares with fixed bytes, since an encoder and a decoder that err alike would still agree with
// each other in a round trip.
TEST(StandinFrame, EncodesAKnownRequest) {
  Frame frame;
  frame.header.set_version(1);
  frame.header.set_epoch(7);
  frame.header.set_program_proc(ProgramProc(3001, 1));
  frame.header.set_sequence(1);
  frame.header.set_callid(1);
  frame.header.set_request(true);
  frame.message = Number(3).SerializeAsString();
  EXPECT_EQ(frame.Encode(),
            FromHex("0000001b00120200008c0b080115070000001d0100b90b2001280130010803"));
}

TEST(StandinEnvelope, OpensAKnownEnvelopeAndNoAlteredOne) {
  const std::string key =
      FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::string envelope = FromHex(
      "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf2083039d3aeee953e5b93798c73fa1bdac"
      "6a73484c076599cb25528f230e1aba32aeab7118bcfb27e6e13babe29fde240fe1");
  EXPECT_EQ(Unseal(key, envelope),
            FromHex("0a20202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"));
  // Flipping one bit, 0xe1 to 0xe0, keeps the length, so the refusal must come from the content.
  envelope.back() ^= 1;
  EXPECT_EQ(Unseal(key, envelope), std::nullopt);
}

// The order of the members matters: the program is built on the server and the client needs its
// port, so the server is made first and destroyed last. Each test gets a fresh set, so rules and
// counts start anew.
class StandinServer : public ::testing::Test {
 protected:
  FrameServer server_;
  TestProgram program_{server_};
  FrameClient client_{server_.port()};
};

// An unknown procedure of a known program gets a reply and leaves the connection usable for the
// next request. An unknown program gets none; it is also the sole violation listed, so the refused
// procedure does not count as one.
TEST_F(StandinServer, RejectsAnUnknownProcedureAndHangsUpOnAnUnknownProgram) {
  EXPECT_EQ(client_.Call(kTestProgram, 99, Number(1)).value().rejection(), kCallRefused);
  client_.Send(client_.Request(668, kEcho));
  EXPECT_TRUE(client_.WaitForClose());
  EXPECT_THAT(server_.violations(), ElementsAre(HasSubstr("program")));
}

TEST_F(StandinServer, AnswersOtherCallsWhileOneIsHeld) {
  // The rule takes the first such call alone, so the second one, on the same connection, passes it
  // and is answered first.
  Rule held = server_.On({kTestProgram, kEchoData}).Nth(1).Hold();
  client_.Send(client_.Request(kTestProgram, kEchoData, "", Pattern(100'000, 1)));
  EXPECT_EQ(client_.Call(kTestProgram, kEchoData, Number(2), "two").value().data, "two");
  // One execution, that of "two": a held call has not reached the program yet.
  EXPECT_EQ(program_.executions(), 1);
  held.Release();
  EXPECT_EQ(client_.Receive().value().data, Pattern(100'000, 1));
  EXPECT_EQ(server_.log().PeakInFlight(), 2);
}

TEST_F(StandinServer, BreaksAFrameWhereItIsToldTo) {
  Rule stall = server_.On({}).Nth(1).BreakReply(Break::kStall, -10);
  // This rule also counts the call that the rule before it took, so Nth(2) is the second call to
  // the server, made below.
  server_.On({}).Nth(2).BreakReply(Break::kReset, -10);
  client_.Send(client_.Request(kTestProgram, kPatternData, Number(5000)));
  // Releasing before the rule has met the call would not show that the reply had stalled at all.
  ASSERT_TRUE(stall.WaitForHits(1));
  stall.Release();
  EXPECT_EQ(client_.Receive().value().data, Pattern(5000));
  EXPECT_FALSE(client_.Call(kTestProgram, kPatternData, Number(5000)));
  EXPECT_TRUE(server_.WaitForOpenConnections(0));
}

TEST_F(StandinServer, ResetsAnIdleConnection) {
  // An answered call proves that the server has taken up the connection; before that there might
  // be nothing to reset.
  ASSERT_TRUE(client_.Call(kTestProgram, kEcho, Number(1)));
  server_.ResetConnections();
  EXPECT_TRUE(client_.WaitForClose());
  // Tells a reset from an orderly close, which ends a read without an error. Nothing may come
  // between this and the wait, as another call could overwrite errno.
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(StandinServer, RefusesConnectionsWhileStoppedAndComesBackOnItsPort) {
  Rule held = server_.On({}).Once().Hold();
  client_.Send(client_.Request(kTestProgram, kEcho));
  // The call must have arrived before the stop, or it would not be the held call that outlives its
  // connection.
  ASSERT_TRUE(held.WaitForHits(1));
  server_.Stop();
  EXPECT_TRUE(client_.WaitForClose());
  EXPECT_EQ(Socket::Connect(server_.address(), server_.port()), nullptr);
  server_.Restart();
  held.Release();
  EXPECT_TRUE(FrameClient(server_.port()).Call(kTestProgram, kEcho, Number(1)));
  server_.StopAndWait();
  // The one execution is the new client's. The call held across the stop was released after its
  // connection had gone, and did not run.
  EXPECT_EQ(program_.executions(), 1);
}

// The sockets in TIME_WAIT whose own side has `port` and whose other end has `peer_port`, as the
// kernel lists them. Only the ports are compared: every test's ends are on loopback.
int TimeWaitsAt(uint16_t port, uint16_t peer_port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  int count = 0;
  while (std::getline(table, line)) {
    unsigned local_port = 0, remote_port = 0, state = 0;
    // Ports and state are in hex, and skipped fields do not count towards the 3. For example, "0:
    // 0100007F:1F90 0100007F:C350 06" gives the ports 8080 and 50000 and state 6, TCP_TIME_WAIT.
    if (std::sscanf(line.c_str(), " %*d: %*x:%x %*x:%x %x", &local_port, &remote_port, &state) ==
        3) {
      count += local_port == port && remote_port == peer_port && state == TCP_TIME_WAIT;
    }
  }
  return count;
}

// Every test ends a server or more; if each left its port in TIME_WAIT for a minute, runs of the
// suite one after another would leave too few ports to bind. Only this connection's own ends are
// looked at: other processes' sockets may take the same port number meanwhile, and end in
// TIME_WAIT there.
TEST(StandinServerLife, EndsWithItsRepliesReadableAndItsPortFree) {
  std::optional<FrameServer> server(std::in_place);
  TestProgram program(*server);
  const uint16_t port = server->port();
  // Connected by hand, because the client's own port has to be read before the socket is moved
  // into the client.
  std::unique_ptr<Socket> socket = Socket::Connect(server->address(), port);
  ASSERT_NE(socket, nullptr);
  const uint16_t client_port = socket->port();
  FrameClient client(std::move(socket));
  Rule held = server->On({kTestProgram, kEcho}).Once().Hold();
  client.Send(client.Request(kTestProgram, kPatternData, Number(10'000)));
  client.Send(client.Request(kTestProgram, kEcho, Number(2)));
  // Calls on one connection are taken in turn, so the first reply has been written.
  ASSERT_TRUE(held.WaitForHits(1));

  // Ends the server with one reply written but unread and another call still held. The client must
  // still read the whole first reply and then see the close, not lose the data to a reset.
  server.reset();
  EXPECT_EQ(client.Receive().value().data, Pattern(10'000));
  EXPECT_TRUE(client.WaitForClose());
  client.Close();
  EXPECT_EQ(TimeWaitsAt(port, client_port), 0);
}

// The authority comes first because it issues the ticket and the server keeps a pointer to it. The
// server listens on two loopback addresses under one port number.
class SecureStandinServer : public ::testing::Test {
 protected:
  Authority authority_;
  const fs::TicketAndKey ticket_ = authority_.Issue();
  FrameServer server_{{.addresses = {Loopback(1), Loopback(2)}, .authority = &authority_}};
  TestProgram program_{server_};
  FrameClient client_{server_.port()};
};

TEST_F(SecureStandinServer, SharesARenewedSessionKeyBetweenItsAddresses) {
  ASSERT_TRUE(client_.Authenticate(ticket_));
  // A copy, taken before the new key is offered, so that there is an old value to compare with
  // after the next call.
  const std::string first_key = client_.session_key();
  server_.OfferNextKey();
  ASSERT_TRUE(client_.Call(kTestProgram, kEcho, Number(1)));
  EXPECT_NE(client_.session_key(), first_key);

  // This client does not authenticate: it presents the renewed key straight away at the other
  // address. One key change in all shows that the second call did not bring about another.
  FrameClient second(server_.port(), Loopback(2));
  second.UseTicket(ticket_, client_.session_key());
  EXPECT_EQ(second.Call(kTestProgram, kEcho, Number(2)).value().key, client_.session_key());
  EXPECT_EQ(server_.key_changes(), 1);
}

TEST_F(SecureStandinServer, RefusesForgedAndExpiredTicketsInTheClear) {
  // The first ticket comes from an authority that the server does not know, the second from its
  // own authority but expired.
  for (const auto& ticket : {Authority().Issue(), authority_.Issue(ThisUser(), fs::ServerKey, 1)}) {
    client_.UseTicket(ticket);
    const Frame reply = client_.Call(Handshakes().program(), 1, Number(1)).value();
    EXPECT_EQ(reply.rejection(), kTicketRefused);
    EXPECT_EQ(reply.key, "");
  }
}

TEST_F(SecureStandinServer, HangsUpOnEachBreachOfTheSession) {
  // Each entry spoils one thing in an otherwise valid request and names a part of the complaint
  // expected. std::function is needed because the last entry captures, to seal with the ticket's
  // user key in place of the session key.
  const std::pair<const char*, std::function<void(Frame&)>> breaches[] = {
      {"sequence", [](Frame& frame) { frame.header.set_sequence(1); }},
      {"id changed", [](Frame& frame) { frame.header.set_connid(frame.header.connid() + 1); }},
      {"clear", [](Frame& frame) { frame.key.clear(); }},
      {"does not open", [&](Frame& frame) { frame.key = ticket_.userkey().key(); }},
  };
  for (const auto& [complaint, spoil] : breaches) {
    // Each breach ends its connection, so each needs a new client. The violations are read after
    // the close, when the server has judged the request.
    FrameClient client(server_.port());
    ASSERT_TRUE(client.Authenticate(ticket_));
    Frame request = client.Request(kTestProgram, kEcho);
    spoil(request);
    client.Send(request);
    ASSERT_TRUE(client.WaitForClose());
    EXPECT_THAT(server_.violations().back(), HasSubstr(complaint));
  }
  // A good ticket with a made-up session key gets no reply either, and none of the spoiled
  // requests reached the program.
  client_.UseTicket(ticket_, RandomKey());
  EXPECT_FALSE(client_.Call(kTestProgram, kEcho, Number(1)));
  EXPECT_EQ(program_.executions(), 0);
}

}  // namespace
}  // namespace vesk::standin
