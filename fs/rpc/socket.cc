#include "fs/rpc/socket.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <utility>

#include "fs/common/base/clock.h"
#include "fs/rpc/connection.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/tcp.h"

namespace vesk::fs {
namespace {

const char* NameOfRegistration(Socket::Kind kind) {
  switch (kind) {
    case Socket::Kind::kOnc:
      return "epoll-ctl-add pollin for ONC listen";
    case Socket::Kind::kDatagrams:
      return "epoll-ctl-add pollin for RpcServer::ListenOnUdpSocket";
    default:
      return "epoll-ctl-add pollin for listen";
  }
}

}  // namespace

Socket* Socket::Register(std::unique_ptr<Socket> created, uint32_t events, const char* what) {
  EventLoop& loop = EventLoop::Get();
  Socket* socket = loop.Adopt(std::move(created));
  const auto watch = [&] { return loop.Watch(EPOLL_CTL_ADD, socket->fd(), events, socket, what); };
  if (socket->awaitingFrame_ ? AcceptQuota::Get().WatchAndEnlist(socket, Clock::NowSeconds(), watch)
                             : watch()) {
    return socket;
  }
  loop.Retire(socket);
  return nullptr;
}

Socket* Socket::AddSocketForReadEvents(UniqueFd fd, uint64_t peer, uint16_t listenPort, Kind kind,
                                       AcceptQuota::Place place) {
  // A short read says nothing about the next datagram, so those sockets are level-triggered.
  const uint32_t trigger = kind == Kind::kDatagrams ? 0 : uint32_t{EPOLLET};
  return Register(std::make_unique<Socket>(std::move(fd), peer, listenPort, kind, std::move(place)),
                  EPOLLIN | kHangUpEvents | trigger, NameOfRegistration(kind));
}

Socket* Socket::AddSocketToConnect(UniqueFd fd, uint64_t peer, uint16_t listenPort) {
  return Register(std::make_unique<Socket>(std::move(fd), peer, listenPort, Kind::kFrames,
                                           AcceptQuota::Place()),
                  EPOLLIN | EPOLLOUT | kHangUpEvents, "epoll-ctl-add pollout for connect");
}

Socket::Socket(UniqueFd fd, uint64_t peer, uint16_t listenPort, Kind kind, AcceptQuota::Place place)
    : place_(std::move(place)),
      fd_(std::move(fd)),
      peer_(peer),
      listenPort_(listenPort),
      kind_(kind),
      awaitingFrame_(static_cast<bool>(place_)),
      mayGiveWay_(awaitingFrame_),
      reader_(*this, kind == Kind::kOnc) {}

// One that could not be watched is destroyed without a Release.
Socket::~Socket() {
  LeaveQuota();
  AcceptQuota::Get().DrainEnded(this);
}

void Socket::StopAwaitingFrame() {
  awaitingFrame_ = false;
  AcceptQuota::Get().Discharge(this);
}

void Socket::Heard() {
  ++framesTaken_;
  if (awaitingFrame_) StopAwaitingFrame();
  if (proven_ && InLine()) AcceptQuota::Get().Heard(this);
}

void Socket::Proven() {
  if (!std::exchange(proven_, true)) SetReceiveBuffer(fd(), kReceiveBuffer);
  Heard();
}

void Socket::CatchUp() {
  if (closed()) return;
  readable_ = true;
  // Outside the turns: the quota reads each socket once before it chooses, and only for a newcomer.
  (void)Run(EventLoop::kFramesPerVisit);
}

bool Socket::HasWorkUnderWay() const {
  return connection_ != nullptr && !draining() && connection_->HasWorkUnderWay();
}

void Socket::Hold() {
  if (holds_++ == 0 && mayGiveWay_) AcceptQuota::Get().LeaveLine(this);
}

void Socket::Unhold() {
  if (--holds_ == 0 && mayGiveWay_) AcceptQuota::Get().JoinLine(this);
}

void Socket::KeepForWakeUps() {
  if (!mayGiveWay_) return;
  RPC_TRACE(kTraceSockets, "Sock %d is the wake-up connection\n", fd());
  LeaveQuota();
}

void Socket::LeaveQuota() {
  if (awaitingFrame_) StopAwaitingFrame();
  AcceptQuota::Get().FrameEnded(this);
  if (std::exchange(mayGiveWay_, false)) AcceptQuota::Get().LeaveLine(this);
}

void Socket::GiveWay() {
  RPC_TRACE(kTraceCalls, "Closing sock %d, %s, for a new peer\n", fd(),
            proven_ ? "silent longest" : "no peer");
  CloseSocket(ECONNABORTED);
}

void Socket::CloseSilent() {
  awaitingFrame_ = false;
  RPC_TRACE(kTraceCalls, "Closing sock %d, not heard in %" PRIu64 "s\n", fd(),
            AcceptQuota::kFirstFrameSeconds);
  CloseSocket(ETIMEDOUT);
}

void Socket::CloseStalled() {
  RPC_TRACE(kTraceCalls, "Closing sock %d, no byte of its frame in %" PRIu64 "s\n", fd(),
            AcceptQuota::kFirstFrameSeconds);
  CloseSocket(ETIMEDOUT);
}

void Socket::CloseStalledReply() {
  RPC_TRACE(kTraceCalls, "Closing sock %d, no byte of its reply taken in %" PRIu64 "s\n", fd(),
            AcceptQuota::kFirstFrameSeconds);
  CloseSocket(ETIMEDOUT);
}

void Socket::WatchReply() {
  if (!AcceptQuota::WatchesReply(this)) {
    AcceptQuota::Get().ReplyMoving(this, Clock::CoarseSeconds());
  }
}

void Socket::ReplyMoved() {
  if (AcceptQuota::WatchesReply(this)) {
    AcceptQuota::Get().ReplyMoving(this, Clock::CoarseSeconds());
  }
}

void Socket::ReplyLeft() { AcceptQuota::Get().ReplyEnded(this); }

std::string Socket::PeerName() const { return PeerText(peer_); }

bool Socket::MarkSocketConnected() { return UpdateEvents("epoll-ctl-mod pollin markconnected"); }

void Socket::AddSocketToWrite() {
  if (!std::exchange(writeNotifyEnabled_, true)) UpdateEvents("epoll-ctl-mod pollin/out addwrite");
}

void Socket::RemoveSocketFromWrite() {
  if (!std::exchange(writeNotifyEnabled_, false)) return;
  UpdateEvents("epoll-ctl-mod pollin rmwrite");
  RestartFrameClock();
}

void Socket::StopReadNotify() {
  if (std::exchange(readNotifyDisabled_, true)) return;
  UpdateEvents("epoll-ctl-mod pollin/out stop-read-notify", "stop-read-notify");
}

void Socket::ResumeReadNotify() {
  if (!std::exchange(readNotifyDisabled_, false)) return;
  UpdateEvents("epoll-ctl-mod pollin/out resume-read-notify");
  RestartFrameClock();
  Schedule();  // Frames that were read ahead raise no event.
}

void Socket::ReadsOfDataChanged() {
  if (readNotifyDisabled_) UpdateEvents("epoll-ctl-mod pollin/out read-data");
}

bool Socket::UpdateEvents(const char* what, const char* traced) {
  uint32_t events = kHangUpEvents | EPOLLET;
  if (!readNotifyDisabled_ || reader_.ReadsData()) events |= EPOLLIN;
  if (writeNotifyEnabled_) events |= EPOLLOUT;
  return EventLoop::Get().Watch(EPOLL_CTL_MOD, fd(), events, this, what, traced);
}

void Socket::OnEvents(uint32_t events) {
  if (closed()) return;
  if (connection_ != nullptr && connection_->state() == ConnectState::Connecting) {
    // Whatever else has happened is reported again when the events are changed.
    connection_->NotifyConnected();
    return;
  }
  // A peer that has only ended its stream (EPOLLRDHUP) may still read; the read of the end tells.
  if (events & (EPOLLERR | EPOLLHUP)) {
    RPC_TRACE(kTraceSteps,
              "Pollerr: sock %d, event %x, epoll: err %x, hup %x, rdhup %x, out %x, in %x\n", fd(),
              events, EPOLLERR, EPOLLHUP, EPOLLRDHUP, EPOLLOUT, EPOLLIN);
    CloseWhenDrained(ECONNRESET);
    return;
  }
  if (events & EPOLLOUT) {
    RPC_TRACE(kTraceFrames, "Pollout: sock %d, isONC %d\n", fd(), kind_ == Kind::kOnc);
    // We were waiting for the peer to take what we had written. That is no frame, so it keeps
    // only a peer from looking silent.
    if (proven_ && InLine()) AcceptQuota::Get().Heard(this);
    connection_->NotifyReadyToWrite();
  }
  if (events & (EPOLLIN | EPOLLRDHUP)) {
    RPC_TRACE(kTraceFrames, "Data: sock %d, isONC %d\n", fd(), kind_ == Kind::kOnc);
    readable_ = true;
    // No further edge comes for it once a short read has taken the bytes before it.
    if (events & EPOLLRDHUP) endArrived_ = true;
    RunDeferred();
  }
}

// Out of turn, the reader goes on with the frame at hand, and waits for a turn to begin another.
void Socket::RunDeferred() { (void)Run(0); }

int Socket::TakeFrames(int frames) { return Run(frames); }

int Socket::Run(int frames) {
  readsLeft_ = kReadsPerTurn;
  framesLeft_ = frames;
  readsToEnd_ = draining() || (endArrived_ && !peerEnded_ && connection_ != nullptr &&
                               connection_->AwaitsReply());
  if (draining()) LetRequestsGo();
  reader_.DataArrived();
  const int begun = frames - std::exchange(framesLeft_, 0);
  if (peerEnded_ && !closed() && connection_->OwesNothing()) CloseSocket(kErrPeerClosed);
  if (!closed()) WatchPartialFrame();
  return begun;
}

void Socket::LetRequestsGo() {
  if (connection_ != nullptr) connection_->LetUnseenGo();
  reader_.DropRequests();
}

bool Socket::MayBeginFrame(bool readAhead) {
  // What a socket that drains has left is what its kernel holds, and its requests are skipped.
  if (framesLeft_ > 0 || draining()) return true;
  // No event comes for what has been read ahead, nor again for an edge that has been seen.
  if (readAhead || readable_ || draining() || (endArrived_ && !peerEnded_)) WaitForTurn();
  return false;
}

// Only bytes of the frame count as its progress: a peer could show any other sign of life for free
// while it holds the frame, and the memory read for it, for as long as it liked.
void Socket::WatchPartialFrame() {
  const bool arrived = std::exchange(bytesArrived_, false);
  if (!mayGiveWay_) return;
  AcceptQuota& quota = AcceptQuota::Get();
  if (!reader_.InMidFrame()) {
    quota.FrameEnded(this);
  } else if (arrived || !AcceptQuota::Watches(this)) {
    quota.FrameArriving(this, Clock::CoarseSeconds());
  }
}

// What the transport held back is the peer's to send only from now on.
void Socket::RestartFrameClock() {
  if (AcceptQuota::Watches(this)) AcceptQuota::Get().FrameArriving(this, Clock::CoarseSeconds());
}

bool Socket::FrameHeldBackByUs() const {
  return readNotifyDisabled_ || writeNotifyEnabled_ || waitingForTurn() ||
         reader_.WaitsForRoomToBegin();
}

bool Socket::FrameBytesWaiting() const {
  if (reader_.WaitsForRoomToGrow()) return false;
  uint8_t byte;
  return recv(fd(), &byte, sizeof byte, MSG_PEEK | MSG_DONTWAIT) > 0;
}

size_t Socket::BytesWaiting() const {
  int waiting = 0;
  return ioctl(fd(), FIONREAD, &waiting) == 0 && waiting > 0 ? static_cast<size_t>(waiting) : 0;
}

size_t Socket::Read(std::span<iovec> pieces) {
  if (peerEnded_ || (!readable_ && !draining() && !endArrived_)) return 0;
  if (readsLeft_-- <= 0) {
    Schedule();
    return 0;
  }
  msghdr message = {};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  const ssize_t count = recvmsg(fd(), &message, MSG_DONTWAIT);
  const int err = count < 0 ? errno : 0;
  const size_t asked = TotalLength(pieces);
  RPC_TRACE(kTraceFrames, "read(%d) ask %zu, ret %zd, errno %d\n", fd(), asked, count, err);

  readable_ = count == static_cast<ssize_t>(asked);
  if (count > 0) {
    bytesArrived_ = true;
    return count;
  }
  if (draining()) {
    CloseSocket(drainError_);
  } else if (count == 0 && kind_ != Kind::kDatagrams) {
    EndOfStream();
  } else if (count < 0 && err != EAGAIN) {
    CloseSocket(err);
  }
  return 0;
}

void Socket::EndOfStream() {
  // Nor will a reply, and ending a call may close the socket.
  if (connection_ != nullptr) connection_->StreamEnded(kErrPeerClosed);
  if (closed()) return;
  // The rest of a frame will never come, and a connection that owes nothing has nothing left to do.
  if (reader_.InMidFrame() || connection_ == nullptr || connection_->OwesNothing()) {
    CloseSocket(kErrPeerClosed);
    return;
  }
  RPC_TRACE(kTraceSockets, "Sock %d: the peer has ended its stream\n", fd());
  peerEnded_ = true;
}

void Socket::CloseWhenDrained(int err) {
  if (draining()) return;
  drainError_ = err;
  peerEnded_ = false;
  AcceptQuota::Get().DrainBegan(this, Clock::CoarseSeconds());
  Schedule();
  if (connection_ != nullptr) connection_->FinishAnsweredCall();
}

void Socket::CloseUndrained() {
  RPC_TRACE(kTraceCalls, "Closing sock %d, not drained in %" PRIu64 "s\n", fd(),
            AcceptQuota::kDrainSeconds);
  CloseSocket(drainError_);
}

void Socket::CloseSocket(int err) {
  if (connection_ != nullptr) {
    connection_->CloseConnection(err);
  } else {
    Release(err);
  }
}

void Socket::Release(int err) {
  LeaveQuota();
  AcceptQuota::Get().DrainEnded(this);
  if (closed()) return;
  RPC_TRACE(kTraceSockets, "Removed socket from listen %d\n", fd());
  connection_ = nullptr;
  EventLoop::Get().UnwatchAndClose(&fd_);
  place_.Release();
  reader_.Abort(err);
  Unschedule();
  LeaveTurns();
  EventLoop::Get().Retire(this);
}

}  // namespace vesk::fs
