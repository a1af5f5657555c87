#include "fs/rpc/acceptor.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "fs/common/base/errors.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/socket.h"
#include "fs/rpc/tcp.h"

namespace vesk::fs {
namespace {

// A listener that cannot accept stays readable, so without a pause the thread would spin.
constexpr std::chrono::milliseconds kPause(100);

}  // namespace

Acceptor::Acceptor() : epollAcceptFd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (!epollAcceptFd_) std::perror("epoll accept create");
}

int Acceptor::Listen(uint16_t port, bool isONC) {
  UniqueFd sock;
  if (const int err = OpenListener(&port, &sock)) return -err;
  std::lock_guard lock(mutex_);
  listeners_.push_back({std::move(sock), port, isONC, std::nullopt});
  AddSocketToListen(&listeners_.back());
  return port;
}

void Acceptor::SetWhiteList(SubnetList peers) {
  std::lock_guard lock(mutex_);
  whiteList_ = std::move(peers);
}

void Acceptor::SetOncAcceptList(SubnetList peers) {
  std::lock_guard lock(mutex_);
  oncAcceptList_ = std::move(peers);
}

void Acceptor::AddSocketToListen(Listener* listener) {
  constexpr char kWhat[] = "epoll-ctl-add pollin for listen";
  const int sock = listener->sock.get();
  RPC_TRACE(kTraceSockets, "%s %d\n", kWhat, sock);
  epoll_event event = {EPOLLIN | kHangUpEvents, {.ptr = listener}};
  if (epoll_ctl(epollAcceptFd_.get(), EPOLL_CTL_ADD, sock, &event) != 0) std::perror(kWhat);
}

void Acceptor::Pause(Listener* listener) {
  epoll_ctl(epollAcceptFd_.get(), EPOLL_CTL_DEL, listener->sock.get(), nullptr);
  listener->pausedUntil = std::chrono::steady_clock::now() + kPause;
}

int Acceptor::ResumePaused() {
  int timeoutMillis = -1;
  std::lock_guard lock(mutex_);
  for (Listener& listener : listeners_) {
    if (!listener.pausedUntil) continue;
    if (*listener.pausedUntil <= std::chrono::steady_clock::now() &&
        (listener.sock || OpenListener(&listener.port, &listener.sock) == 0)) {
      listener.pausedUntil.reset();
      AddSocketToListen(&listener);
    } else {
      timeoutMillis = kPause.count();
    }
  }
  return timeoutMillis;
}

void Acceptor::AcceptRequests() {
  for (;;) {
    epoll_event events[EventLoop::MaxEvents];
    const int count =
        epoll_wait(epollAcceptFd_.get(), events, EventLoop::MaxEvents, ResumePaused());
    if (count < 0 && errno != EINTR) {
      RpcPrint("*** epoll on accept thread failed %d, error %d %s\n", count, errno,
               STRERROR(errno));
    }
    for (int i = 0; i < count; ++i) {
      auto* listener = static_cast<Listener*>(events[i].data.ptr);
      if ((events[i].events & kHangUpEvents) == 0) {
        Accept(listener);
        continue;
      }
      RPC_TRACE(kTraceSteps, "Pollerr: sock %d, err %x\n", listener->sock.get(), events[i].events);
      // It is made again, on the same port, when the pause ends.
      Pause(listener);
      listener->sock.reset();
    }
  }
}

void Acceptor::Accept(Listener* listener) {
  sockaddr_in from = {};
  socklen_t size = sizeof from;
  UniqueFd sock(accept4(listener->sock.get(), reinterpret_cast<sockaddr*>(&from), &size,
                        SOCK_NONBLOCK | SOCK_CLOEXEC));
  if (!sock) {
    // These say only that the peer gave up first.
    if (errno == EAGAIN || errno == ECONNABORTED) return;
    RPC_PRINT_LIMITED("Accept error %d\n", errno);
    Pause(listener);
    return;
  }
  const uint32_t ip = ntohl(from.sin_addr.s_addr);
  if (!IsAllowed(*listener, ip)) return;
  // After the filters, so that a peer who may not connect costs no other its place.
  AcceptQuota::Place place = AcceptQuota::Get().Take();
  // What its kernel holds unread is the host's memory too, and a stranger's connection is read
  // only so far: it has the usual room once it shows a peer (Socket::Proven).
  StartKeepalive(sock.get(), ReadBudget::kStrangerConnection.bytes);
  SetSocketOption(sock.get(), IPPROTO_TCP, TCP_NODELAY, 1);
  RPC_TRACE(kTraceCalls, "Accept on %d: newsock %d\n", listener->sock.get(), sock.get());
  Socket::AddSocketForReadEvents(
      std::move(sock), PackPeer(ip, ntohs(from.sin_port)), listener->port,
      listener->isONC ? Socket::Kind::kOnc : Socket::Kind::kFrames, std::move(place));
}

bool Acceptor::IsAllowed(const Listener& listener, uint32_t ip) {
  std::lock_guard lock(mutex_);
  if ((listener.isONC ? oncAcceptList_ : whiteList_).Contains(ip)) return true;
  if (listener.isONC) {
    RPC_TRACE(kTraceCalls, "Closing ONC request from unmatched ip %x\n", ip);
  } else {
    RPC_TRACE(kTraceCalls, "Not in white-list, rejecting %s\n", IpText(ip).c_str());
  }
  return false;
}

}  // namespace vesk::fs
