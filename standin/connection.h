// A server's end of one connection, and the ways in which a script can break it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "standin/sessions.h"
#include "standin/socket.h"
#include "standin/treatment.h"

namespace vesk::standin {

// Only the connection's own thread reads and closes it. Any thread may send or end it.
class Connection {
 public:
  Connection(std::unique_ptr<Socket> socket, uint32_t address, int number)
      : socket_(std::move(socket)), address_(address), number_(number) {}

  uint32_t address() const { return address_; }
  int number() const { return number_; }
  Proof& proof() { return proof_; }

  // Both fail when the connection has ended.
  std::optional<FrameHead> ReadHead(bool secure_prefix);
  [[nodiscard]] bool ReadData(Call& call, const std::optional<Breakpoint>& breakpoint);

  // `data` takes the place of the frame's own.
  void Send(Frame frame, std::string_view data, const Treatment& treatment);

  // With kClose or kReset.
  void End(Break how);
  // Ends it for good: with a reset when no reply is being written and all have been sent, so that
  // the client can still read them but no TIME_WAIT holds the server's port; else as kClose.
  void Leave();
  void Close();

 private:
  // True when the connection goes on.
  bool Pass(const Breakpoint& breakpoint);
  bool Write(std::string_view bytes, bool byte_by_byte);

  const std::unique_ptr<Socket> socket_;
  const uint32_t address_;
  const int number_;
  Proof proof_;
  std::atomic<bool> ended_ = false;
  std::mutex write_mutex_;  // held for a whole frame
};

}  // namespace vesk::standin
