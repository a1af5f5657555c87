// Blocking TCP on loopback addresses. Addresses are in host byte order.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::standin {

// 127.0.0.n. Only 127.0.0.1 counts as this node for the client; the others are remote.
constexpr uint32_t Loopback(uint32_t n) { return 0x7f000000 + n; }

std::string DottedQuad(uint32_t address);

// How much a connecting socket lets the other end send before it reads. kNarrowest asks for the
// smallest receive buffer and segments that the kernel allows, as a peer does that means to stall
// what is written to it with as few bytes as it can; kWidest for the largest buffer, as a peer
// does that means to seem to read what its kernel only holds. Both must be set before the
// connection is made, since the handshake announces them.
enum class Window { kUsual, kNarrowest, kWidest };

// One thread may read while another writes. Any thread may call Shutdown() or Abort().
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  // Null when refused. Port 0 lets Bind() choose one.
  static std::unique_ptr<Socket> Connect(uint32_t address, uint16_t port,
                                         Window window = Window::kUsual);
  static std::unique_ptr<Socket> Bind(uint32_t address, uint16_t port);

  void Listen();
  // Null once the socket was shut down. It keeps its port and may listen again.
  std::unique_ptr<Socket> Accept();

  uint16_t port() const;
  void SetReceiveBuffer(int bytes);
  void SetReadTimeout(std::chrono::milliseconds limit);
  void SetWriteTimeout(std::chrono::milliseconds limit);

  // False when the connection ended, or the read or write timed out, first.
  [[nodiscard]] bool Read(char* into, size_t length);
  [[nodiscard]] bool Read(std::string* into, size_t length);
  [[nodiscard]] bool Write(std::initializer_list<std::string_view> pieces);
  // Whether the next Read() can begin without waiting for the kernel.
  bool has_buffered() const { return !buffered_.empty(); }
  bool timed_out() const { return timed_out_; }

  // Both wake the reader. After Shutdown() the peer sees an orderly end; after Abort() it sees a
  // reset as soon as the socket is closed.
  void Shutdown();
  // The peer sees the end of the stream, and may still write what this side reads.
  void ShutdownWrites();
  void Abort();
  // Abort() when all that was written has been sent, else Shutdown(). The peer can read all that
  // was sent either way; after a reset, though, no TIME_WAIT holds this side's port.
  void Leave();
  // Nobody may be reading or writing.
  void Close();

 private:
  size_t Receive(char* into, size_t room);

  std::mutex close_mutex_;  // keeps Shutdown() and Abort() off a descriptor that is being closed
  int fd_;
  std::vector<char> buffer_;  // lets one system call fetch all sections of a small frame
  std::string_view buffered_;
  bool timed_out_ = false;
};

}  // namespace vesk::standin
