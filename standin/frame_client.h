// One connection to an RPC server, frame by frame, for tests that play a peer of the library's own
// port, well-behaved or hostile. For one thread.
//
//   FrameClient peer(port);
//   Frame request = peer.Request(program, procedure, message);
//   request.header.add_ipaddr(...);
//   peer.Send(request);
//   std::optional<Frame> reply = peer.Receive();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fs/proto/security.pb.h"
#include "standin/frame.h"
#include "standin/socket.h"

namespace vesk::standin {

class FrameClient {
 public:
  // Throws when the connection is refused.
  explicit FrameClient(uint16_t port, uint32_t address = Loopback(1),
                       Window window = Window::kUsual);
  // Over a connection that was made elsewhere, such as by another user.
  explicit FrameClient(std::unique_ptr<Socket> socket);

  // From now on frames have the secure prefix. The next request carries the ticket and, to join
  // the session of another connection, `session_key`.
  void UseTicket(const fs::TicketAndKey& ticket, std::string session_key = "");
  // UseTicket() and the handshake. False when it is rejected or answered wrongly.
  [[nodiscard]] bool Authenticate(const fs::TicketAndKey& ticket);
  // Follows the server's offers of a next key.
  const std::string& session_key() const { return session_key_; }

  // The next well-formed request of this connection, not yet sent.
  Frame Request(int program, int procedure, std::string message = "", std::string data = "");
  Frame Request(int program, int procedure, const google::protobuf::MessageLite& message,
                std::string data = "");
  // A well-formed reply to a request that arrived here, not yet sent.
  Frame ReplyTo(const Frame& request, std::string message = "") const;

  // False when the connection has ended, or patience runs out before the server takes it all.
  bool Send(const Frame& frame) { return SendBytes(frame.Encode()); }
  bool SendBytes(std::string_view bytes);
  bool SendByteByByte(std::string_view bytes);

  // Nothing when the connection ends, the frame is malformed or patience runs out.
  std::optional<Frame> Receive();

  template <typename Message>
  std::optional<Frame> Call(int program, int procedure, const Message& message,
                            std::string data = "") {
    Send(Request(program, procedure, message, std::move(data)));
    return Receive();
  }

  // True when the server ends the connection without sending another byte.
  [[nodiscard]] bool WaitForClose();
  // Ends what it sends, and goes on reading.
  void EndStream() { socket_->ShutdownWrites(); }
  // Destruction closes the connection too.
  void Close();
  void Reset();

 private:
  std::unique_ptr<Socket> socket_;
  uint32_t connection_id_;
  uint32_t calls_ = 0;
  std::optional<fs::TicketAndKey> ticket_;
  bool ticket_sent_ = false;
  std::string session_key_;
  std::string previous_key_;
  uint32_t key_number_ = 0;
};

}  // namespace vesk::standin
