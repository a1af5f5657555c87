#include "fs/rpc/channel.h"

#include <algorithm>

#include "fs/common/base/clock.h"
#include "fs/common/base/errors.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/reply_window.h"
#include "fs/rpc/socket.h"

namespace vesk::fs {

uint32_t NewBindingEpoch() {
  static uint32_t RpcBindingEpoch = [] {
    const timeval now = Clock::TimeOfDay();
    return static_cast<uint32_t>(now.tv_sec * 100 + now.tv_usec);
  }();
  constexpr uint32_t kFirstLiveEpoch = 2;
  RpcBindingEpoch = std::max(RpcBindingEpoch + 1, kFirstLiveEpoch);
  return RpcBindingEpoch;
}

void Channel::Configure(PeerListing listing) {
  const bool prefixChanges = listing.secure != listing_.secure;
  listing_ = std::move(listing);
  if (prefixChanges) CloseAllConnections(ECONNABORTED);
  const bool dropped = DropUnlistedAddresses();
  AddListedAddresses();
  PublishLowestIp();
  // A name taken from a dropped address meanwhile must not outlive it.
  if (dropped) binding_.lowestIp_ = 0;
}

bool Channel::DropUnlistedAddresses() {
  const auto listed = [this](const std::unique_ptr<Connection>& conn) {
    return std::find(listing_.ips.begin(), listing_.ips.end(), conn->ip()) != listing_.ips.end();
  };
  // Out of the list before they close, so that nothing names the peer by them meanwhile. The room
  // comes first: moving a connection out must not fail, or it would be gone without being closed.
  std::vector<std::unique_ptr<Connection>> unlisted;
  unlisted.reserve(peer_.size());
  for (auto conn = peer_.begin(); conn != peer_.end();) {
    if (listed(*conn)) {
      ++conn;
    } else {
      unlisted.push_back(std::move(*conn));
      conn = peer_.erase(conn);
    }
  }
  const auto open = [](const std::unique_ptr<Connection>& conn) { return conn->HasSocket(); };
  // Whoever was there may know the session key.
  if (secure() && std::any_of(unlisted.begin(), unlisted.end(), open)) {
    CloseAllConnections(ECONNABORTED);
  }
  for (const auto& conn : unlisted) conn->CloseConnection(ECONNABORTED);
  return !unlisted.empty();
}

void Channel::AddListedAddresses() {
  for (const uint32_t ip : listing_.ips) {
    if (HasAddress(ip)) continue;
    peer_.push_back(std::make_unique<Connection>(*this, ip, listing_.wellKnown));
  }
}

void Channel::PublishLowestIp() {
  uint32_t lowest = ipsConnected_ == 0 && !peer_.empty() ? peer_.front()->ip() : 0;
  // While dropped connections close, they still count but are no longer listed.
  for (size_t i = 0; i < std::min(ipsConnected_, peer_.size()); ++i) {
    const uint32_t ip = peer_[i]->ip();
    if (ip != 0 && (lowest == 0 || ip < lowest)) lowest = ip;
  }
  binding_.lowestPeerIp_ = lowest;
}

void Channel::MakeLocal() {
  CloseAllConnections(ECONNABORTED);
  binding_.DoNotTimeout();
  binding_.AllowImpersonation();
  SetState(ConnectState::Local);
}

void Channel::Reset() {
  listing_ = {};
  peer_.clear();
  epoch_ = nextCallId_ = nextConnId_ = requestsOut_ = 0;
}

bool Channel::HoldsNothing() const {
  const auto open = [](const std::unique_ptr<Connection>& conn) { return conn->HasSocket(); };
  return requestsOut_ == 0 && calls_.listIsEmpty() &&
         std::none_of(peer_.begin(), peer_.end(), open);
}

bool Channel::HasAddress(uint32_t ip) const {
  return std::any_of(peer_.begin(), peer_.end(),
                     [ip](const auto& conn) { return conn->ip() == ip; });
}

Connection* Channel::FindConnection(ConnectState state) const {
  for (const auto& conn : peer_) {
    if (conn->state() == state) return conn.get();
  }
  return nullptr;
}

Connection* Channel::FindConnection(uint32_t epoch, uint32_t connId) const {
  if (epoch != epoch_ || connId == 0) return nullptr;
  for (const auto& conn : peer_) {
    if (conn->myConnId() == connId) return conn.get();
  }
  return nullptr;
}

Connection* Channel::Attach(Socket* socket) {
  const uint32_t ip = PeerIp(socket->peer());
  // Anybody on the peer's host can connect to us. Until there is a session, such a socket must not
  // take the place of the connection that our own calls need.
  const bool keepOurs = secure() && !listing_.anon && ipsConnected_ == 0;
  auto slot = std::find_if(peer_.begin(), peer_.end(), [&](const auto& conn) {
    return conn->ip() == ip && conn->IsFree() && !(keepOurs && conn->wellKnown());
  });
  if (slot == peer_.end()) {
    if (peer_.size() >= RpcBinding::MaxIps + (keepOurs ? listing_.ips.size() : 0)) return nullptr;
    slot = peer_.insert(slot, std::make_unique<Connection>(*this, ip, /*wellKnown=*/false));
  }
  (*slot)->Accept(socket);
  return slot->get();
}

// Whether a call has a connection to wait for. An anonymous binding has only those of its peer.
bool Channel::ExpectsConnection() const {
  return std::any_of(peer_.begin(), peer_.end(), [this](const auto& conn) {
    return conn->state() == ConnectState::Connected ||
           (conn->HasSocket() && (listing_.anon || !conn->incoming()));
  });
}

int Channel::ConnectToPeer() {
  if (listing_.anon) return EADDRNOTAVAIL;
  if (secure() && !listing_.ticketAndKeyToUse) {
    RPC_TRACE(kTraceCalls, "Unable to connect to the peer %s as ticket is not present\n",
              PeerText(binding_.GetPeer()).c_str());
    return kErrNoTicket;
  }
  int lastError = ECONNREFUSED;  // Stands when an administrator has removed every address.
  for (const auto& conn : peer_) {
    if (!conn->wellKnown() || !conn->IsFree()) continue;
    if (const int err = conn->Connect(binding_.port(), listing_.listenPort)) lastError = err;
  }
  if (FindConnection(ConnectState::Connecting) == nullptr) return lastError;
  if (state() == ConnectState::Disconnect) SetState(ConnectState::Connecting);
  return 0;
}

void Channel::ConnectionOpened(Connection& conn) {
  if (state() == ConnectState::Connecting || epoch_ <= kClosedEpoch) epoch_ = NewBindingEpoch();

  // Our own further connections show the session key with their first request. A peer's has yet to.
  if (!secure() || (state() == ConnectState::Connected && !conn.incoming())) {
    SetConnected(conn);
    return;
  }
  conn.SetState(ConnectState::Authenticating);
  if (state() != ConnectState::Connected) SetState(ConnectState::Authenticating);
  if (!conn.incoming() && handshake_ == nullptr) StartAuthentication(conn);
}

void Channel::SetConnected(Connection& conn) {
  conn.SetState(ConnectState::Connected);
  SetState(ConnectState::Connected);
  ++ipsConnected_;
  PublishLowestIp();
  Schedule();
}

void Channel::CloseAllConnections(int err) {
  if (peer_.empty()) return;
  RPC_TRACE(kTraceCalls, "Closing all connections of %s with err %d\n",
            PeerText(binding_.GetPeer()).c_str(), err);
  for (const auto& conn : peer_) conn->CloseConnection(err);
}

void Channel::DropRepliesOf(uint32_t epoch, uint32_t connId, int err) {
  FailCalls(err, [&](const RpcWorkArea& wa) {
    return wa.isReply_ && wa.state_ == RpcWorkArea::WaitingToXmit && wa.context != nullptr &&
           wa.context->bindingEpoch == epoch && wa.context->myConnId == connId;
  });
}

void Channel::RepliesStrayed(int err) {
  if (ReplyShare::TakesAllStrays()) return;
  FailCalls(err, [&](const RpcWorkArea& wa) {
    return wa.isReply_ && wa.state_ == RpcWorkArea::WaitingToXmit && wa.context != nullptr &&
           ConnectionOf(*wa.context) == nullptr && !ReplyShare::TakesStrays(*wa.context);
  });
}

void Channel::ConnectionClosed(const Connection& conn, uint32_t connId, bool wasConnected,
                               int err) {
  if (wasConnected) --ipsConnected_;
  PublishLowestIp();
  RPC_TRACE(kTraceFrames, "Closing conn %x, anon %d ipsConn %zu\n", conn.ip(), listing_.anon,
            ipsConnected_);

  if (ipsConnected_ == 0) {
    if (wasConnected) SessionLost(err);
    SettleUnconnectedState(err);
    return;
  }
  // A reply may still come on another connection, so the calls that were sent on this one are left
  // to their time-out, unless they have none or were never let in.
  FailCalls(err, [&](const RpcWorkArea& wa) {
    return wa.state_ == RpcWorkArea::WaitingForReply && wa.connId == connId &&
           (NeverTimesOut(wa) || err == kErrInvalidTicket);
  });
  Schedule();
}

void Channel::SessionLost(int err) {
  // The next connection brings a new epoch and a new key, so none of these can still succeed.
  FailCalls(err, [this](const RpcWorkArea& wa) {
    return wa.state_ == RpcWorkArea::WaitingForReply || (secure() && wa.isReply_);
  });
  while (Connection* unproved = FindConnection(ConnectState::Authenticating)) {
    unproved->CloseConnection(err);
  }
  DeInit();
}

void Channel::SettleUnconnectedState(int err) {
  if (FindConnection(ConnectState::Authenticating) != nullptr) {
    SetState(ConnectState::Authenticating);
    RestartHandshake();
    if (!ExpectsConnection()) FailCalls(err, IsRequest);
    return;
  }
  DeInit();
  if (FindConnection(ConnectState::Connecting) != nullptr) {
    SetState(ConnectState::Connecting);
  } else {
    CloseBinding(err);
  }
}

void Channel::CloseBinding(int err) {
  if (state() == ConnectState::Unusable) return;
  RPC_TRACE(kTraceCalls, "Closing binding, e:%d\n", epoch_);
  epoch_ = kClosedEpoch;
  // The callers that are woken here may call again at once, and must not find the binding failed.
  const bool retired = BindingTable::Get().SetUnusableIfAnonymous(&binding_);
  SetState(retired ? ConnectState::Unusable : ConnectState::Disconnect);
  FailCalls(err, [](const RpcWorkArea&) { return true; });
}

}  // namespace vesk::fs
