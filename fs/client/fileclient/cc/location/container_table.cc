/*
 * Keeps container locations in a fixed set of entries, found through chains and reused from the
 * front of an LRU list, all under `cidMtx_`. A lookup finds or claims an entry and, if it is not
 * valid, fetches the record with the lock released. Meanwhile the entry stays in its chain but off
 * the LRU list, so nobody can reuse it, and others who need that container wait. PopulateEntry()
 * and RemoveAndDelete() both return an entry to the list and wake the waiters.
 */
#include "fs/client/fileclient/cc/location/container_table.h"

#include <algorithm>
#include <span>
#include <utility>

#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/config/topology.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/vize.pb.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/peer.h"

namespace vesk::fs {
namespace {

void TraceAddresses(uint32_t cid, const Server& server) {
  for (const IPAddress& address : server.ips()) {
    TRACE_DEBUG(Cidcache, "PopulateEntry: For CID %llu received host IP %llu.%llu.%llu.%llu", cid,
                VESK_IP_ARGS(address.host()));
  }
}

}  // namespace

bool HasAddress(const Server& server) { return server.ips_size() > 0; }

// Looks at the leading servers only, so a record whose first usable server comes after
// Topology::kMaxSortedServers others counts as having none.
bool HasAddressedServer(const vize::ContainerInfo& cinfo) {
  const auto sorted =
      cinfo.aservers().begin() + std::min(cinfo.aservers_size(), Topology::kMaxSortedServers);
  return std::any_of(cinfo.aservers().begin(), sorted, HasAddress);
}

ContainerTable::ContainerTable(const ClusterBinder& binder, Fetcher fetch)
    : binder_(binder), fetch_(std::move(fetch)) {
  // All entries start on the list, free to be claimed. None are added later, so a full table has
  // to reuse the oldest.
  for (CidCacheEntry& entry : entries_) lru_.insertLast(&entry);
}

RpcBinding* ContainerTable::GetBinding(uint32_t cid, bool isUpdate, int* serverId) {
  const Key key = KeyOf(cid);  // Outside the lock, which waits for the memory it reads.
  Lock lock(cidMtx_);
  // May release the lock while it fetches, but holds it again on return, so the entry can be read
  // until this function ends.
  const CidCacheEntry* entry = AllocateAndFillEntry(key, isUpdate, lock);
  if (entry == nullptr) {
    lock.unlock();
    TRACE_ERROR(Cidcache, "GetBinding failed, could not allocate entry for cid %llu, in cidcache",
                cid);
    return nullptr;
  }
  *serverId = isUpdate ? entry->master : entry->server.front();
  return servers_[*serverId].binding;
}

// Looks the container up as for a read, so a record without a master is accepted and not fetched
// again.
std::optional<ContainerTable::Location> ContainerTable::GetLocation(uint32_t cid) {
  const Key key = KeyOf(cid);
  Lock lock(cidMtx_);
  const CidCacheEntry* entry = AllocateAndFillEntry(key, /*isUpdate=*/false, lock);
  if (entry == nullptr) return std::nullopt;
  Location location{.servers = {}, .master = servers_[entry->master]};
  for (const int index : std::span(entry->server).first(entry->numServers)) {
    location.servers.push_back(servers_[index]);
  }
  return location;
}

// `cinfo` must have a server with an address, since the entry's first server is read at the end.
RpcBinding* ContainerTable::Store(uint32_t cid, const vize::ContainerInfo& cinfo, bool isUpdate,
                                  const char* srcClusterName) {
  const Key key = KeyOf(cid);
  Lock lock(cidMtx_);
  CidCacheEntry* entry = AllocateEntry(key, lock);
  // Whether it was being filled or held an older record, part of which the new one may have
  // replaced by then, an entry that does not get the whole record answers nobody.
  auto unfilled = Unfilled(entry, lock);
  // With null, an entry that is being refreshed keeps the source cluster it had.
  if (srcClusterName != nullptr) {
    TRACE_DEBUG(Cidcache, "Setting srcCluster %s, Cid %llu", srcClusterName, cid);
    entry->srcCluster = srcClusterName;
  }
  PopulateEntry(entry, cinfo);
  unfilled.Finish();
  return servers_[isUpdate ? entry->master : entry->server.front()].binding;
}

int ContainerTable::NumFileServers(uint32_t cid) {
  const Key key = KeyOf(cid);
  const std::lock_guard lock(cidMtx_);
  const CidCacheEntry* entry = Lookup(key);
  return entry != nullptr ? entry->numServers : 0;
}

bool ContainerTable::IsSnapOrMirror(uint32_t cid) {
  const Key key = KeyOf(cid);
  const std::lock_guard lock(cidMtx_);
  const CidCacheEntry* entry = Lookup(key);
  return entry != nullptr && entry->isSnapOrMirror;
}

std::optional<std::string> ContainerTable::SourceCluster(uint32_t cid) {
  const Key key = KeyOf(cid);
  const std::lock_guard lock(cidMtx_);
  const CidCacheEntry* entry = Lookup(key);
  return entry != nullptr ? entry->srcCluster : std::nullopt;
}

// Does not renew the record's age. Once unpinned, a record that is past its time is discarded at
// the next lookup.
void ContainerTable::setNoDelete(uint32_t cid, bool flag) {
  const Key key = KeyOf(cid);
  const std::lock_guard lock(cidMtx_);
  if (CidCacheEntry* entry = Lookup(key)) entry->noDelete = flag;
}

void ContainerTable::RemoveServer(uint32_t cid, bool isUpdate, int serverId) {
  const Key key = KeyOf(cid);
  const std::lock_guard lock(cidMtx_);
  CidCacheEntry* entry = Find(key);
  // An entry being filled belongs to the thread that fills it. Removing it here would put it on
  // the LRU list, open to reuse, while that thread still writes to it.
  if (entry == nullptr || !entry->valid || entry->noDelete) return;

  // Closes the gap and keeps the order: {4, 7, 9} without 7 becomes {4, 9} with `numServers` 2.
  // What lies past `numServers` is left over and must not be read.
  int* const first = entry->server.data();
  entry->numServers =
      static_cast<int>(std::remove(first, first + entry->numServers, serverId) - first);
  // A read that loses the master keeps using the other servers. An update cannot, so the record is
  // dropped and the next lookup fetches a new one.
  if (entry->numServers == 0 || (isUpdate && serverId == entry->master)) RemoveAndDelete(entry);
}

// False only for a pinned container. An unknown one gives true, and so does one being filled,
// which is left to its filler.
bool ContainerTable::Remove(uint32_t cid) {
  const Key key = KeyOf(cid);
  const std::lock_guard lock(cidMtx_);
  CidCacheEntry* entry = Find(key);
  if (entry == nullptr) return true;
  if (entry->noDelete) return false;
  if (entry->valid) RemoveAndDelete(entry);
  return true;
}

bool ContainerTable::myTopologyNeedsRefresh() {
  const std::lock_guard lock(cidMtx_);
  return !myTopology_ || HasExpired(myTopologyLastRefreshed_);
}

void ContainerTable::setMyTopology(const std::string& topology) {
  TRACE_DEBUG(Cidcache, "Setting myTopology to %s ", topology);
  const std::lock_guard lock(cidMtx_);
  myTopology_ = topology;
  myTopologyLastRefreshed_ = CacheTimeNow();
}

void ContainerTable::SortMirrorContainers(vize::ContainerRootLookupResponse* reply) {
  const std::lock_guard lock(cidMtx_);
  Topology::SortMirrorContainers(reply, myTopology_.value_or(""));
}

// Returns entries that are still being filled as well, so callers must look at `valid`. Needs the
// lock.
ContainerTable::CidCacheEntry* ContainerTable::Find(const Key& key) const {
  for (CidCacheEntry* entry : cidTab_[key.chain]) {
    if (entry->cid == key.cid) return entry;
  }
  return nullptr;
}

// Discards an expired record. An entry being refilled is returned with `valid` false and what
// remains of its older record.
ContainerTable::CidCacheEntry* ContainerTable::Lookup(const Key& key) {
  CidCacheEntry* entry = Find(key);
  if (entry == nullptr || !IsStale(*entry)) return entry;
  TRACE_DEBUG(Cidcache, "cidcache entry for cid %llu has expired, discarding", key.cid);
  RemoveAndDelete(entry);
  return nullptr;
}

// Returns either a valid entry or one that is now the caller's to fill, invalid and off the LRU
// list. After each wait the search starts over, because the entry may have been given to another
// container while the lock was released.
ContainerTable::CidCacheEntry* ContainerTable::AllocateEntry(const Key& key, Lock& lock) {
  const uint32_t cid = key.cid;
  for (;;) {
    CidCacheEntry* entry = Find(key);
    if (entry == nullptr && lru_.listIsEmpty()) {
      // An empty list means that every entry is being filled, so the end of any fill will do.
      fillEnded_.wait(lock);
    } else if (entry == nullptr) {
      TRACE_DEBUG(Cidcache, "Created new entry for cid %llu", cid);
      entry = lru_.RemoveFirst();
      Recycle(entry, key);
      return entry;
    } else if (!entry->valid) {
      entry->waiters.Wait(lock);
    } else if (IsStale(*entry)) {
      TRACE_DEBUG(Cidcache, "cidcache entry for cid %llu has expired, refreshing", cid);
      BeginRefill(entry);
      return entry;
    } else {
      TRACE_DEBUG(Cidcache, "Found valid entry for cid %llu, numSer %lld", cid, entry->numServers);
      lru_.MoveToLast(entry);
      return entry;
    }
  }
}

ContainerTable::CidCacheEntry* ContainerTable::AllocateAndFillEntry(const Key& key, bool isUpdate,
                                                                    Lock& lock) {
  TRACE_DEBUG(Cidcache, ">allocate and fill for cid %llu, isUpd %lld", key.cid, isUpdate);
  CidCacheEntry* entry = AllocateEntry(key, lock);

  // A read may have cached the container while it had no master, which would fail every update
  // until the entry expires. Snapshots and mirrors never get one, and callers tell by their entry.
  const bool mayHaveGotMaster =
      entry->master == ServerTable::kNoServer && !entry->noDelete && !entry->isSnapOrMirror;
  // For an entry that was just claimed this changes nothing, as it is already invalid and off the
  // list.
  if (isUpdate && mayHaveGotMaster) BeginRefill(entry);

  return entry->valid || Fill(entry, isUpdate, lock) ? entry : nullptr;
}

// Expects an entry that the caller has claimed. The lock is released during the fetch, which may
// block, and is held again on return whether or not the fetch succeeded.
bool ContainerTable::Fill(CidCacheEntry* entry, bool isUpdate, Lock& lock) {
  const uint32_t cid = entry->cid;
  auto unfilled = Unfilled(entry, lock);
  vize::ContainerInfo cinfo;
  lock.unlock();
  const bool fetched = fetch_(cid, isUpdate, &cinfo);
  lock.lock();
  if (!fetched) return false;
  PopulateEntry(entry, std::move(cinfo));
  unfilled.Finish();
  return true;
}

void ContainerTable::Recycle(CidCacheEntry* entry, const Key& key) {
  // Leaves the old container's chain before the id changes; otherwise the entry would sit in a
  // chain where its new id is not looked for.
  Chain::Remove(entry);
  static_cast<Record&>(*entry) = {.cid = key.cid};
  cidTab_[key.chain].insertFirst(entry);
}

// Takes its own copy of the record because sorting reorders it. The servers are placed before the
// master is looked up, since placing adds them to the table searched for it. Waking comes last,
// when the entry is complete.
void ContainerTable::PopulateEntry(CidCacheEntry* entry, vize::ContainerInfo cinfo) {
  Topology::SortActiveServers(&cinfo, myTopology_.value_or(""));
  PlaceServers(entry, cinfo);
  entry->master = HasAddress(cinfo.mserver()) ? servers_.Find(binder_.GetBindingTo(cinfo.mserver()))
                                              : ServerTable::kNoServer;
  entry->isSnapOrMirror = cinfo.has_snapshotid() || cinfo.has_mirrorcontainer();
  entry->addedTime = CacheTimeNow();
  entry->valid = true;
  lru_.MoveToLast(entry);
  WakeupWaitersForEntry(entry);
}

// Writes at most MaxReplicas slots, for past that many servers the loop goes on only while none is
// placed. The partition keeps the sorted order otherwise: {4, 7, 9} with only 9 on this host
// becomes {9, 4, 7}.
void ContainerTable::PlaceServers(CidCacheEntry* entry, const vize::ContainerInfo& cinfo) {
  int placed = 0;
  int seen = 0;
  for (const Server& server : cinfo.aservers()) {
    // A valid entry always has a server, however far down the first usable one is.
    if (++seen > MaxReplicas && placed > 0) break;
    if (!HasAddress(server)) {
      TRACE_ERROR(Cidcache, "ContainerInfo reported with a server with no ips for cid: %llu",
                  entry->cid);
      continue;
    }
    TraceAddresses(entry->cid, server);
    entry->server[placed++] = servers_.AddServer(binder_.GetBindingTo(server), server);
  }
  entry->numServers = placed;

  // A server on this host beats any other, whatever the topology says.
  std::stable_partition(entry->server.begin(), entry->server.begin() + placed,
                        [this](int index) { return servers_[index].binding->peerLocal(); });
}

// Takes the entry out of its chain, so no lookup finds it, and puts it at the front of the list,
// so it is the next to be reused.
void ContainerTable::RemoveAndDelete(CidCacheEntry* entry) {
  entry->valid = false;
  Chain::Remove(entry);
  Lru::Remove(entry);
  lru_.insertFirst(entry);
  WakeupWaitersForEntry(entry);
}

// Wakes those who wait for this container and also those who found the LRU list empty and need any
// entry.
void ContainerTable::WakeupWaitersForEntry(CidCacheEntry* entry) {
  entry->waiters.WakeAll();
  fillEnded_.notify_all();
}

bool ContainerTable::IsStale(const Record& record) {
  return record.valid && !record.noDelete && HasExpired(record.addedTime);
}

// Leaves the entry in its chain, where others find it invalid and wait instead of fetching the
// same container themselves.
void ContainerTable::BeginRefill(CidCacheEntry* entry) {
  entry->valid = false;
  Lru::Remove(entry);
}

}  // namespace vesk::fs
