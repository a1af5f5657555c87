#include "standin/socket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

namespace vesk::standin {
namespace {

constexpr size_t kReadAhead = 2048;
constexpr std::chrono::milliseconds kAcceptPause{10};
// The kernel raises a smaller receive buffer to its least. The least segment that every host must
// take, which keeps what the other end queues for us small too.
constexpr int kNarrowestBuffer = 1;
constexpr int kNarrowestSegment = 536;
// As much as the kernel lets a program ask for, which it caps.
constexpr int kWidestBuffer = 64 << 20;

template <typename Value>
void SetOption(int fd, int level, int option, const Value& value) {
  setsockopt(fd, level, option, &value, sizeof value);
}

timeval TimeVal(std::chrono::milliseconds limit) {
  return {limit.count() / 1000, limit.count() % 1000 * 1000};
}

int NewSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);  // accepted sockets inherit it
  return fd;
}

// Applies connect() or bind().
bool Address(int (*call)(int, const sockaddr*, socklen_t), int fd, uint32_t address,
             uint16_t port) {
  if (address >> IN_CLASSA_NSHIFT != IN_LOOPBACKNET) {
    throw std::invalid_argument(DottedQuad(address) + " is not a loopback address");
  }
  sockaddr_in endpoint{};
  endpoint.sin_family = AF_INET;
  endpoint.sin_addr.s_addr = htonl(address);
  endpoint.sin_port = htons(port);
  return call(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) == 0;
}

}  // namespace

std::string DottedQuad(uint32_t address) {
  const in_addr network_order{htonl(address)};
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &network_order, text, sizeof text);
}

std::unique_ptr<Socket> Socket::Connect(uint32_t address, uint16_t port, Window window) {
  auto result = std::make_unique<Socket>(NewSocket());
  if (window == Window::kNarrowest) {
    SetOption(result->fd_, SOL_SOCKET, SO_RCVBUF, kNarrowestBuffer);
    SetOption(result->fd_, IPPROTO_TCP, TCP_MAXSEG, kNarrowestSegment);
  } else if (window == Window::kWidest) {
    SetOption(result->fd_, SOL_SOCKET, SO_RCVBUF, kWidestBuffer);
  }
  return Address(connect, result->fd_, address, port) ? std::move(result) : nullptr;
}

std::unique_ptr<Socket> Socket::Bind(uint32_t address, uint16_t port) {
  auto result = std::make_unique<Socket>(NewSocket());
  SetOption(result->fd_, SOL_SOCKET, SO_REUSEADDR, 1);
  return Address(bind, result->fd_, address, port) ? std::move(result) : nullptr;
}

void Socket::Listen() {
  if (listen(fd_, SOMAXCONN) != 0) throw std::runtime_error("the stand-in cannot listen");
}

std::unique_ptr<Socket> Socket::Accept() {
  for (;;) {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<Socket>(fd);
    if (errno == EINVAL) return nullptr;
    std::this_thread::sleep_for(kAcceptPause);  // a test may have used up the descriptors
  }
}

uint16_t Socket::port() const {
  sockaddr_in endpoint{};
  socklen_t size = sizeof endpoint;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&endpoint), &size);
  return ntohs(endpoint.sin_port);
}

void Socket::SetReceiveBuffer(int bytes) { SetOption(fd_, SOL_SOCKET, SO_RCVBUF, bytes); }

void Socket::SetReadTimeout(std::chrono::milliseconds limit) {
  SetOption(fd_, SOL_SOCKET, SO_RCVTIMEO, TimeVal(limit));
}

void Socket::SetWriteTimeout(std::chrono::milliseconds limit) {
  SetOption(fd_, SOL_SOCKET, SO_SNDTIMEO, TimeVal(limit));
}

size_t Socket::Receive(char* into, size_t room) {
  ssize_t got;
  do {
    got = recv(fd_, into, room, 0);
  } while (got < 0 && errno == EINTR);
  timed_out_ = got < 0 && errno == EAGAIN;
  return std::max<ssize_t>(got, 0);
}

bool Socket::Read(char* into, size_t length) {
  buffer_.resize(kReadAhead);
  while (length > 0) {
    if (buffered_.empty() && length < kReadAhead) {
      buffered_ = {buffer_.data(), Receive(buffer_.data(), buffer_.size())};
      if (buffered_.empty()) return false;
    }
    size_t got;
    if (buffered_.empty()) {
      got = Receive(into, length);
      if (got == 0) return false;
    } else {
      got = buffered_.copy(into, length);
      buffered_.remove_prefix(got);
    }
    into += got;
    length -= got;
  }
  return true;
}

bool Socket::Read(std::string* into, size_t length) {
  into->resize(length);
  return Read(into->data(), length);
}

bool Socket::Write(std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> rest;
  for (std::string_view piece : pieces) {
    if (!piece.empty()) rest.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  while (!rest.empty()) {
    msghdr message{};
    message.msg_iov = rest.data();
    message.msg_iovlen = rest.size();
    const ssize_t result = sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (result < 0 && errno != EINTR) return false;
    for (size_t sent = std::max<ssize_t>(result, 0); sent > 0;) {
      iovec& first = rest.front();
      const size_t step = std::min(sent, first.iov_len);
      first = {static_cast<char*>(first.iov_base) + step, first.iov_len - step};
      sent -= step;
      if (first.iov_len == 0) rest.erase(rest.begin());
    }
  }
  return true;
}

void Socket::Shutdown() {
  std::lock_guard lock(close_mutex_);
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void Socket::ShutdownWrites() {
  std::lock_guard lock(close_mutex_);
  if (fd_ >= 0) shutdown(fd_, SHUT_WR);
}

void Socket::Abort() {
  std::lock_guard lock(close_mutex_);
  if (fd_ < 0) return;
  SetOption(fd_, SOL_SOCKET, SO_LINGER, linger{1, 0});
  shutdown(fd_, SHUT_RD);  // tells the peer nothing
}

void Socket::Leave() {
  std::lock_guard lock(close_mutex_);
  if (fd_ < 0) return;
  int unsent = 0;
  if (ioctl(fd_, SIOCOUTQNSD, &unsent) == 0 && unsent == 0) {
    SetOption(fd_, SOL_SOCKET, SO_LINGER, linger{1, 0});
    shutdown(fd_, SHUT_RD);
  } else {
    shutdown(fd_, SHUT_RDWR);
  }
}

void Socket::Close() {
  std::lock_guard lock(close_mutex_);
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

}  // namespace vesk::standin
