/*
 * Plays one peer of an RPC connection: Request() numbers a frame and picks its key, and Receive()
 * reads one frame and follows changes of the session key, which decide how the next request is
 * sealed. UseTicket() switches to secure frames, and Authenticate() adds the handshake that yields
 * a session key.
 */
#include "standin/frame_client.h"

#include <atomic>
#include <random>
#include <stdexcept>
#include <utility>

#include "standin/script.h"

namespace vesk::standin {
namespace {

uint32_t NewConnectionId() {
  static std::atomic<uint32_t> last = 0;
  return ++last;
}

}  // namespace

FrameClient::FrameClient(uint16_t port, uint32_t address, Window window)
    : socket_(Socket::Connect(address, port, window)), connection_id_(NewConnectionId()) {
  if (!socket_) {
    throw std::runtime_error("refused by " + DottedQuad(address) + ":" + std::to_string(port));
  }
  socket_->SetReadTimeout(kPatience);
  socket_->SetWriteTimeout(kPatience);
}

// `socket` must not be null, since it is used here without a check.
FrameClient::FrameClient(std::unique_ptr<Socket> socket)
    : socket_(std::move(socket)), connection_id_(NewConnectionId()) {
  socket_->SetReadTimeout(kPatience);
  socket_->SetWriteTimeout(kPatience);
}

void FrameClient::UseTicket(const fs::TicketAndKey& ticket, std::string session_key) {
  ticket_ = ticket;
  ticket_sent_ = false;
  session_key_ = std::move(session_key);
}

bool FrameClient::Authenticate(const fs::TicketAndKey& ticket) {
  UseTicket(ticket);
  fs::AuthenticationReq request;
  request.set_challenge(std::random_device()());
  const std::optional<Frame> reply =
      Call(Handshakes().program(), fs::ChallengeResponseProc, request);
  // The reply must have been opened with the ticket's own key; a clear one leaves `key` empty.
  if (!reply || reply->key != ticket.userkey().key()) return false;
  const auto response = reply->As<fs::AuthenticationResp>();
  session_key_ = response.sessionkey().key();
  return response.has_status() && response.status() == 0 && !session_key_.empty() &&
         response.challengeresponse() == ChallengeAnswer(request.challenge());
}

Frame FrameClient::Request(int program, int procedure, std::string message, std::string data) {
  Frame request = RequestFrame(program, procedure, connection_id_, ++calls_);
  request.message = std::move(message);
  request.data = std::move(data);
  if (!ticket_) return request;

  request.secure_prefix = true;
  // True once after each UseTicket(). That request is sealed with the ticket's key, and later ones
  // with the session key once it is known. Building a request uses up the ticket, even if it is
  // not sent.
  const bool first = !std::exchange(ticket_sent_, true);
  request.key = first || session_key_.empty() ? ticket_->userkey().key() : session_key_;
  if (first) {
    request.ticket = ticket_->encryptedticket();
    if (!session_key_.empty()) request.header.mutable_sessionkey()->set_key(session_key_);
  }
  return request;
}

Frame FrameClient::Request(int program, int procedure, const google::protobuf::MessageLite& message,
                           std::string data) {
  return Request(program, procedure, message.SerializePartialAsString(), std::move(data));
}

Frame FrameClient::ReplyTo(const Frame& request, std::string message) const {
  Frame reply = ReplyFrame(request);
  reply.key = session_key_;
  reply.message = std::move(message);
  return reply;
}

bool FrameClient::SendBytes(std::string_view bytes) { return socket_->Write({bytes}); }

bool FrameClient::SendByteByByte(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!SendBytes(bytes.substr(i, 1))) return false;
  }
  return true;
}

std::optional<Frame> FrameClient::Receive() {
  const std::optional<FrameHead> head = FrameHead::Read(*socket_, ticket_.has_value());
  if (!head) return std::nullopt;
  Frame frame;
  // A frame may have been sealed before the latest key change, or before there was a session, so
  // the older keys are tried too. A clear frame needs no key and opens at the first try if it is
  // valid.
  const bool opened = head->Open(session_key_, &frame) || head->Open(previous_key_, &frame) ||
                      (ticket_ && head->Open(ticket_->userkey().key(), &frame));
  if (!opened || !socket_->Read(&frame.data, head->data_length)) return std::nullopt;

  // With `key_number_` 0, an offer numbered 0 brings in the new key and raises the number to 1, so
  // a repetition of that offer is ignored. Taking it again would overwrite the previous key with
  // the current one.
  if (head->encrypted && frame.header.has_nextsessionkey() &&
      frame.header.keynum() >= key_number_) {
    previous_key_ = std::exchange(session_key_, frame.header.nextsessionkey().key());
    key_number_ = frame.header.keynum() + 1;
  }
  return frame;
}

bool FrameClient::WaitForClose() {
  char byte;
  // A timeout makes the read fail as well, but proves no close.
  return !socket_->Read(&byte, 1) && !socket_->timed_out();
}

void FrameClient::Close() { socket_->Close(); }

void FrameClient::Reset() {
  socket_->Abort();
  socket_->Close();
}

}  // namespace vesk::standin
