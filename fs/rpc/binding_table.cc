#include "fs/rpc/binding_table.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "fs/common/base/clock.h"
#include "fs/common/security/security.h"
#include "fs/rpc/addresses.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/socket.h"

namespace vesk::fs {
namespace {

bool Contains(std::span<const uint32_t> ips, uint32_t ip) {
  return std::find(ips.begin(), ips.end(), ip) != ips.end();
}

std::span<const uint32_t> FirstFive(std::span<const uint32_t> ips) {
  return ips.first(std::min(ips.size(), RpcBinding::MaxIps));
}

}  // namespace

struct BindingTable::Record : RpcBinding, ListEntry<Unusable>, ListEntry<Reusable> {
  Address AddressOf(uint32_t ip) const { return {ip, port(), listing.listenPort}; }

  PeerListing listing;
  bool hasClusterName = false;
  ServerKeyType keyType = VizeKey;
  std::atomic<bool> changed = false;  // Since the channel last copied the listing.
  std::atomic<bool> refreshPosted = false;
  GlobalDispatchWA refreshWA;
  uint64_t unusableSince = 0;  // RPC thread only.
};

BindingTable& BindingTable::Get() {
  static auto& table = *new BindingTable;
  return table;
}

// ---- Bindings that our own side asks for.

RpcBinding* BindingTable::GetBindingTo(std::span<const uint32_t> ips, uint16_t port,
                                       uint16_t listenPort, bool isAnon, const char* clusterName,
                                       ServerKeyType keyType) {
  std::lock_guard lock(wkBindingMtx);
  Record* record = LookupWKBinding(ips, port, listenPort);
  if (record == nullptr) return Create(ips, port, listenPort, isAnon, clusterName, keyType);

  PeerListing& listing = record->listing;
  if (listing.anon == isAnon && listing.ips.size() == ips.size() && record->keyType == keyType &&
      (record->hasClusterName || clusterName == nullptr)) {
    return record;
  }
  // All that may fail comes before the first change, so that a failed allocation leaves the
  // binding as it was: one half promoted, or named without its ticket, would stay so for ever.
  std::optional<Settled> settled;
  if (!listing.ticketAndKeyToUse) settled = SecurityFor(clusterName, keyType);
  NewAddresses added = AddressesToAdd(ips, port, listenPort, record);
  const LocalAddresses& local = LocalAddresses::Get();

  const bool wasSecure = listing.secure;
  const bool promoted = listing.anon && !isAnon;
  if (promoted) {
    // So far the addresses were the word of whoever connected to us.
    listing.anon = false;
    KeepOnlyAddresses(record, ips);
  }
  if (listing.ips.size() < ips.size()) AddAddresses(record, ips, added);
  if (promoted) PublishFirstAddress(record, local);
  Settle(record, std::move(settled), clusterName, keyType);
  record->changed = true;
  if (promoted || listing.secure != wasSecure) PostRefresh(record);
  return record;
}

RpcBinding* BindingTable::GetLocalBindingTo() {
  std::lock_guard lock(wkBindingMtx);
  Record* record = Take(Spare(), 0, 0, /*isAnon=*/false);
  record->peerLocal_ = record->doNotTimeout_ = record->allowImpersonation_ = true;
  record->connectState_ = ConnectState::Program;
  return record;
}

BindingTable::Record* BindingTable::Spare() {
  if (availList_.empty()) {
    auto fresh = std::make_unique<Record>();
    // Room for every record on the free list, so that putting one back never fails.
    if (availList_.capacity() <= records_.size()) availList_.reserve(2 * records_.size() + 1);
    records_.push_back(fresh.get());
    availList_.push_back(fresh.release());
  }
  Record* record = availList_.back();
  record->listing.ips.reserve(RpcBinding::MaxIps);
  return record;
}

BindingTable::Record* BindingTable::Take(Record* spare, uint16_t port, uint16_t listenPort,
                                         bool isAnon) {
  availList_.pop_back();
  Record* record = spare;
  // Keeps the room that Spare() made for the addresses.
  std::vector<uint32_t> ips = std::move(record->listing.ips);
  ips.clear();
  record->listing = {};
  record->listing.ips = std::move(ips);
  record->listing.id = ++lastId_;
  record->listing.listenPort = listenPort;
  record->listing.anon = isAnon;
  record->hasClusterName = false;
  record->keyType = VizeKey;
  record->port_ = port;
  record->serverIdx = 0;
  record->lowestPeerIp_ = record->lowestIp_ = 0;
  record->peerLocal_ = record->secure_ = false;
  record->doNotTimeout_ = record->failAllOnTimeout_ = record->allowImpersonation_ = false;
  record->changed = true;
  record->connectState_ = ConnectState::Disconnect;
  return record;
}

BindingTable::Record* BindingTable::Create(std::span<const uint32_t> ips, uint16_t port,
                                           uint16_t listenPort, bool isAnon,
                                           const char* clusterName, ServerKeyType keyType) {
  // Until Take() the record is still on the free list, so a failure before it loses nothing.
  Record* spare = Spare();
  Settled settled = SecurityFor(clusterName, keyType);
  NewAddresses added = AddressesToAdd(ips, port, listenPort, spare);
  const LocalAddresses& local = LocalAddresses::Get();

  Record* record = Take(spare, port, listenPort, isAnon);
  record->listing.wellKnown = true;
  AddAddresses(record, ips, added);
  PublishFirstAddress(record, local);
  Settle(record, std::move(settled), clusterName, keyType);
  return record;
}

BindingTable::Record* BindingTable::LookupWKBinding(std::span<const uint32_t> ips, uint16_t port,
                                                    uint16_t listenPort) const {
  for (const uint32_t ip : ips) {
    const auto found = wellKnownConnections_.find({ip, port, listenPort});
    if (found != wellKnownConnections_.end()) return found->second;
  }
  return nullptr;
}

BindingTable::NewAddresses BindingTable::AddressesToAdd(std::span<const uint32_t> ips,
                                                        uint16_t port, uint16_t listenPort,
                                                        Record* record) const {
  NewAddresses added;
  for (const uint32_t ip : FirstFive(ips)) {
    const Address address{ip, port, listenPort};
    if (!wellKnownConnections_.contains(address)) added.emplace(address, record);
  }
  return added;
}

void BindingTable::AddAddresses(Record* record, std::span<const uint32_t> ips,
                                NewAddresses& added) {
  for (const uint32_t ip : FirstFive(ips)) {
    if (record->listing.ips.size() == RpcBinding::MaxIps) return;
    // Moving a node in allocates nothing, and the listing has its room already.
    auto node = added.extract(record->AddressOf(ip));
    if (node.empty()) continue;
    wellKnownConnections_.insert(std::move(node));
    record->listing.ips.push_back(ip);
  }
}

void BindingTable::KeepOnlyAddresses(Record* record, std::span<const uint32_t> ips) {
  std::erase_if(record->listing.ips, [&](uint32_t ip) {
    if (Contains(ips, ip)) return false;
    wellKnownConnections_.erase(record->AddressOf(ip));
    return true;
  });
}

void BindingTable::PublishFirstAddress(Record* record, const LocalAddresses& local) {
  if (record->listing.ips.empty()) return;
  const uint32_t first = record->listing.ips.front();
  record->peerLocal_ = local.IsLocalIP(first);
  record->lowestPeerIp_ = first;
  record->lowestIp_ = 0;
}

BindingTable::Settled BindingTable::SecurityFor(const char* clusterName, ServerKeyType keyType) {
  if (clusterName == nullptr) return {.ticket = nullptr, .secure = partOfSecureCluster};
  Security* security = Security::GetSecurityInstance();
  auto ticket = std::make_shared<TicketAndKey>();
  const int err = security->GetTicketAndKeyForCluster(keyType, clusterName, ticket.get());
  // Settled without it, the binding would never ask again.
  if (err == ENOMEM) throw std::bad_alloc();
  return {.ticket = err == 0 ? std::move(ticket) : nullptr,
          .secure = isSecurityEnabled || security->IsSecurityEnabled(clusterName)};
}

void BindingTable::Settle(Record* record, std::optional<Settled> settled, const char* clusterName,
                          ServerKeyType keyType) {
  if (settled) {
    record->listing.ticketAndKeyToUse = std::move(settled->ticket);
    record->listing.secure = settled->secure;
    record->secure_ = settled->secure;
  }
  record->hasClusterName = clusterName != nullptr;
  record->keyType = keyType;
}

// For changes that close connections, which should not have to wait for the next call.
void BindingTable::PostRefresh(Record* record) {
  if (record->refreshPosted.exchange(true)) return;
  const auto refresh = [](void* arg, int /*err*/) {
    auto* posted = static_cast<Record*>(arg);
    posted->refreshPosted = false;
    Get().Refresh(posted);
  };
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, refresh, record, 0, 0, &record->refreshWA);
}

void BindingTable::Refresh(RpcBinding* binding) {
  auto* record = static_cast<Record*>(binding);
  if (!record->changed) return;
  std::unique_lock lock(wkBindingMtx);
  // A binding that ran out of memory on the way stays marked, so that its next use tries again:
  // marked as up to date, it would keep what it had for ever.
  PeerListing listing = record->listing;
  record->changed = false;
  lock.unlock();
  try {
    record->channel().Configure(std::move(listing));
  } catch (const std::bad_alloc&) {
    record->changed = true;
    throw;
  }
}

// ---- Bindings for peers that connect to us.

Connection* BindingTable::FindExistingOrCreateAnon(const RpcHeader& hdr, Socket* socket) {
  const uint32_t ip = PeerIp(socket->peer());
  // Loopback peers all share their address, and without a port a peer has no name to be found by.
  if (IsLoopback(ip) || hdr.ipaddr().empty() || hdr.port() == 0 || hdr.port() > UINT16_MAX) {
    return CreateAnon(socket, /*isONC=*/false);
  }
  const std::span<const uint32_t> advertised =
      FirstFive({hdr.ipaddr().data(), static_cast<size_t>(hdr.ipaddr_size())});
  if (!Contains(advertised, ip)) {
    RPC_PRINT_LIMITED("Connection %d came on %x. But, peer %x:%d did not advertise this ip\n",
                      socket->fd(), ip, advertised.front(), hdr.port());
    return nullptr;
  }

  Record* record = BindingForPeer(ip, advertised, hdr.port(), socket->listenPort());
  if (record != nullptr) Refresh(record);
  if (record == nullptr || record->IsLocal() || !record->channel().HasAddress(ip) ||
      record->connectState_ == ConnectState::Unusable) {
    return CreateAnon(socket, /*isONC=*/false);
  }
  return record->channel().Attach(socket);
}

BindingTable::Record* BindingTable::BindingForPeer(uint32_t ip,
                                                   std::span<const uint32_t> advertised,
                                                   uint16_t port, uint16_t listenPort) {
  std::lock_guard lock(wkBindingMtx);
  if (Record* own = LookupWKBinding({&ip, 1}, port, listenPort)) {
    // An anonymous binding lists what an earlier peer claimed. Unless this one claims the same,
    // its replies could leave on a stranger's connection.
    const std::vector<uint32_t>& listed = own->listing.ips;
    const auto isClaimed = [&](uint32_t address) { return Contains(advertised, address); };
    return !own->listing.anon || std::all_of(listed.begin(), listed.end(), isClaimed) ? own
                                                                                      : nullptr;
  }
  if (LookupWKBinding(advertised, port, listenPort) != nullptr) return nullptr;
  return Create(advertised, port, listenPort, /*isAnon=*/true, nullptr, ServerKey);
}

Connection* BindingTable::CreateAnon(Socket* socket, bool isONC) {
  std::unique_lock lock(wkBindingMtx);
  const LocalAddresses& local = LocalAddresses::Get();
  Record* spare = Spare();
  const ConnectState spareState = spare->connectState_;
  Record* record = Take(spare, 0, socket->listenPort(), /*isAnon=*/true);
  record->listing.ips = {PeerIp(socket->peer())};
  record->listing.isONC = isONC;
  record->secure_ = record->listing.secure = !isONC && partOfSecureCluster;
  PublishFirstAddress(record, local);
  lock.unlock();

  try {
    Refresh(record);
    return record->channel().Attach(socket);
  } catch (...) {
    // Nothing else knows of the record yet. Off the free list, it would serve no peer again, and
    // would be listed as live for ever. The list has room for every record.
    record->channel().Reset();
    record->connectState_ = spareState;
    lock.lock();
    availList_.push_back(record);
    throw;
  }
}

// ---- The end of an anonymous binding.

bool BindingTable::SetUnusableIfAnonymous(RpcBinding* binding) {
  auto* record = static_cast<Record*>(binding);
  // One step, or GetBindingTo could hand out a binding that is about to be recycled.
  std::lock_guard lock(wkBindingMtx);
  if (!record->listing.anon) return false;
  if (record->listing.wellKnown) KeepOnlyAddresses(record, {});
  record->changed = false;
  record->unusableSince = Clock::NowSeconds();
  unusables_.insertLast(record);
  ++unusableCount_;
  if (!record->channel().HasRequestsOut()) reusables_.insertLast(record);
  return true;
}

void BindingTable::RequestsAnswered(RpcBinding* binding) {
  auto* record = static_cast<Record*>(binding);
  // Its age is counted from now, since whoever answered may still look at it for a moment.
  if (decltype(unusables_)::IsLinked(record) && !decltype(reusables_)::IsLinked(record)) {
    reusables_.insertLast(record);
  }
}

void BindingTable::RecycleUnusables() {
  const uint64_t now = Clock::NowSeconds();
  while (Record* oldest = unusables_.GetFirst()) {
    if (oldest->unusableSince + kRecycleAfterSeconds >= now) break;
    Recycle(oldest);
  }
  while (unusableCount_ > kMaxUnusables) {
    Record* unheld = reusables_.GetFirst();
    if (unheld == nullptr) return;
    if (unheld->channel().HoldsNothing()) {
      Recycle(unheld);
    } else {
      // Not for a request, so nothing will bring it back before its 900 seconds.
      decltype(reusables_)::Remove(unheld);
    }
  }
}

void BindingTable::Recycle(Record* unusable) {
  decltype(unusables_)::Remove(unusable);
  decltype(reusables_)::Remove(unusable);
  --unusableCount_;
  unusable->channel().Reset();
  std::lock_guard lock(wkBindingMtx);
  availList_.push_back(unusable);
}

size_t BindingTable::RecordCount() {
  std::lock_guard lock(wkBindingMtx);
  return records_.size();
}

std::vector<RpcBinding*> BindingTable::LiveBindings() {
  std::vector<RpcBinding*> live;
  std::unique_lock lock(wkBindingMtx);
  std::copy_if(records_.begin(), records_.end(), std::back_inserter(live),
               [](Record* record) { return record->connectState_ != ConnectState::Unusable; });
  lock.unlock();
  for (RpcBinding* binding : live) Refresh(binding);
  return live;
}

}  // namespace vesk::fs
