/*
 * Proves to the peer who we are, and keeps what a session knows of the peer. StartAuthentication
 * sends a challenge on one connection, ConnectionAuthenticated checks the answer and adopts the
 * session key, and HandshakeEnded then lets the waiting connections open or closes them. At most
 * one handshake of ours is current, in `handshake_`. The ticket, keys and connection ids gathered
 * here last until DeInit.
 */
#include <algorithm>
#include <cerrno>
#include <new>

#include "fs/common/security/security.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/secure_server.h"
#include "fs/rpc/slab.h"

namespace vesk::fs {

// One handshake of ours.
struct AuthenticationWA {
  Connection* conn = nullptr;
  // The work area points to both messages, so they live here until it ends.
  AuthenticationReq request;
  AuthenticationResp response;
  RpcWorkArea rpcWA;
  AuthenticationWA* next = nullptr;
};

namespace {

Slab<AuthenticationWA>& HandshakeSlab() {
  static auto& slab = *new Slab<AuthenticationWA>("AuthenticationWA");
  return slab;
}

// Zero promises that the session key converts, which ConnectionAuthenticated relies on. A status
// from the peer is passed on as it is, and a wrong answer to the challenge gives EACCES.
int GetAuthenticationMessageError(const AuthenticationWA& awa) {
  const AuthenticationResp& response = awa.response;
  if (!response.has_status()) return EINVAL;
  if (response.status() != 0) return response.status();
  if (!response.has_challengeresponse() || !ToKeyBytes(response.sessionkey())) return EINVAL;
  return response.challengeresponse() == AnswerChallenge(awa.request.challenge()) ? 0 : EACCES;
}

}  // namespace

std::optional<KeyBytes> Channel::GetUserKey() const {
  if (!listing_.ticketAndKeyToUse) return std::nullopt;
  return ToKeyBytes(listing_.ticketAndKeyToUse->userkey());
}

// The answer to our handshake brings the session key, so it has to be opened with the user key
// from our ticket.
std::optional<KeyBytes> Channel::KeyOfHandshakeReply() const {
  return handshake_ != nullptr ? GetUserKey() : std::nullopt;
}

// One that finds no memory fails as a handshake that the peer refused, or the connections that wait
// for it would wait for ever.
void Channel::StartAuthentication(Connection& conn) {
  AuthenticationWA* made = nullptr;
  try {
    made = HandshakeSlab().Alloc();
    made->request.set_challenge(Security::GenerateRandomNumber());
  } catch (const std::bad_alloc&) {
    if (made != nullptr) HandshakeSlab().Free(made);
    HandshakeEnded(conn, ENOMEM);
    return;
  }
  // Set only now, so that a failure above leaves no handshake behind.
  handshake_ = made;
  handshake_->conn = &conn;

  RpcWorkArea* wa = &handshake_->rpcWA;
  wa->Begin(&binding_, ConnectionAuthenticated, handshake_);
  wa->SetRequest(SecureServer::kProgramId, ChallengeResponseProc, &handshake_->request, {},
                 wa->timeoutSeconds_, &handshake_->response);
  wa->isAuthRequest_ = true;
  // Gives the call its id and files it, so that the reply can find it. Pinned, it fails with its
  // connection instead of moving to another.
  SaveCallWA(wa);
  conn.Pin(wa);
}

void Channel::RestartHandshake() {
  for (const auto& conn : peer_) {
    const bool waits = conn->state() == ConnectState::Authenticating && !conn->incoming();
    if (waits && handshake_ == nullptr) StartAuthentication(*conn);
  }
}

void Channel::ForgetHandshakeOn(const Connection& conn) {
  if (handshake_ == nullptr || handshake_->conn != &conn) return;
  // Cleared before the call ends, so that ConnectionAuthenticated finds the handshake no longer
  // current and merely frees it.
  RpcWorkArea* wa = &std::exchange(handshake_, nullptr)->rpcWA;
  // One that has not been written whole ends with the connection's other frames.
  if (wa->state_ == RpcWorkArea::WaitingForReply) CallAllCBs(wa, ECONNABORTED);
}

void Channel::ConnectionAuthenticated(void* arg, int err) {
  auto* awa = static_cast<AuthenticationWA*>(arg);
  Channel& channel = awa->rpcWA.callBinding->channel();
  // Looked into only while the handshake is current, since a forgotten one may outlast its
  // connection.
  Connection* conn = awa->conn;
  // The peer's own handshake may have got there first.
  const bool matters = channel.handshake_ == awa && conn->state() == ConnectState::Authenticating;
  if (channel.handshake_ == awa) channel.handshake_ = nullptr;
  if (matters && err == 0) err = GetAuthenticationMessageError(*awa);
  // The key must be in place before HandshakeEnded, which opens connections and schedules the
  // frames that need it.
  if (matters && err == 0) channel.keys_.Adopt(*ToKeyBytes(awa->response.sessionkey()));

  awa->rpcWA.DeInit();
  HandshakeSlab().Free(awa);
  if (matters) channel.HandshakeEnded(*conn, err);
}

void Channel::HandshakeEnded(Connection& conn, int err) {
  if (err == 0) {
    MarkAuthenticated(conn);
    return;
  }
  RPC_TRACE(kTraceCalls, "Authentication to %s failed with %d\n",
            PeerText(binding_.GetPeer()).c_str(), err);
  // Searched afresh each time, since closing one connection can change the state of others.
  while (Connection* waiting = FindConnection(ConnectState::Authenticating)) {
    waiting->CloseConnection(err);
  }
}

// Does nothing for a connection that is already connected, since SetConnected would count it
// twice. If ours are A and B and the peer opened C, proof on A opens A and B, while C still waits.
void Channel::MarkAuthenticated(Connection& conn) {
  if (conn.state() != ConnectState::Authenticating) return;
  RPC_TRACE(kTraceCalls, "Authentication complete for %s\n", PeerText(binding_.GetPeer()).c_str());
  for (const auto& other : peer_) {
    // Those that we opened lead to the peer. Those that came to us must each prove the key.
    const bool vouchedFor = other.get() == &conn || !other->incoming();
    if (vouchedFor && other->state() == ConnectState::Authenticating) SetConnected(*other);
  }
}

// The session belongs to the user of the ticket accepted before, or else to our own user if a
// session key exists. With neither, any user is taken. After a ticket of uid 100, one of uid 200
// is refused, but a newer one of uid 100 replaces the old.
bool Channel::AcceptTicket(const Ticket& ticket, bool mayImpersonate) {
  const CredentialsMsg* owner = nullptr;
  if (ticketObtained_) {
    owner = &ticketObtained_->usercreds();
  } else if (keys_.current() && listing_.ticketAndKeyToUse) {
    owner = &listing_.ticketAndKeyToUse->usercreds();
  }
  if (owner != nullptr && owner->uid() != ticket.usercreds().uid()) return false;
  ticketObtained_ = std::make_unique<Ticket>(ticket);
  peerMayImpersonate_ = mayImpersonate;
  return true;
}

// Leaves the header alone when no renewal is due. On ETIME, NewReply fails the reply and closes
// all connections.
int Channel::OfferRenewal(RpcHeader* hdr) {
  if (state() != ConnectState::Connected || !keys_.IsRenewalDue()) return 0;
  if (ticketObtained_ && Security::IsTicketExpired(ticketObtained_.get())) {
    RPC_TRACE(kTraceCalls, "Closing the binding %s as ticket obtained for user %d got expired\n",
              PeerText(binding_.GetPeer()).c_str(), ticketObtained_->usercreds().uid());
    return ETIME;
  }
  ToKeyRecord(keys_.Offer(), hdr->mutable_nextsessionkey());
  hdr->set_keynum(keys_.keyNum());
  return 0;
}

void Channel::CloseIfBlacklisted() {
  if (!ticketObtained_ ||
      !Security::GetSecurityInstance()->IsTicketBlacklisted(ticketObtained_.get())) {
    return;
  }
  RPC_TRACE(kTraceFrames, "Closing connection to %s for uid %u because the ticket is blacklisted\n",
            PeerText(binding_.GetPeer()).c_str(), ticketObtained_->usercreds().uid());
  CloseAllConnections(ECONNABORTED);
}

// Ids 0 to `peerConnIdsForgottenBelow_` - 1 are refused by the bound alone, and the rest by
// search. Once the record is full, with 5 as its lowest, claiming 9000 puts it in the place of 5
// and sets the bound to 6. Claiming an unused 3 instead keeps the record as it is and sets the
// bound to 4, so 3 is accepted just this once.
bool Channel::ClaimPeerConnId(uint32_t connId) {
  if (connId < peerConnIdsForgottenBelow_ ||
      std::find(peerConnIds_.begin(), peerConnIds_.end(), connId) != peerConnIds_.end()) {
    return false;
  }
  if (peerConnIds_.size() < kMaxPeerConnIdsPerSession) {
    peerConnIds_.push_back(connId);
    return true;
  }
  // A peer counts its connections up, so the lowest id that it has given is the last that it would
  // give again: that one, and all below it, are refused from now on without being kept.
  const auto lowest = std::min_element(peerConnIds_.begin(), peerConnIds_.end());
  const uint32_t forgotten = std::min(*lowest, connId);
  if (forgotten == *lowest) *lowest = connId;
  // Widened before adding, or the highest 32-bit id would wrap the bound to 0 and let every
  // forgotten id in again.
  peerConnIdsForgottenBelow_ = uint64_t{forgotten} + 1;
  return true;
}

// Ends what belongs to one session, so the peer may use its connection ids again in the next. A
// handshake under way is not touched.
void Channel::DeInit() {
  keys_.Clear();
  ticketObtained_.reset();
  peerMayImpersonate_ = false;
  peerConnIds_.clear();
  peerConnIdsForgottenBelow_ = 0;
}

}  // namespace vesk::fs
