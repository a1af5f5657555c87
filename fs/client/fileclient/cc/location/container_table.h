#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/location/cluster_binder.h"
#include "fs/client/fileclient/cc/location/server_table.h"
#include "fs/common/base/fill_waiters.h"
#include "fs/common/base/intrusive_list.h"
#include "fs/common/base/keyed_hash.h"

namespace vesk::fs {

namespace vize {
class ContainerInfo;
class ContainerRootLookupResponse;
}  // namespace vize

// Whether the server can be reached: the VIZE may list one without addresses.
bool HasAddress(const Server& server);
// Whether the record names an active server that can be reached, among the first
// Topology::kMaxSortedServers, since the ordering drops the rest unseen.
bool HasAddressedServer(const vize::ContainerInfo& cinfo);

// The container half of CidCache, whose header describes the operations of the same names: a fixed
// number of locations, of which the least recently used makes room for a new one.
//
// Thread-safe. `cidMtx_` guards everything here, and comes before the transport's binding table
// lock. The thread that misses fetches the record without it, while others that want the same
// container wait for that entry.
class ContainerTable {
 public:
  static constexpr int NumCacheEntries = 2048;
  static constexpr int MaxReplicas = 7;

  // Gets a record for which HasAddressedServer() holds, or returns false.
  using Fetcher = std::function<bool(uint32_t cid, bool isUpdate, vize::ContainerInfo* cinfo)>;

  struct Location {
    std::vector<FServer> servers;  // Nearest first.
    FServer master;
  };

  // `binder` must outlive the table.
  ContainerTable(const ClusterBinder& binder, Fetcher fetch);

  // These two fetch a location that is missing or has expired.
  RpcBinding* GetBinding(uint32_t cid, bool isUpdate, int* serverId);
  std::optional<Location> GetLocation(uint32_t cid);

  // HasAddressedServer(cinfo) must hold. A failure to allocate leaves the container uncached.
  RpcBinding* Store(uint32_t cid, const vize::ContainerInfo& cinfo, bool isUpdate,
                    const char* srcClusterName);

  int NumFileServers(uint32_t cid);
  bool IsSnapOrMirror(uint32_t cid);
  // The cluster that the data of a cached mirror container comes from.
  std::optional<std::string> SourceCluster(uint32_t cid);
  void setNoDelete(uint32_t cid, bool flag);

  void RemoveServer(uint32_t cid, bool isUpdate, int serverId);
  // False if the entry stays because it is pinned.
  bool Remove(uint32_t cid);

  // The client's own place in the cluster, from which distances are measured.
  bool myTopologyNeedsRefresh();
  void setMyTopology(const std::string& topology);
  void SortMirrorContainers(vize::ContainerRootLookupResponse* reply);

  // Two chains for each entry. Hashed under a secret, ids fill the chains as at random, so a hit in
  // a full table compares one and a quarter entries on average: with as many chains as entries it
  // would be one and a half, and each entry passed over is a cache line read for nothing.
  static constexpr int CidTabSz = 2 * NumCacheEntries;
  // The chain that holds `cid`. Servers and callers choose the ids, so the chain depends on the
  // process's secret.
  static uint32_t CidBucket(uint32_t cid) { return KeyedBucket(cid, CidTabSz); }

 private:
  struct ByCid;
  struct ByUse;

  // What is known of a container. It starts afresh when its entry is recycled.
  struct Record {
    uint32_t cid = 0;
    uint32_t addedTime = 0;
    bool valid = false;
    bool noDelete = false;
    bool isSnapOrMirror = false;
    int numServers = 0;
    int master = ServerTable::kNoServer;
    std::array<int, MaxReplicas> server = {};
    std::optional<std::string> srcCluster = {};
  };

  //   state          valid   in cidTab_   in lru_
  //   free           no      no           at the front
  //   being filled   no      yes          no, so it cannot be recycled
  //   filled         yes     yes          yes
  struct CidCacheEntry : ListEntry<ByCid>, ListEntry<ByUse>, Record {
    FillWaiters waiters;
  };

  using Chain = IntrusiveList<CidCacheEntry, ByCid>;
  using Lru = IntrusiveList<CidCacheEntry, ByUse>;
  using Lock = std::unique_lock<std::mutex>;

  // A container id with its chain, which is worked out before the lock is taken: the hash and the
  // chain's head are memory to read, and taking the lock holds back the reads that follow it.
  struct Key {
    uint32_t cid;
    uint32_t chain;
  };
  Key KeyOf(uint32_t cid) const {
    const Key key{.cid = cid, .chain = CidBucket(cid)};
    __builtin_prefetch(&cidTab_[key.chain]);
    return key;
  }

  // All of these need `cidMtx_`; those that take the lock may release it for a while.

  CidCacheEntry* Find(const Key& key) const;
  // Like Find(), but discards an entry that has expired.
  CidCacheEntry* Lookup(const Key& key);
  // A valid entry, or else one that the caller must fill or free. Marking an entry as being filled
  // is its last step, so that nothing can fail before the caller has its Unfilled() guard.
  CidCacheEntry* AllocateEntry(const Key& key, Lock& lock);
  // A valid entry, or null.
  CidCacheEntry* AllocateAndFillEntry(const Key& key, bool isUpdate, Lock& lock);
  bool Fill(CidCacheEntry* entry, bool isUpdate, Lock& lock);
  // Frees `entry` and wakes its waiters, so that they ask for themselves, when the filler leaves
  // before it calls Finish(): by an error, an exception or a cancellation.
  auto Unfilled(CidCacheEntry* entry, Lock& lock) {
    return FillGuard([this, entry] { RemoveAndDelete(entry); }, &lock);
  }
  void Recycle(CidCacheEntry* entry, const Key& key);
  void PopulateEntry(CidCacheEntry* entry, vize::ContainerInfo cinfo);
  void PlaceServers(CidCacheEntry* entry, const vize::ContainerInfo& cinfo);
  void RemoveAndDelete(CidCacheEntry* entry);
  void WakeupWaitersForEntry(CidCacheEntry* entry);

  static bool IsStale(const Record& record);
  static void BeginRefill(CidCacheEntry* entry);

  const ClusterBinder& binder_;
  const Fetcher fetch_;

  std::mutex cidMtx_;
  std::array<CidCacheEntry, NumCacheEntries> entries_;
  std::array<Chain, CidTabSz> cidTab_;
  Lru lru_;                            // The first is recycled next.
  std::condition_variable fillEnded_;  // For threads that found every entry being filled.
  ServerTable servers_;
  std::optional<std::string> myTopology_;
  uint32_t myTopologyLastRefreshed_ = 0;
};

}  // namespace vesk::fs
