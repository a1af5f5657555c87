// A scriptable RPC server on real TCP, plain or secure.
//
//   FrameServer server({.addresses = {Loopback(2), Loopback(3)}, .authority = &authority});
//   TestProgram program(server);
//   server.On({kTestProgram, kEcho}).Once().BreakReply(Break::kClose, kAfterLastByte);
//
// It is strict. A malformed frame, an unserved program, a clear request on a secure connection, a
// sequence that does not rise, a changed connection id, or a further connection that does not open
// with ticket and session key closes the connection and is recorded as a violation. An unserved
// procedure and a bad ticket are rejected.
//
// Each connection has a thread, which also runs the handlers. Every function is thread-safe, and
// all but StopAndWait() and the destructor may be called from a handler or a rule's action.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/call.h"
#include "standin/request_log.h"
#include "standin/script.h"
#include "standin/socket.h"

namespace vesk::standin {

struct ServerOptions {
  std::vector<uint32_t> addresses = {Loopback(1)};  // all with one port and the same sessions
  uint16_t port = 0;                                // 0: any free one
  const Authority* authority = nullptr;             // makes the server secure; must outlive it
  int receive_buffer = 0;  // bytes; a small one soon blocks a client whose data is not read
  // For the servers of a cluster, which share a script and a log.
  int id = 0;
  Script* script = nullptr;
  RequestLog* log = nullptr;
};

class FrameServer {
 public:
  enum class Dispatch { kInline, kOwnThread };

  // Listens at once. Throws when it cannot.
  explicit FrameServer(ServerOptions options = {});
  ~FrameServer();

  const std::vector<uint32_t>& addresses() const;
  uint32_t address() const { return addresses().front(); }
  uint16_t port() const;

  // The latest handler for a procedure serves it. One that may block needs kOwnThread.
  void Serve(Procedures procedures, Handler handler, Dispatch dispatch = Dispatch::kInline);
  // Tells `observer` the number of each connection that ends. It must not use the server.
  void OnDisconnect(std::function<void(int connection)> observer);

  // A rule for the calls that reach this server.
  Rule On(Procedures procedures);
  Script& script();
  RequestLog& log();

  // Closes every connection, forgets held calls and refuses new connections. The port stays
  // reserved, so nobody else answers in this server's place.
  void Stop();
  void StopAndWait();  // for its threads to end
  // StopAndWait() at the end of the server's life, as its destructor does. The connections close
  // without holding the port in TIME_WAIT, which after thousands of tests leaves too few ports.
  void StopForGood();
  void Restart();
  void ResetConnections();
  // Sends the client a request on the connection numbered `connection`, as a server does that calls
  // its client back on the client's own connection, and returns it; nothing when the server holds
  // no such connection. The server does not wait for the answer, and would take it for a
  // violation, so the connection should read no more (Rule::StopReading).
  std::optional<Frame> CallBack(int connection, int program, int procedure,
                                std::string message = "");

  int connections_accepted() const;
  int connections_open() const;
  [[nodiscard]] bool WaitForOpenConnections(int count) const;
  std::vector<std::string> violations() const;

  // Offers each session a new key in every reply, until the client uses it.
  void OfferNextKey();
  // How often a client has taken such an offer.
  int key_changes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::standin
