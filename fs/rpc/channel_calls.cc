#include <algorithm>
#include <array>
#include <cinttypes>
#include <memory>
#include <new>
#include <utility>

#include "fs/common/base/errors.h"
#include "fs/rpc/addresses.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/call_timer.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/frame_reader.h"
#include "fs/rpc/local_calls.h"
#include "fs/rpc/program.h"
#include "fs/rpc/slab.h"
#include "fs/rpc/socket.h"
#include "fs/rpc/stats.h"

namespace vesk::fs {
namespace {

using CallsBucket = IntrusiveList<RpcWorkArea, InCallsTab>;

constexpr size_t CallsTabSize = 513;

// The requests of all bindings that have not had their reply.
std::array<CallsBucket, CallsTabSize> callsTab;

CallsBucket& BucketOf(const PeerListing& listing, uint32_t callId) {
  return callsTab[(listing.id + callId) % CallsTabSize];
}

Slab<RpcWorkArea>& RejectionSlab() {
  static auto& slab = *new Slab<RpcWorkArea>("RpcWorkArea");
  return slab;
}

void RejectedCall(void* wa, int /*err*/) { RejectionSlab().Free(static_cast<RpcWorkArea*>(wa)); }

bool IsRejection(const RpcHeader& hdr) {
  return ProgramOf(hdr.program_proc()) == RpcProgram::ReservedProgramId;
}

void TraceArrival(const char* lead, const RpcCallContext& ctx) {
  const RpcHeader& hdr = ctx.hdr;
  const uint16_t programId = ProgramOf(hdr.program_proc());
  RPC_TRACE_TIMED(TraceLevelOfCall(programId, ctx.procedureId),
                  "%s%s %d.%d e:%d seq:%" PRIu64 " len:%zu mtr:%d\n", lead,
                  PeerText(ctx.binding->GetPeer()).c_str(), programId, ctx.procedureId, hdr.epoch(),
                  hdr.sequence(), ctx.decryptedMsg.size(), ctx.dataLen);
}

}  // namespace

// ---- Starting and ending an operation.

bool Channel::NeverTimesOut(const RpcWorkArea& wa) const {
  // The binding's flag may have been set since the operation started.
  return !IntrusiveList<RpcWorkArea, InWheel>::IsLinked(&wa) ||
         (binding_.doNotTimeout_ && !wa.isReply_);
}

bool Channel::IsRequest(const RpcWorkArea& wa) { return CallsBucket::IsLinked(&wa); }

bool Channel::AwaitsReplyOn(const Connection& conn, const RpcWorkArea& wa) const {
  return IsRequest(wa) && wa.state_ != RpcWorkArea::WaitingToXmit && wa.callEpoch == epoch_ &&
         wa.connId == conn.myConnId();
}

bool Channel::AwaitsReplyOn(const Connection& conn) const {
  for (const RpcWorkArea* wa : calls_) {
    if (AwaitsReplyOn(conn, *wa)) return true;
  }
  return false;
}

// One that is still being written fails once it has been (Connection::FrameWritten), since failing
// it now would break the stream on which the peer may still read what it is owed.
void Channel::FailCallsAwaitingReply(const Connection& conn, int err) {
  FailCalls(err, [&](const RpcWorkArea& wa) {
    return wa.state_ == RpcWorkArea::WaitingForReply && AwaitsReplyOn(conn, wa);
  });
}

void Channel::Track(RpcWorkArea* wa, RpcWorkArea::State state) {
  wa->state_ = state;
  calls_.insertLast(wa);
  // Whatever the request asked, its reply ends, or a peer that does not read it would keep the
  // thread that answers, and its place, for ever. A reply echoes the flag and nothing more.
  if (wa->isReply_ || (!wa->doNotTimeout_ && !binding_.doNotTimeout_)) CallTimer::RememberWA(wa);
}

void Channel::CallAllCBs(RpcWorkArea* wa, int err) {
  LeaveConnection(wa);
  Connection* conn = std::exchange(wa->conn, nullptr);
  const bool breaksStream = wa->state_ == RpcWorkArea::Xmitting && conn->AbandonFrame();
  Calls::Remove(wa);
  CallsBucket::Remove(wa);
  XmitQueue::Remove(wa);
  CallTimer::ForgetWA(wa);
  ReleaseContext(wa, err);
  wa->frame.Release();
  wa->state_ = RpcWorkArea::Invalid;

  if (wa->isAuthRequest_) {
    // At once, since the very next frame may be under the key that this reply brings.
    wa->doneCB_(wa->cbarg_, err);
  } else {
    Complete(wa, err);
  }
  if (breaksStream) conn->CloseConnection(err);
  if (!xmitQueue_.listIsEmpty()) Schedule();
}

bool Channel::EndForGoneCaller(RpcWorkArea* wa, int err) {
  if (wa->state_ == RpcWorkArea::Xmitting) {
    std::unique_ptr<RpcWorkArea> rest;
    try {
      rest = std::make_unique<RpcWorkArea>();
      rest->frame.TakeRestOf(wa->frame);
    } catch (const std::bad_alloc&) {
      return false;
    }
    // It ends once written, as a call that has its reply does, or by the call's own time-out.
    rest->Begin(
        &binding_, [](void* written, int) { delete static_cast<RpcWorkArea*>(written); },
        rest.get());
    rest->programId = wa->programId;
    rest->procedureId = wa->procedureId;
    rest->doNotTimeout_ = wa->doNotTimeout_;
    rest->timeoutSeconds_ = wa->timeoutSeconds_;
    rest->callEpoch = wa->callEpoch;
    rest->connId = wa->connId;
    rest->peerIp = wa->peerIp;
    rest->responseReceived_ = true;
    rest->err = err;
    rest->conn = std::exchange(wa->conn, nullptr);
    rest->conn->HandOver(wa, rest.get());
    wa->state_ = RpcWorkArea::WaitingToXmit;
    Track(rest.release(), RpcWorkArea::Xmitting);
  }
  CallAllCBs(wa, err);
  return true;
}

void Channel::ReleaseContext(RpcWorkArea* wa, int err) {
  const bool isRead = wa->state_ == RpcWorkArea::InDataRead;
  if (wa->context == nullptr || (!isRead && !wa->isReply_ && err == 0)) return;
  wa->moreToRead = 0;
  RpcCallContext* ctx = std::exchange(wa->context, nullptr);
  if (isRead && ctx->hdr.request()) {
    ctx->DiscardData();
  } else {
    ReleaseRequest(RpcCallContext::Ptr(ctx));
  }
}

int Channel::ReleaseRequest(RpcCallContext::Ptr ctx) {
  Answered(*ctx);
  if (Connection* conn = ctx->charged || ctx->replyHeld.Counts() ? ConnectionOf(*ctx) : nullptr) {
    conn->RequestEnded(*ctx);
  }
  // A request that outlived the recycling of its binding must not count against the next peer.
  if (std::exchange(ctx->withProgram, false) && ctx->peerId == listing_.id && requestsOut_ > 0 &&
      --requestsOut_ == 0) {
    BindingTable::Get().RequestsAnswered(&binding_);
  }
  return ctx->bindingEpoch == epoch_ ? 0 : ESTALE;
}

void Channel::RequestTaken(RpcCallContext& ctx) {
  if (!std::exchange(ctx.charged, false)) return;
  if (Connection* conn = ConnectionOf(ctx)) conn->Refund(ctx);
  ReadBudget::Get().Release(&ctx);
}

void Channel::Answered(RpcCallContext& ctx) {
  if (!std::exchange(ctx.keepsPlace, false)) return;
  if (Connection* conn = ConnectionOf(ctx)) conn->LetPlaceGo();
}

void Channel::LeaveConnection(RpcWorkArea* wa) {
  if (!std::exchange(wa->keepsPlace_, false)) return;
  // The connection that the call was sent on, wherever the reply came. Null once that one has
  // closed, since the next socket of a connection has a new id, and the epoch stays while any
  // connection is connected.
  if (Connection* conn = FindConnection(wa->callEpoch, wa->connId)) conn->LetPlaceGo();
}

void Channel::TimeoutCall(RpcWorkArea* wa) {
  if (wa->state_ == RpcWorkArea::WaitingForReply && peer_.size() > 1) {
    const uint16_t port = binding_.port();
    std::string all;
    for (const auto& conn : peer_) all += ' ' + PeerText(PackPeer(conn->ip(), port));
    RpcPrint("Timing out request %u.%u sent to %s\nOther ips are:%s\n", wa->programId,
             wa->procedureId, PeerText(PackPeer(wa->peerIp, port)).c_str(), all.c_str());
  }
  CallAllCBs(wa, ETIMEDOUT);
  if (binding_.failAllOnTimeout_) FailCalls(ETIMEDOUT, IsRequest);
}

// ---- Requests that we send.

// The RPC thread would go on without a call that an exception cut short, and its caller would wait
// for ever: one that runs out of memory ends with ENOMEM.
void Channel::NewCall(RpcWorkArea* wa) {
  try {
    BindingTable::Get().Refresh(&binding_);
  } catch (const std::bad_alloc&) {
    Complete(wa, ENOMEM);
    return;
  }
  if (binding_.IsLocal()) {
    // It ends the call itself when it finds no memory before the program has it.
    LocalRequest(&binding_, wa);
    return;
  }
  if (state() == ConnectState::Unusable) {
    Complete(wa, EADDRNOTAVAIL);
    return;
  }
  try {
    SaveCallWA(wa);
    xmitQueue_.insertLast(wa);
    if (ExpectsConnection()) {
      Schedule();
    } else if (const int err = ConnectToPeer()) {
      SettleUnconnectedState(err);
    }
  } catch (const std::bad_alloc&) {
    // One that a failed connection has ended already is out of the list, and still here, since the
    // RPC thread posts every completion.
    if (Calls::IsLinked(wa)) CallAllCBs(wa, ENOMEM);
  }
}

void Channel::SaveCallWA(RpcWorkArea* wa) {
  Track(wa, RpcWorkArea::WaitingToXmit);
  wa->callId = ++nextCallId_;
  BucketOf(listing_, wa->callId).insertFirst(wa);
}

RpcWorkArea* Channel::FindCallWA(uint32_t callId) const {
  for (RpcWorkArea* wa : BucketOf(listing_, callId)) {
    if (wa->callId == callId && wa->callBinding == &binding_) return wa;
  }
  return nullptr;
}

bool Channel::InitiateCall(RpcWorkArea* wa, Connection& conn) {
  const bool withTicket = secure() && (wa->isAuthRequest_ || !conn.sentRequest());
  if (withTicket && !listing_.ticketAndKeyToUse) {
    CallAllCBs(wa, kErrNoTicket);
    conn.CloseConnection(kErrNoTicket);
    return false;
  }
  wa->callEpoch = epoch_;
  wa->seqNo = conn.NextSequence();
  wa->connId = conn.myConnId();
  wa->peerIp = conn.ip();
  RPC_TRACE_TIMED(TraceLevelOfCall(wa->programId, wa->procedureId),
                  ">Rpc %s %d.%d e:%d seq:%" PRIu64 ", in pkt %p\n",
                  PeerText(binding_.GetPeer()).c_str(), wa->programId, wa->procedureId, epoch_,
                  wa->seqNo, static_cast<void*>(wa));

  int err = 0;
  try {
    RpcHeader& hdr = StartHeader(*wa);
    if (withTicket && keys_.current()) ToKeyRecord(*keys_.current(), hdr.mutable_sessionkey());
    const std::optional<KeyBytes> key = withTicket ? GetUserKey() : keys_.current();
    err = secure() && !key ? EINVAL : FormatFrame(wa, hdr, key, withTicket);
  } catch (const std::bad_alloc&) {
    err = ENOMEM;  // Or the call would be in no queue, and wait for ever.
  }
  if (err != 0) {
    CallAllCBs(wa, err);
    return false;
  }
  // From now on the peer of `conn` may be acting on it, so that connection must not give way.
  if (!NeverTimesOut(*wa)) conn.KeepPlaceFor(wa);
  serverStats->rpc.callsMade.Add();
  return true;
}

void Channel::TakeBack(RpcWorkArea* wa, int err) {
  LeaveConnection(wa);
  wa->conn = nullptr;
  wa->state_ = RpcWorkArea::WaitingToXmit;
  if (wa->responseReceived_) {
    CallAllCBs(wa, wa->err);
  } else if (wa->pinned_) {
    CallAllCBs(wa, err);
  } else {
    // The peer cannot have acted on part of a frame, so this is the one safe resend.
    wa->frame.Rewind();
    xmitQueue_.insertFirst(wa);
  }
}

// ---- Writing.

RpcHeader& Channel::StartHeader(const RpcWorkArea& wa) const {
  // One for all frames, since a new one would allocate its address list each time. Its keys are
  // made with it and outlive each Clear(), so that a frame that runs out of memory cannot leave one
  // marked but never made for the next.
  static auto& hdr = *[] {
    auto made = std::make_unique<RpcHeader>();
    made->mutable_sessionkey();
    made->mutable_nextsessionkey();
    return made.release();
  }();
  hdr.Clear();
  hdr.set_version(kRpcVersion);
  hdr.set_epoch(wa.callEpoch);
  hdr.set_program_proc(PackProgramProc(wa.programId, wa.procedureId));
  hdr.set_sequence(wa.seqNo);
  hdr.set_callid(wa.callId);
  hdr.set_request(!wa.isReply_);
  hdr.set_port(listing_.listenPort);
  for (const uint32_t ip : LocalAddresses::Get().advertised()) hdr.add_ipaddr(ip);
  if (wa.doNotTimeout_) hdr.set_donottimeout(true);
  hdr.set_connid(wa.connId);
  return hdr;
}

int Channel::FormatFrame(RpcWorkArea* wa, const RpcHeader& hdr, const std::optional<KeyBytes>& key,
                         bool withTicket) {
  FrameParts parts = {.securePrefix = secure(),
                      .key = key ? &*key : nullptr,
                      .hdr = &hdr,
                      .msg = wa->outMsg,
                      .data = wa->data,
                      .peer = PackPeer(binding_.LowestPeerIp(), binding_.port())};
  if (withTicket) parts.ticket = listing_.ticketAndKeyToUse->encryptedticket();
  const int err = wa->frame.FormatMsg(parts);
  if (err == 0) serverStats->rpc.bytesSent.Add(wa->frame.length());
  return err;
}

void Channel::RunDeferred() {
  for (const auto& conn : peer_) conn->WriteOwnFrames();
  while (RpcWorkArea* wa = xmitQueue_.GetFirst()) {
    Connection* conn = ChooseConnection(*wa);
    if (conn == nullptr) break;
    conn->Send(wa, /*more=*/HasFramesForAll());
  }
  for (const auto& conn : peer_) conn->Flush();
}

// Whether the rotation will come back to the connection that takes the first frame. Small frames
// then leave in one segment, which is most of what a busy binding saves over an idle one.
bool Channel::HasFramesForAll() const {
  const RpcWorkArea* wa = xmitQueue_.GetFirst();
  for (size_t i = 0; i < ipsConnected_ && wa != nullptr; ++i) wa = xmitQueue_.GetNext(wa);
  return wa != nullptr;
}

Connection* Channel::ChooseConnection(const RpcWorkArea& wa) {
  // The peer can open a secure reply only on a connection that it knows to be ours. One that it has
  // merely called on is the last resort, when all that have carried a frame of ours are gone.
  const auto carried = [](const std::unique_ptr<Connection>& conn) {
    return conn->state() == ConnectState::Connected && conn->sentRequest();
  };
  const auto suits = [&](const std::unique_ptr<Connection>& conn) {
    if (conn->state() != ConnectState::Connected || !conn->IsIdle()) return false;
    // A peer that has ended its stream can no longer answer.
    if (!wa.isReply_ && conn->PeerEnded()) return false;
    return !secure() || !wa.isReply_ || conn->sentRequest() ||
           (conn->knowPeerId() && std::none_of(peer_.begin(), peer_.end(), carried));
  };
  for (size_t i = 0; i < peer_.size(); ++i) {
    const size_t index = (nextXmitPeer_ + i) % peer_.size();
    if (!suits(peer_[index])) continue;
    nextXmitPeer_ = index + 1;
    return peer_[index].get();
  }
  return nullptr;
}

// ---- Replies that we send.

void Channel::NewReply(RpcWorkArea* wa) {
  if (wa->context->localWA != nullptr) {
    LocalReply(wa);
    return;
  }
  const int err = wa->context->bindingEpoch == epoch_ ? FormatReply(wa) : ESTALE;
  if (err == 0) {
    QueueReply(wa);
    return;
  }
  CallAllCBs(wa, err == ESTALE ? err : -err);
  if (err == ETIME) CloseAllConnections(ETIME);
}

int Channel::FormatReply(RpcWorkArea* wa) {
  const RpcCallContext& ctx = *wa->context;
  wa->callEpoch = ctx.hdr.epoch();
  wa->callId = ctx.hdr.callid();
  wa->seqNo = ctx.hdr.sequence();
  wa->connId = ctx.hdr.connid();
  wa->doNotTimeout_ = ctx.doNotTimeout;
  // Without a session these make sense only to whoever is at the other end of that one socket.
  wa->pinned_ = ctx.isAuthRequest || !wa->encryptMsg_;
  if (ConnectionOf(ctx) == nullptr && (wa->pinned_ || !ReplyShare::TakesStrays(ctx))) return ESTALE;

  RpcHeader& hdr = StartHeader(*wa);
  std::optional<KeyBytes> key;
  if (secure() && wa->encryptMsg_) {
    key = ctx.isAuthRequest ? ctx.key : keys_.current();
    if (!key) return ESTALE;
    if (const int err = ctx.isAuthRequest ? 0 : OfferRenewal(&hdr)) return err;
  }
  if (const int err = FormatFrame(wa, hdr, key, /*withTicket=*/false)) return err;
  RPC_TRACE(TraceLevelOfCall(wa->programId, wa->procedureId),
            "<Rpc %s %d.%d e:%d seq:%" PRIu64 " len:%zu\n", PeerText(binding_.GetPeer()).c_str(),
            wa->programId, wa->procedureId, wa->callEpoch, wa->seqNo, wa->frame.length());
  return 0;
}

// The context stays until the reply is written, since its pieces may point into the request. So
// does its connection's place, until the reply's time-out at the latest: a peer that loses the
// reply to a request that has been carried out sends it again. A refusal, or a reply of a program
// that may safely be asked again, keeps none. Without security, only a reply of a program that must
// not be asked twice shows a peer: anybody may be refused, or ask the administration program. With
// it, the request showed a peer already, or nothing (a handshake).
void Channel::QueueReply(RpcWorkArea* wa) {
  Track(wa, RpcWorkArea::WaitingToXmit);
  const RpcProgram* program = wa->context->program;
  Connection* origin = ConnectionOf(*wa->context);
  const bool mayRepeat = program == nullptr || program->safeToRepeat();
  if (origin != nullptr && !secure() && !mayRepeat &&
      wa->programId != RpcProgram::ReservedProgramId) {
    origin->ProvenByAnswer();
  }
  wa->context->DiscardData();
  if (origin != nullptr) {
    origin->ChargeReply(wa->context, wa->frame.length(),
                        wa->programId != RpcProgram::ReservedProgramId);
  } else {
    ReplyShare::WeighStray(wa->context, wa->frame.length());
  }
  if (wa->pinned_) {
    origin->Pin(wa);
  } else {
    xmitQueue_.insertLast(wa);
    Schedule();
  }
}

void Channel::OncReply(RpcWorkArea* wa) {
  const RpcCallContext& ctx = *wa->context;
  RPC_TRACE(kTraceSteps, "Sending reply, seq %" PRIu64 ", callid %d\n", ctx.hdr.sequence(),
            ctx.hdr.callid());
  // A raw record makes sense only on the socket that its call came on.
  if (ctx.bindingEpoch != epoch_ || ConnectionOf(ctx) == nullptr) {
    CallAllCBs(wa, -ENOTCONN);
    return;
  }
  wa->frame.SetVerbatim(wa->data);
  QueueReply(wa);
}

void Channel::RejectCall(RpcCallContext::Ptr ctx, uint16_t reason) {
  // The request was not carried out, so a peer that loses the refusal may safely ask again. One
  // that does not read its refusals must not keep its place with them.
  Answered(*ctx);
  RpcWorkArea* wa = RejectionSlab().Alloc();
  wa->Begin(&binding_, RejectedCall, wa);
  wa->isReply_ = true;
  wa->programId = RpcProgram::ReservedProgramId;
  wa->procedureId = reason;
  wa->encryptMsg_ = reason != RpcProgram::kTicketRefused;
  wa->context = ctx.release();
  NewReply(wa);
}

// ---- Frames that arrive.

void Channel::FrameArrived(Connection& conn, RpcCallContext::Ptr ctx) {
  conn.Stamp(ctx.get());
  if (ctx->hdr.request()) {
    AcceptRequest(conn, std::move(ctx));
  } else {
    ReplyArrived(conn, std::move(ctx));
  }
}

void Channel::AcceptRequest(Connection& conn, RpcCallContext::Ptr ctx) {
  // Its answer could never be written.
  if (conn.socket()->draining()) return;
  serverStats->rpc.callsRecd.Add();
  TraceArrival(">NewCall", *ctx);
  // A handshake comes from somebody who has yet to show that the session is theirs.
  if (ctx->knowsSessionKey && ticketObtained_) {
    ctx->creds = ticketObtained_->usercreds();
    ctx->validCreds = true;
  }
  ctx->allowImpersonation = !secure() || binding_.allowImpersonation_ || peerMayImpersonate_;
  RpcProgram* program = ctx->program;
  ctx->withProgram = true;
  ++requestsOut_;
  // In this order the socket need not go to the end of its line before it leaves it. Anybody may
  // ask a program that answers at once, so its requests keep no place; the quota passes over a
  // connection while the transport answers one, for a while.
  if (!program->answersAtOnce()) conn.KeepPlaceFor(ctx.get());
  // Only the holder of the session key can make a request that opens under it and is no replay; a
  // handshake's ticket opens for anybody who replays it.
  if (ctx->knowsSessionKey) {
    conn.Proven();
  } else {
    conn.Heard();
  }
  conn.Charge(ctx.get());
  conn.PassToProgram(ctx.release());
}

bool Channel::IsReplyTo(const RpcWorkArea& wa, const RpcHeader& hdr) const {
  return wa.state_ != RpcWorkArea::WaitingToXmit && wa.callEpoch == hdr.epoch() &&
         wa.seqNo == hdr.sequence() && (!secure() || wa.connId == hdr.connid());
}

RpcWorkArea* Channel::TakeCallOf(Connection& conn, const RpcCallContext& ctx) {
  const RpcHeader& hdr = ctx.hdr;
  // This comes first because a peer that could not read our header cannot echo it.
  if (IsRejection(hdr) && ctx.procedureId == RpcProgram::kTicketRefused) {
    conn.CloseConnection(kErrInvalidTicket);
    return nullptr;
  }
  // A rejection needs no key, and anybody on the peer's host can connect to us.
  if (!ctx.key && conn.incoming() && conn.state() == ConnectState::Authenticating) return nullptr;
  RpcWorkArea* wa = hdr.epoch() == epoch_ ? FindCallWA(hdr.callid()) : nullptr;
  if (wa == nullptr) return nullptr;
  TraceArrival("<Reply ", ctx);
  if (!IsReplyTo(*wa, hdr)) {
    RPC_PRINT_LIMITED("Wrong call, closing connection\n");
    CallAllCBs(wa, EFAULT);
    conn.CloseConnection(EFAULT);
    return nullptr;
  }

  // Before the call ends, so that the connection that the call kept goes back to the right line.
  // Anybody on the path could have sent a rejection in the clear, as they could have reset.
  const bool fromPeer = ctx.key || !secure();
  if (fromPeer) {
    conn.Proven();
  } else {
    conn.Heard();
  }
  CallsBucket::Remove(wa);
  wa->responseReceived_ = true;
  wa->replied_ = fromPeer;
  return wa;
}

void Channel::EndAnswered(RpcWorkArea* wa) {
  if (wa->state_ == RpcWorkArea::WaitingForReply) {
    CallAllCBs(wa, wa->err);
  } else {
    // The caller's pieces are still being written, so it cannot have them back yet.
    wa->conn->FinishAnsweredCall();
  }
}

void Channel::ReplyArrived(Connection& conn, RpcCallContext::Ptr ctx) {
  RpcWorkArea* wa = TakeCallOf(conn, *ctx);
  if (wa == nullptr) return;
  wa->err = IsRejection(ctx->hdr) ? RpcProgram::GetErrorFromReservedProc(ctx->procedureId)
                                  : wa->TakeReply(ctx->decryptedMsg, ctx->dataLen);
  if (wa->err == 0 && ctx->dataLen > 0) {
    ctx->doNotTimeout = wa->doNotTimeout_;
    wa->moreToRead = ctx->dataLen;
    wa->context = ctx.release();
  }
  EndAnswered(wa);
}

void Channel::ReplyUnread(Connection& conn, RpcCallContext::Ptr ctx, int err) {
  conn.Stamp(ctx.get());
  RpcWorkArea* wa = TakeCallOf(conn, *ctx);
  if (wa == nullptr) return;
  wa->err = err;
  EndAnswered(wa);
}

void Channel::RepliesLost(int err) {
  // A reply may come on any connection of the channel, whichever carried its call.
  const auto awaits = [this](const RpcWorkArea& wa) {
    return IsRequest(wa) && wa.state_ != RpcWorkArea::WaitingToXmit && wa.callEpoch == epoch_;
  };
  FailCalls(err, [&](const RpcWorkArea& wa) {
    return wa.state_ == RpcWorkArea::WaitingForReply && awaits(wa);
  });
  // Those that are left are still being written.
  for (RpcWorkArea* wa : calls_) {
    if (!awaits(*wa)) continue;
    CallsBucket::Remove(wa);
    wa->responseReceived_ = true;
    wa->err = err;
  }
  for (const auto& conn : peer_) conn->FinishAnsweredCall();
}

void Channel::GetDataStart(RpcWorkArea* wa) {
  RpcCallContext* ctx = wa->context;
  // A peer's request cannot ask that reading its data wait for ever; our own call can.
  wa->doNotTimeout_ = ctx->doNotTimeout && !ctx->hdr.request();
  Track(wa, RpcWorkArea::InDataRead);
  if (ctx->state == RpcCallContext::WaitingForDataRead) {
    ctx->reader->StartDataRead(wa);
  } else if (ctx->state == RpcCallContext::HaveWholeMsg) {
    const iovec data = PieceOf(std::exchange(ctx->bufferedData, {}));
    CallAllCBs(wa, CopyPieces({&data, 1}, wa->data.pieces) ? 0 : EPROTO);
  } else if (ctx->state == RpcCallContext::LostForMemory) {
    CallAllCBs(wa, ENOMEM);
  } else {
    RPC_TRACE(kTraceSockets, "ctx %p, state CallFailed, sock %d\n", static_cast<void*>(ctx), -1);
    const bool reconnected = epoch_ > kClosedEpoch && epoch_ != ctx->bindingEpoch;
    CallAllCBs(wa, reconnected ? ESTALE : ENOTCONN);
  }
}

}  // namespace vesk::fs
