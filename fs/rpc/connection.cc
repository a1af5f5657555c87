#include "fs/rpc/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>

#include "fs/common/base/clock.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/program.h"
#include "fs/rpc/rpc_thr.h"
#include "fs/rpc/rpcadminserver.pb.h"
#include "fs/rpc/socket.h"
#include "fs/rpc/tcp.h"

namespace vesk::fs {
int Connection::Connect(uint16_t port, uint16_t listenPort) {
  UniqueFd fd;
  const int err = ConnectTo(ip_, port, &fd, /*dontBlock=*/true);
  RPC_TRACE(kTraceSteps, "Connect to peer %x %d, sock %d, err %d\n", ip_, port, fd.get(), err);
  if (err == 0) {
    socket_ = Socket::AddSocketToConnect(std::move(fd), PackPeer(ip_, port), listenPort);
  }
  if (socket_ == nullptr) {
    connectState_ = ConnectState::Failed;
    return err != 0 ? err : ENOMEM;
  }
  socket_->SetConnection(this);
  connectState_ = ConnectState::Connecting;
  return 0;
}

void Connection::NotifyConnected() {
  const int sock = socket_->fd();
  const int port = PeerPort(socket_->peer());
  int err = TakeSocketError(sock);
  RPC_TRACE(kTraceSockets, "NOTIFY CONNECTED, ip %x, port %d, sock %d, err %d\n", ip_, port, sock,
            err);
  if (err == 0 && !socket_->MarkSocketConnected()) err = ENOMEM;
  if (err != 0) {
    RPC_TRACE(kTraceSockets, "connect failed, ip %x, port %d, sock %d, err %d\n", ip_, port, sock,
              err);
    CloseConnection(err);
    return;
  }
  link_.myConnId = channel_.NewConnId();
  channel_.ConnectionOpened(*this);
}

void Connection::Accept(Socket* socket) {
  socket_ = socket;
  socket_->SetConnection(this);
  link_.incoming = true;
  link_.myConnId = channel_.NewConnId();
  channel_.ConnectionOpened(*this);
}

void Connection::CloseConnection(int err) {
  if (socket_ == nullptr) return;
  const bool wasConnected = connectState_ == ConnectState::Connected;
  const uint32_t connId = link_.myConnId;
  connectState_ = ConnectState::Disconnect;
  if (link_.replyWaits) socket_->ReplyLeft();
  IntrusiveQueue<RpcCallContext> unseen = window_.Close();
  link_ = {};
  std::exchange(socket_, nullptr)->Release(err);
  while (RpcCallContext* ctx = unseen.PopFront()) {
    (void)channel_.ReleaseRequest(RpcCallContext::Ptr(ctx));
  }

  channel_.ForgetHandshakeOn(*this);
  if (xmitQ_ != nullptr) channel_.TakeBack(std::exchange(xmitQ_, nullptr), err);
  while (RpcWorkArea* wa = pinned_.GetFirst()) channel_.CallAllCBs(wa, err);
  channel_.RepliesStrayed(err);
  channel_.ConnectionClosed(*this, connId, wasConnected, err);
}

void Connection::GiveWayToReplies(int err) {
  if (socket_ == nullptr) return;
  RPC_TRACE(kTraceCalls, "Closing sock %d, its replies wait past what all may hold\n",
            socket_->fd());
  const uint32_t epoch = channel_.epoch();
  const uint32_t connId = link_.myConnId;
  // A reply of a connection that has gone, which it was writing, is one of what it holds.
  if (link_.carried > 0) channel_.CallAllCBs(xmitQ_, err);
  CloseConnection(err);
  channel_.DropRepliesOf(epoch, connId, err);
  RpcThr::LetUnfetchedGo(&channel_.binding(), epoch, connId);
}

void Connection::LetUnseenGo() {
  IntrusiveQueue<RpcCallContext> unseen = window_.TakeWaiting();
  while (RpcCallContext* ctx = unseen.PopFront()) {
    (void)channel_.ReleaseRequest(RpcCallContext::Ptr(ctx));
  }
  // Once, since no request of the connection is admitted from now on.
  if (!std::exchange(link_.unfetchedGone, true)) {
    RpcThr::LetUnfetchedGo(&channel_.binding(), channel_.epoch(), link_.myConnId);
  }
}

bool Connection::PeerEnded() const { return socket_ != nullptr && socket_->streamEnded(); }

void Connection::StreamEnded(int err) { channel_.FailCallsAwaitingReply(*this, err); }

bool Connection::AwaitsReply() const { return channel_.AwaitsReplyOn(*this); }

bool Connection::OwesNothing() const {
  return link_.requests == 0 && xmitQ_ == nullptr && pinned_.listIsEmpty() && window_.OwesNothing();
}

bool Connection::IsIdle() const {
  return (connectState_ == ConnectState::Connected ||
          connectState_ == ConnectState::Authenticating) &&
         xmitQ_ == nullptr && !socket_->draining();
}

void Connection::Send(RpcWorkArea* wa, bool more) {
  XmitQueue::Remove(wa);
  RPC_TRACE_TIMED(kTraceCalls, ">>> xmit to %s, pkt %p\n", socket_->PeerName().c_str(),
                  static_cast<void*>(wa));
  // A request is formatted this late because its sequence number and key depend on the connection.
  if (!wa->isReply_ && !channel_.InitiateCall(wa, *this)) return;
  xmitQ_ = wa;
  wa->conn = this;
  wa->state_ = RpcWorkArea::Xmitting;
  CarryIfAnothers();
  SendOne(more);
}

void Connection::SendOne(bool more) {
  link_.corked = more;
  const size_t written = xmitQ_->frame.written();
  const int err = xmitQ_->frame.WriteTo(socket_->fd(), more);
  Taken(xmitQ_->frame.written() - written, err);
  link_.full = err != 0;
  if (err == 0) {
    // Last, since what the window then hands on may end anything.
    const size_t carried = std::exchange(link_.carried, 0);
    FrameWritten(std::exchange(xmitQ_, nullptr));
    window_.CarriedLeft(carried);
  } else if (err == EAGAIN) {
    socket_->AddSocketToWrite();
  } else {
    RPC_PRINT_LIMITED("ntrw: Hard error %d, sock %d\n", err, socket_->fd());
    socket_->CloseWhenDrained(err);
  }
}

void Connection::Taken(size_t bytes, int err) {
  const bool waits = err == EAGAIN;
  if (bytes == 0 && (!waits || link_.waitedSince != 0)) return;
  const uint64_t now = Clock::NowMicros();
  // Only bytes that the kernel takes are progress of a reply that waits for the peer.
  if (bytes > 0 && link_.replyWaits) socket_->ReplyMoved();
  if (bytes > 0 && link_.waitedSince != 0) {
    window_.ReadWhileWaited(PeerReadSinceTheWait(), now - std::min(now, link_.waitedSince));
  }
  if (waits) {
    // From here, what the peer reads is measured until the next write.
    link_.peer = {};
    link_.peer.known = GetPeersWindow(socket_->fd(), &link_.peer.acknowledged, &link_.peer.window);
  }
  link_.waitedSince = waits ? now : 0;
  // A connection whose peer has stopped reading may be the one to give way.
  if (waits) AllReplies::Get().CheckSoon();
}

size_t Connection::PeerReadSinceTheWait() const {
  uint64_t acknowledged = 0;
  uint32_t window = 0;
  if (!link_.peer.known || !GetPeersWindow(socket_->fd(), &acknowledged, &window)) return 0;
  // What its kernel took fills its window, and only its reading opens it again: a peer that grows
  // its buffer instead shows what it grew it by, once.
  const int64_t read = static_cast<int64_t>(acknowledged - link_.peer.acknowledged) +
                       (static_cast<int64_t>(window) - static_cast<int64_t>(link_.peer.window));
  return read > 0 ? static_cast<size_t>(read) : 0;
}

void Connection::FrameWritten(RpcWorkArea* wa) {
  link_.sentRequest = true;
  RPC_TRACE(kTraceWrites, "<%s Sent %sfor %d.%d seq:%" PRIu64 " on sock %d\n",
            wa->isReply_ ? "Reply" : "Request", socket_->PeerName().c_str(), wa->programId,
            wa->procedureId, wa->seqNo, socket_->fd());
  wa->conn = nullptr;
  wa->state_ = RpcWorkArea::WaitingForReply;
  wa->wentOut_ = true;
  if (wa->isReply_ && wa->context != nullptr) wa->context->replyHeld.written = true;
  if (wa->isReply_ || wa->responseReceived_) {
    channel_.CallAllCBs(wa, wa->isReply_ ? 0 : wa->err);
  } else if (socket_->peerEnded()) {
    // No reply can come after the end that has been read. An end that has only arrived is read
    // at once, since a call is under way, whatever stops the reads.
    channel_.CallAllCBs(wa, Socket::kErrPeerClosed);
  }
}

void Connection::Pin(RpcWorkArea* wa) {
  wa->pinned_ = true;
  pinned_.insertLast(wa);
  channel_.Schedule();
}

void Connection::WriteOwnFrames() {
  if (xmitQ_ != nullptr && !link_.full && !socket_->draining()) SendOne(/*more=*/false);
  while (!pinned_.listIsEmpty() && IsIdle()) Send(pinned_.GetFirst(), /*more=*/false);
}

void Connection::Flush() {
  if (socket_ == nullptr) return;
  ReadOnlyWhileRepliesLeave();
  if (xmitQ_ != nullptr) return;
  if (std::exchange(link_.corked, false)) SetSocketOption(socket_->fd(), IPPROTO_TCP, TCP_CORK, 0);
  socket_->RemoveSocketFromWrite();
}

bool Connection::HasReplyWaitingForRoom() const {
  if (!link_.full) return false;
  const RpcWorkArea* pinned = pinned_.GetFirst();
  return (xmitQ_ != nullptr && xmitQ_->isReply_) || (pinned != nullptr && pinned->isReply_) ||
         channel_.HasReplyQueuedFirst();
}

void Connection::ReadOnlyWhileRepliesLeave() {
  const bool waits = HasReplyWaitingForRoom();
  if (waits == link_.replyWaits) return;
  link_.replyWaits = waits;
  if (waits) {
    socket_->StopReadNotify();
    // A peer that reads nothing must not keep its place, and what waits for it, until the reply's
    // time-out; nor a server that we called, which sends us requests and reads none of the replies.
    socket_->WatchReply();
  } else {
    socket_->ReplyLeft();
    if (!link_.stopped) socket_->ResumeReadNotify();
  }
}

void Connection::NotifyReadyToWrite() {
  link_.full = false;
  channel_.Schedule();
}

bool Connection::AbandonFrame() {
  xmitQ_ = nullptr;
  link_.carried = 0;
  return !socket_->draining();
}

void Connection::CarryIfAnothers() {
  if (!xmitQ_->isReply_ || xmitQ_->context == nullptr) return;
  RpcCallContext& ctx = *xmitQ_->context;
  Connection* origin = channel_.ConnectionOf(ctx);
  // Its own, but one that another began and handed back, which its window no longer counts.
  if (ctx.replyHeld.bytes == 0 || (origin == this && !ctx.replyHeld.carried)) return;
  if (origin != nullptr) origin->window_.HandOver(ctx.replyHeld);
  ctx.replyHeld.carried = true;
  link_.carried = ctx.replyHeld.bytes;
  window_.Carry(link_.carried);
}

void Connection::FinishAnsweredCall() {
  // The close waits for the reply's raw data to be taken, which waits for this completion.
  if (xmitQ_ != nullptr && xmitQ_->responseReceived_ && socket_->draining()) {
    channel_.CallAllCBs(xmitQ_, xmitQ_->err);
  }
}

void Connection::Stamp(RpcCallContext* ctx) const {
  ctx->binding = &channel_.binding();
  ctx->bindingEpoch = channel_.epoch();
  ctx->myConnId = link_.myConnId;
  ctx->peerId = channel_.listing().id;
}

bool Connection::IsReplayAttack(const RpcHeader& hdr) {
  if (!hdr.has_connid()) {
    RPC_TRACE(kTraceFrames, "Connection id missing in Rpc header from %d\n", socket_->fd());
    return true;
  }
  if (!link_.knowPeerId && !LearnPeerId(hdr.connid())) return true;
  if (hdr.connid() != link_.peerConnId) {
    RPC_TRACE(kTraceFrames, "Connection id is incorrect in Rpc header, expected %u, got %u\n",
              link_.peerConnId, hdr.connid());
    return true;
  }
  if (hdr.sequence() <= link_.lastSeenSequence) {
    RPC_TRACE(kTraceFrames,
              "Sequence number of request went back in time, last seen %" PRIu64 ", got %" PRIu64
              "\n",
              link_.lastSeenSequence, hdr.sequence());
    return true;
  }
  link_.lastSeenSequence = hdr.sequence();
  return false;
}

bool Connection::LearnPeerId(uint32_t connId) {
  for (const auto& other : channel_.connections()) {
    if (!other->link_.knowPeerId || other->link_.peerConnId != connId) continue;
    RPC_TRACE(kTraceFrames,
              "Connection from %x has a connection id that matches the connection id of another "
              "known connection %x. This indicates a replay attack\n",
              ip_, other->ip_);
    return false;
  }
  if (!channel_.ClaimPeerConnId(connId)) {
    RPC_TRACE(kTraceFrames, "Connection id %u has been used in this session before\n", connId);
    return false;
  }
  link_.knowPeerId = true;
  link_.peerConnId = connId;
  return true;
}

const ReadBudget::Limits& Connection::OwnBound() const {
  return ReadBudget::ShareOf(*socket_) == ReadBudget::kStrangers ? ReadBudget::kStrangerConnection
                                                                 : ReadBudget::kPeerConnection;
}

void Connection::Charge(RpcCallContext* ctx) {
  if (std::exchange(ctx->charged, true)) return;
  ++link_.requests;
  link_.bytes += ReadBudget::CostOf(*ctx);
  ReadBudget::Get().Hold(ctx);
  const ReadBudget::Limits& bound = OwnBound();
  if (link_.requests >= bound.requests || link_.bytes >= bound.bytes) {
    link_.stopped = true;
    socket_->StopReadNotify();
  }
}

void Connection::ChargeReply(RpcCallContext* ctx, size_t bytes, bool answer) {
  // Its request may have come before the connection showed a peer.
  if (ctx->held.share == ReadBudget::kStrangers &&
      ReadBudget::ShareOf(*socket_) == ReadBudget::kPeers) {
    ReadBudget::Get().Move(ctx, ReadBudget::kPeers);
  }
  Charge(ctx);
  window_.ReplyQueued(ctx, bytes, answer);
}

void Connection::Refund(const RpcCallContext& ctx) {
  --link_.requests;
  link_.bytes -= ReadBudget::CostOf(ctx);
  const ReadBudget::Limits& bound = OwnBound();
  if (link_.stopped && link_.requests <= bound.requests / 2 && link_.bytes <= bound.bytes / 2) {
    link_.stopped = false;
    if (!link_.replyWaits) socket_->ResumeReadNotify();
  }
  if (link_.requests == 0) ReadBudget::Get().Wake(socket_->reader());
}

void Connection::RequestEnded(RpcCallContext& ctx) {
  if (std::exchange(ctx.charged, false)) Refund(ctx);
  window_.Ended(ctx);
  if (socket_->peerEnded()) socket_->Schedule();
}

// Only a program of the host can be asked for answers without end: those that answer at once are
// the transport's own, and the connection is no longer read while their answers wait.
void Connection::PassToProgram(RpcCallContext* ctx) {
  if (ctx->program->answersAtOnce()) {
    ctx->program->DispatchNewCall(ctx);
  } else {
    window_.Admit(ctx);
  }
}

void Connection::KeepPlaceFor(RpcCallContext* ctx) {
  ctx->keepsPlace = true;
  socket_->Hold();
}

void Connection::KeepPlaceFor(RpcWorkArea* wa) {
  wa->keepsPlace_ = true;
  socket_->Hold();
}

void Connection::LetPlaceGo() { socket_->Unhold(); }

void Connection::Heard() { socket_->Heard(); }

void Connection::ProvenByAnswer() { socket_->Proven(); }

void Connection::Proven() {
  const bool wasProven = socket_->proven();
  socket_->Proven();
  if (!wasProven) window_.ShareChanged();
}

bool Connection::HasWorkUnderWay() const {
  if (socket_ == nullptr || link_.full) return false;
  return link_.requests > 0 || xmitQ_ != nullptr || !pinned_.listIsEmpty() ||
         (IsIdle() && channel_.HasFramesQueued());
}

void Connection::Write2Protobuf(RpcConnectionInfo* row) const {
  row->set_ip(static_cast<int32_t>(ip_));
  row->set_sock(HasSocket() ? socket_->fd() : -1);
  row->set_state(static_cast<int32_t>(connectState_));
  row->set_wkconnection(wellKnownConnection_);
  row->set_writenotifyenabled(HasSocket() && socket_->writeNotifyEnabled());
  row->set_readnotifydisabled(HasSocket() && socket_->readNotifyDisabled());
}

}  // namespace vesk::fs
