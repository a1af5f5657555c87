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
  std::unique_lock lock(volnameMtx_);
  VolnameCacheEntry* entry = Find(key);
  while (entry != nullptr && entry->claimed) {
    entry->waiters.Wait(lock);
    entry = Find(key);
  }

  if (entry == nullptr) {
    entry = &volnameTab_[key.volname].emplace_front(key);
  } else if (HasExpired(entry->addedTime)) {
    TRACE_DEBUG(Cidcache, "volcache entry for Volume %s srcCluster %s has expired, refreshing",
                key.volname, key.srcClusterName.value_or("(nil)"));
  } else {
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
  entry->waiters.WakeAll();
  if (!cid) {
    chain->second.erase(entry);
    Prune(chain);
    return;
  }
  entry->cid = *cid;
  entry->addedTime = CacheTimeNow();
  entry->claimed = false;
}

void VolumeNameTable::AddVolumeEntry(const std::string& volname, uint32_t cid) {
  const std::lock_guard lock(volnameMtx_);
  Chain& chain = volnameTab_[volname];
  if (chain.empty()) chain.emplace_front(VolumeKey{volname, std::nullopt});
  chain.front().cid = cid;
}

void VolumeNameTable::RemoveVolume(const std::string& volname) {
  const std::lock_guard lock(volnameMtx_);
  const auto chain = volnameTab_.find(volname);
  if (chain == volnameTab_.end()) return;
  chain->second.remove_if([](const auto& entry) { return !entry.claimed; });
  Prune(chain);
}

void VolumeNameTable::RemoveVolumeEntryForCid(uint32_t cid) {
  const std::lock_guard lock(volnameMtx_);
  for (auto chain = volnameTab_.begin(); chain != volnameTab_.end();) {
    chain->second.remove_if(
        [cid](const auto& entry) { return !entry.claimed && entry.cid == cid; });
    chain = Prune(chain);
  }
}

size_t VolumeNameTable::LongestChain() {
  const std::lock_guard lock(volnameMtx_);
  size_t longest = 0;
  for (size_t bucket = 0; bucket < volnameTab_.bucket_count(); ++bucket) {
    longest = std::max(longest, volnameTab_.bucket_size(bucket));
  }
  return longest;
}

VolumeNameTable::VolnameCacheEntry* VolumeNameTable::Find(const VolumeKey& key) {
  const auto chain = volnameTab_.find(key.volname);
  if (chain == volnameTab_.end()) return nullptr;
  const auto entry = Find(chain->second, key);
  return entry != chain->second.end() ? &*entry : nullptr;
}

VolumeNameTable::Chain::iterator VolumeNameTable::Find(Chain& chain, const VolumeKey& key) {
  return std::find_if(chain.begin(), chain.end(),
                      [&](const auto& entry) { return entry.key == key; });
}

VolumeNameTable::Table::iterator VolumeNameTable::Prune(Table::iterator chain) {
  return chain->second.empty() ? volnameTab_.erase(chain) : std::next(chain);
}

}  // namespace vesk::fs
