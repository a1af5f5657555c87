#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fs/rpc/binding.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/connection.h"
#include "fs/rpc/event_loop.h"
#include "fs/rpc/session_keys.h"

namespace vesk::fs {

struct AuthenticationWA;

// Who a binding's peer is. The binding table holds the master copy, which any thread may change;
// the channel works from a copy of its own.
struct PeerListing {
  uint64_t id = 0;  // Tells bindings apart in administration listings.
  std::vector<uint32_t> ips;
  uint16_t listenPort = 0;
  bool wellKnown = false;  // The addresses are in the table.
  bool anon = false;
  bool isONC = false;
  bool secure = false;
  std::shared_ptr<const TicketAndKey> ticketAndKeyToUse;
};

// A number that no binding of this process has had, and that a restarted process is unlikely to
// repeat. RPC thread only.
uint32_t NewBindingEpoch();

// The RPC thread's side of a binding: its connections, its session, and every operation under way.
// Nothing here is touched by another thread, except SessionKeys::CopyCurrent.
//
// An operation is in `calls_` from its start until CallAllCBs, the only way out, which unlinks it
// from wherever else it is. Nothing reads or writes a socket from within these methods.
class Channel final : public DeferredTask {
 public:
  explicit Channel(RpcBinding& binding) : binding_(binding) {}

  RpcBinding& binding() const { return binding_; }
  ConnectState state() const { return binding_.connectState_; }
  const PeerListing& listing() const { return listing_; }
  bool secure() const { return listing_.secure; }
  // Changes whenever the binding connects afresh, so that replies to earlier calls can be told.
  uint32_t epoch() const { return epoch_; }
  const std::vector<std::unique_ptr<Connection>>& connections() const { return peer_; }

  // ---- Connections (channel.cc).

  // Follows a change of the listing, closing the connections that no longer fit it.
  void Configure(PeerListing listing);
  // From now on calls go to the programs of this process.
  void MakeLocal();
  // Makes an unusable channel as good as new.
  void Reset();
  // Has no socket, no operation under way and no request with a program, so that nobody inside the
  // process can still act on it.
  bool HoldsNothing() const;
  // Has requests that programs have not yet answered.
  bool HasRequestsOut() const { return requestsOut_ > 0; }

  bool HasAddress(uint32_t ip) const;
  // Takes a socket that the peer opened from one of its addresses. Null when there is no room.
  Connection* Attach(Socket* socket);
  // Null once it has closed.
  Connection* FindConnection(uint32_t epoch, uint32_t connId) const;
  // The one that a frame came on.
  Connection* ConnectionOf(const RpcCallContext& ctx) const {
    return FindConnection(ctx.bindingEpoch, ctx.myConnId);
  }
  void CloseAllConnections(int err);
  // Fails the replies that wait for a connection to take them, whose requests came on connection
  // `connId` of `epoch`.
  void DropRepliesOf(uint32_t epoch, uint32_t connId, int err);
  // For Connection. A connection has closed, so the replies to its requests are those of a
  // connection that has gone, which may still leave on another connection of the peer (which
  // counts one as its own once it writes it): those that wait are dropped while their share takes
  // no such replies (ReplyShare::TakesStrays).
  void RepliesStrayed(int err);

  // For Connection.
  uint32_t NewConnId() { return ++nextConnId_; }
  void ConnectionOpened(Connection& conn);
  void ConnectionClosed(const Connection& conn, uint32_t connId, bool wasConnected, int err);

  // ---- Operations (channel_calls.cc). Each of the first four ends in CallAllCBs.

  void NewCall(RpcWorkArea* wa);
  void NewReply(RpcWorkArea* wa);
  void OncReply(RpcWorkArea* wa);
  void GetDataStart(RpcWorkArea* wa);
  void RejectCall(RpcCallContext::Ptr ctx, uint16_t reason);
  // Ends a request without an answer. ESTALE when its connections are gone.
  int ReleaseRequest(RpcCallContext::Ptr ctx);
  // The host has taken a request of one of its programs, and holds it now at its own cost.
  void RequestTaken(RpcCallContext& ctx);

  // Delivers a request to its program, or a reply to its call.
  void FrameArrived(Connection& conn, RpcCallContext::Ptr ctx);
  // For FrameReader. The reply in `ctx`, of which only the header could be read, came on `conn`:
  // its call ends with `err`, as one that has its answer.
  void ReplyUnread(Connection& conn, RpcCallContext::Ptr ctx, int err);
  // For FrameReader. A frame that came on a connection of the channel was lost before its header
  // was read: each call of ours that awaits its reply in this epoch ends with `err`, as one that
  // has its answer, since any of them may have been the one, whichever connection carried it.
  void RepliesLost(int err);

  // Ends an operation, whatever it is doing. A half-written frame costs its connection.
  void CallAllCBs(RpcWorkArea* wa, int err);
  // Ends the operation of a caller that has gone, at once. A frame that is half written goes on
  // from a copy of its rest, since its connection would not survive its end, nor the other calls
  // that wait there. False, with nothing done, when there is no memory for the copy.
  [[nodiscard]] bool EndForGoneCaller(RpcWorkArea* wa, int err);
  void TimeoutCall(RpcWorkArea* wa);

  // For Connection. Formats a request for `conn`; false when that has ended the call.
  [[nodiscard]] bool InitiateCall(RpcWorkArea* wa, Connection& conn);
  // For Connection. Whether a call of ours that was sent on `conn` waits for its reply; and fails
  // those with `err`.
  bool AwaitsReplyOn(const Connection& conn) const;
  void FailCallsAwaitingReply(const Connection& conn, int err);
  // For Connection. Finds another way for a frame whose connection closed under it.
  void TakeBack(RpcWorkArea* wa, int err);
  // For Connection. Frames wait for one of its connections.
  bool HasFramesQueued() const { return !xmitQueue_.listIsEmpty(); }
  // For Connection. The next of them is a reply.
  bool HasReplyQueuedFirst() const {
    const RpcWorkArea* first = xmitQueue_.GetFirst();
    return first != nullptr && first->isReply_;
  }

  // ---- Security (channel_auth.cc).

  SessionKeys& keys() { return keys_; }
  // Our user key, while a handshake of ours waits for its answer.
  std::optional<KeyBytes> KeyOfHandshakeReply() const;
  // The peer on `conn` has shown that it holds the session key.
  void MarkAuthenticated(Connection& conn);
  // Takes the ticket of a peer's handshake; false, changing nothing, when the session belongs to
  // another user.
  [[nodiscard]] bool AcceptTicket(const Ticket& ticket, bool mayImpersonate);
  void CloseIfBlacklisted();
  // For Connection, as it closes.
  void ForgetHandshakeOn(const Connection& conn);
  // For Connection, as it learns the id that the peer gives it. A peer never gives two of its
  // connections one id in a session, so false, for an id that it has already given, means that
  // somebody replays what they recorded of another connection, even of one that has closed.
  [[nodiscard]] bool ClaimPeerConnId(uint32_t connId);
  // A session may outlast any number of the peer's connections, ours to it too, so its record of
  // their ids keeps this many, 16 KiB, and refuses all those below the ones that it keeps.
  static constexpr size_t kMaxPeerConnIdsPerSession = 4096;

 private:
  using Calls = IntrusiveList<RpcWorkArea, InChannel>;

  // The epoch of a binding that has been closed. A new one has 0.
  static constexpr uint32_t kClosedEpoch = 1;

  void SetState(ConnectState state) { binding_.connectState_ = state; }
  Connection* FindConnection(ConnectState state) const;
  // True when it dropped any.
  bool DropUnlistedAddresses();
  void AddListedAddresses();
  void PublishLowestIp();
  bool ExpectsConnection() const;
  int ConnectToPeer();
  void SetConnected(Connection& conn);
  void SessionLost(int err);
  void SettleUnconnectedState(int err);
  void CloseBinding(int err);

  // One of ours that has not had its reply.
  static bool IsRequest(const RpcWorkArea& wa);
  bool AwaitsReplyOn(const Connection& conn, const RpcWorkArea& wa) const;
  void Track(RpcWorkArea* wa, RpcWorkArea::State state);
  void SaveCallWA(RpcWorkArea* wa);
  RpcWorkArea* FindCallWA(uint32_t callId) const;
  void ReleaseContext(RpcWorkArea* wa, int err);
  // The request has ended: its reply has been written or has failed, it has been refused, or it
  // went without a reply. It keeps its connection from giving way no longer.
  void Answered(RpcCallContext& ctx);
  // The same for a call of ours that has ended or left the connection that it was sent on.
  void LeaveConnection(RpcWorkArea* wa);
  bool NeverTimesOut(const RpcWorkArea& wa) const;
  template <typename Predicate>
  void FailCalls(int err, Predicate matches);

  // Writes what is waiting, as far as the connections take it.
  void RunDeferred() override;
  Connection* ChooseConnection(const RpcWorkArea& wa);
  bool HasFramesForAll() const;
  RpcHeader& StartHeader(const RpcWorkArea& wa) const;
  int FormatFrame(RpcWorkArea* wa, const RpcHeader& hdr, const std::optional<KeyBytes>& key,
                  bool withTicket);
  int FormatReply(RpcWorkArea* wa);
  void QueueReply(RpcWorkArea* wa);
  void AcceptRequest(Connection& conn, RpcCallContext::Ptr ctx);
  void ReplyArrived(Connection& conn, RpcCallContext::Ptr ctx);
  // The call that the reply in `ctx` answers, taken out of those that await a reply; null when
  // there is none, and when the reply has ended the call or the connection.
  RpcWorkArea* TakeCallOf(Connection& conn, const RpcCallContext& ctx);
  // Ends a call that has its answer in `wa->err`; one that is still being written, once it has
  // been.
  void EndAnswered(RpcWorkArea* wa);
  bool IsReplyTo(const RpcWorkArea& wa, const RpcHeader& hdr) const;

  std::optional<KeyBytes> GetUserKey() const;
  void StartAuthentication(Connection& conn);
  void RestartHandshake();
  static void ConnectionAuthenticated(void* awa, int err);
  void HandshakeEnded(Connection& conn, int err);
  // Adds the next session key to a reply when it is time to. ETIME: the peer's ticket has expired.
  int OfferRenewal(RpcHeader* hdr);
  void DeInit();

  RpcBinding& binding_;
  PeerListing listing_;
  uint32_t epoch_ = 0;

  std::vector<std::unique_ptr<Connection>> peer_;
  size_t ipsConnected_ = 0;
  size_t nextXmitPeer_ = 0;
  uint32_t nextConnId_ = 0;

  Calls calls_;
  XmitQueue xmitQueue_;  // Frames that wait for a connection to open, or to be free.
  uint32_t nextCallId_ = 0;
  uint32_t requestsOut_ = 0;  // Delivered to their programs, and not yet ended.

  SessionKeys keys_;
  AuthenticationWA* handshake_ = nullptr;
  std::unique_ptr<Ticket> ticketObtained_;  // The peer's, from its handshake.
  bool peerMayImpersonate_ = false;         // Granted by that handshake.
  std::vector<uint32_t> peerConnIds_;       // Those that the peer gave in this session.
  uint64_t peerConnIdsForgottenBelow_ = 0;  // Those that it gave before them.
};

template <typename Predicate>
void Channel::FailCalls(int err, Predicate matches) {
  // Ending one call can end others, so they are picked out first.
  Calls doomed;
  for (RpcWorkArea* wa : calls_) {
    if (matches(*wa)) doomed.MoveToLast(wa);
  }
  while (RpcWorkArea* wa = doomed.GetFirst()) CallAllCBs(wa, err);
}

}  // namespace vesk::fs
