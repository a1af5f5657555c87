#include "fs/client/fileclient/cc/location/volume_name_table.h"

#include <algorithm>
#include <iterator>

#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/base/assert.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {

VolumeNameTable::VolnameCacheEntry::VolnameCacheEntry(const VolumeKey& name)
    : key(name), addedTime(CacheTimeNow()) {}

std::optional<uint32_t> VolumeNameTable::FindOrClaim(const VolumeKey& key) {
  const HashedName name = Hashed(key.volname);
  std::unique_lock lock(volnameMtx_);
  VolnameCacheEntry* entry = Find(key, name);
  while (entry != nullptr && entry->claimed) {
    entry->waiters.Wait(lock);
    entry = Find(key, name);
  }

  if (entry == nullptr) {
    entry = Add(key);
  } else if (HasExpired(entry->addedTime)) {
    TRACE_DEBUG(Cidcache, "volcache entry for Volume %s srcCluster %s has expired, refreshing",
                key.volname, key.srcClusterName.value_or("(nil)"));
  } else if (entry->cid != kNoCid) {
    return entry->cid;
  }
  entry->claimed = true;
  return std::nullopt;
}

void VolumeNameTable::Settle(const VolumeKey& key, std::optional<uint32_t> cid) {
  const std::lock_guard lock(volnameMtx_);
  const auto chain = volnameTab_.find(key.volname);
  VESK_ASSERT(chain != volnameTab_.end());
  const auto entry = Find(chain->second, key);
  VESK_ASSERT(entry != chain->second.end());
  if (!cid) {
    entry->waiters.WakeAll();
    Erase(chain->second, entry);
    Prune(chain);
    return;
  }
  SetCid(&*entry, *cid);
  entry->waiters.WakeAll();
  entry->addedTime = CacheTimeNow();
  entry->claimed = false;
}

void VolumeNameTable::AddVolumeEntry(const std::string& volname, uint32_t cid) {
  const std::lock_guard lock(volnameMtx_);
  const auto chain = volnameTab_.find(volname);
  SetCid(chain != volnameTab_.end() ? &chain->second.front() : Add({volname, std::nullopt}), cid);
}

void VolumeNameTable::RemoveVolume(const std::string& volname) {
  const std::lock_guard lock(volnameMtx_);
  const auto chain = volnameTab_.find(volname);
  if (chain == volnameTab_.end()) return;
  Chain& entries = chain->second;
  for (auto entry = entries.begin(); entry != entries.end();) {
    entry = entry->claimed ? std::next(entry) : Erase(entries, entry);
  }
  Prune(chain);
}

void VolumeNameTable::RemoveVolumeEntryForCid(uint32_t cid) {
  const std::lock_guard lock(volnameMtx_);
  const auto same = byCid_.find(cid);
  if (same == byCid_.end()) return;
  // The list stays while its elements go, since the iteration reads its head.
  for (VolnameCacheEntry* entry : same->second) {
    if (entry->claimed) continue;
    SameCid::Remove(entry);
    const auto chain = volnameTab_.find(entry->key.volname);
    chain->second.remove_if([entry](const auto& other) { return &other == entry; });
    Prune(chain);
  }
  if (same->second.listIsEmpty()) byCid_.erase(same);
}

size_t VolumeNameTable::LongestChain() {
  const std::lock_guard lock(volnameMtx_);
  size_t longest = 0;
  for (size_t bucket = 0; bucket < volnameTab_.bucket_count(); ++bucket) {
    longest = std::max(longest, volnameTab_.bucket_size(bucket));
  }
  return longest;
}

VolumeNameTable::VolnameCacheEntry* VolumeNameTable::Find(const VolumeKey& key,
                                                          const HashedName& name) {
  const auto chain = volnameTab_.find(name);
  if (chain == volnameTab_.end()) return nullptr;
  const auto entry = Find(chain->second, key);
  return entry != chain->second.end() ? &*entry : nullptr;
}

VolumeNameTable::Chain::iterator VolumeNameTable::Find(Chain& chain, const VolumeKey& key) {
  return std::find_if(chain.begin(), chain.end(), [&](const auto& entry) {
    return entry.key.srcClusterName == key.srcClusterName;
  });
}

VolumeNameTable::Table::iterator VolumeNameTable::Prune(Table::iterator chain) {
  return chain->second.empty() ? volnameTab_.erase(chain) : std::next(chain);
}

// The entry is made in a list of its own, so that a failure to allocate the chain or the entry
// leaves no chain behind, and then moves into its chain without allocating.
VolumeNameTable::VolnameCacheEntry* VolumeNameTable::Add(const VolumeKey& key) {
  Chain added;
  added.emplace_front(key);
  Chain& chain = volnameTab_[key.volname];
  chain.splice(chain.begin(), added);
  return &chain.front();
}

void VolumeNameTable::Unlink(VolnameCacheEntry* entry) {
  if (!SameCid::IsLinked(entry)) return;
  const auto same = byCid_.find(entry->cid);
  SameCid::Remove(entry);
  if (same->second.listIsEmpty()) byCid_.erase(same);
}

// The one step that may fail, the allocation of the new id's list, comes before anything changes.
void VolumeNameTable::SetCid(VolnameCacheEntry* entry, uint32_t cid) {
  if (entry->cid == cid) return;
  SameCid& to = byCid_[cid];
  Unlink(entry);
  entry->cid = cid;
  to.insertLast(entry);
}

VolumeNameTable::Chain::iterator VolumeNameTable::Erase(Chain& chain, Chain::iterator entry) {
  Unlink(&*entry);
  return chain.erase(entry);
}

}  // namespace vesk::fs
