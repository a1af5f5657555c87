/*
 * Creates, connects and tunes IPv4 TCP sockets through thin wrappers over the system calls.
 * ConnectTo and OpenListener build the socket in a local UniqueFd and move it to the caller only
 * after the last step that can fail, so an early return closes it and leaves the caller's
 * descriptor as it was. The remaining functions work on a descriptor that the caller keeps.
 */
#include "fs/rpc/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "fs/rpc/binding.h"
#include "fs/rpc/diagnostics.h"

namespace vesk::fs {
namespace {

struct Address : sockaddr_in {
  explicit Address(uint32_t ip = INADDR_ANY, uint16_t port = 0)
      : sockaddr_in{AF_INET, htons(port), {htonl(ip)}, {}} {}

  sockaddr* raw() { return reinterpret_cast<sockaddr*>(this); }

  // Both capacity and result: getsockname and getpeername overwrite it with the length they filled
  // in.
  socklen_t size = sizeof(sockaddr_in);
};

int ReportFailure(const char* call) {
  // Saved first, since printing may itself change errno.
  const int err = errno;
  RpcPrint("%s: error %d\n", call, err);
  return err;
}

UniqueFd OpenSocket(bool dontBlock) {
  const int type = SOCK_STREAM | SOCK_CLOEXEC | (dontBlock ? SOCK_NONBLOCK : 0);
  return UniqueFd(socket(AF_INET, type, IPPROTO_TCP));
}

// Halves the request until the kernel takes it: 262144, then 131072, and so on. A size of 0 or
// less changes nothing.
void SetBufferSize(int sock, int option, int size) {
  while (size > 0 && !SetSocketOption(sock, SOL_SOCKET, option, size)) size /= 2;
}

}  // namespace

int ConnectTo(uint32_t ip, uint16_t port, UniqueFd* sock, bool dontBlock) {
  UniqueFd fd = OpenSocket(dontBlock);
  if (!fd) return ReportFailure("socket");
  Address local;
  if (bind(fd.get(), local.raw(), local.size) != 0) return ReportFailure("bind");
  // Before the connect, because the handshake fixes the window scale from the receive buffer's
  // size.
  StartKeepalive(fd.get());

  Address remote(ip, port);
  // EINPROGRESS is no failure: a non-blocking connect goes on, and TakeSocketError tells its
  // result later.
  if (connect(fd.get(), remote.raw(), remote.size) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    RpcPrint("connect: failed to connect to %s(%d) error: %d\n", IpText(ip).c_str(), port, err);
    return err;
  }
  SetSocketOption(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  *sock = std::move(fd);
  return 0;
}

int OpenListener(uint16_t* port, UniqueFd* sock) {
  constexpr int kBacklog = 3000;
  UniqueFd fd = OpenSocket(/*dontBlock=*/true);
  if (!fd) return ReportFailure("socket");
  // Lets a restarted process bind while old connections on the port linger in TIME_WAIT.
  SetSocketOption(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1);
  Address local(INADDR_ANY, *port);
  if (bind(fd.get(), local.raw(), local.size) != 0) return ReportFailure("bind");
  // Overwrites `local` with the bound address, which is how a requested port 0 becomes the real
  // one.
  if (getsockname(fd.get(), local.raw(), &local.size) != 0) return ReportFailure("getsockname");
  if (listen(fd.get(), kBacklog) != 0) return ReportFailure("listen");
  *port = ntohs(local.sin_port);
  *sock = std::move(fd);
  return 0;
}

void StartKeepalive(int sock, int receiveBuffer) {
  constexpr int kSendBufferSize = 256 << 10;
  constexpr int kMinTimeoutForKeepalive = 100;
  SetBufferSize(sock, SO_SNDBUF, kSendBufferSize);
  SetReceiveBuffer(sock, receiveBuffer);

  const int timeout = RpcBinding::TimeoutSeconds();
  if (timeout < kMinTimeoutForKeepalive) return;
  if (!SetSocketOption(sock, SOL_SOCKET, SO_KEEPALIVE, 1)) std::perror("keepalive");
  // The first probe goes out after half the timeout of silence, so 100 seconds gives 50; at 99 the
  // function has already returned.
  if (!SetSocketOption(sock, IPPROTO_TCP, TCP_KEEPIDLE, timeout / 2)) std::perror("keep IDLE");
  // One unanswered probe is enough to drop the connection.
  if (!SetSocketOption(sock, IPPROTO_TCP, TCP_KEEPCNT, 1)) std::perror("keep CNT");
}

void SetReceiveBuffer(int sock, int bytes) { SetBufferSize(sock, SO_RCVBUF, bytes); }

bool SetSocketOption(int sock, int level, int option, int value) {
  return setsockopt(sock, level, option, &value, sizeof value) == 0;
}

uint64_t GetPeer(int sock) {
  Address remote;
  // After a failure `remote` is still address 0 and port 0, and that is what gets packed.
  if (getpeername(sock, remote.raw(), &remote.size) != 0) ReportFailure("getpeername");
  return PackPeer(ntohl(remote.sin_addr.s_addr), ntohs(remote.sin_port));
}

uint64_t GetOwnEnd(int sock) {
  Address local;
  if (getsockname(sock, local.raw(), &local.size) != 0) ReportFailure("getsockname");
  return PackPeer(ntohl(local.sin_addr.s_addr), ntohs(local.sin_port));
}

// Reading SO_ERROR also clears it, so a second call no longer sees the same error.
int TakeSocketError(int sock) {
  int err = 0;
  socklen_t size = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &size) != 0) std::perror("getsockopt");
  return err;
}

}  // namespace vesk::fs
