#include "fs/client/fileclient/cc/location/volume_name_table.h"

#include <algorithm>
#include <string_view>

#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/base/assert.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

unsigned HashVolname(std::string_view volname) {
  unsigned hash = 0;
  for (const char c : volname.substr(0, 2)) hash += static_cast<uint8_t>(c);
  return hash;
}

}  // namespace

VolumeNameTable::VolnameCacheEntry::VolnameCacheEntry(const VolumeKey& name)
    : key(name), addedTime(CacheTimeNow()) {}

std::optional<uint32_t> VolumeNameTable::FindOrClaim(const VolumeKey& key) {
  std::unique_lock lock(volnameMtx_);
  Chain& chain = ChainOf(key.volname);
  auto entry = Find(chain, key);
  while (entry != chain.end() && entry->claimed) {
    entry->waiters.Wait(lock);
    entry = Find(chain, key);
  }

  if (entry == chain.end()) {
    entry = chain.emplace(chain.begin(), key);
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
  Chain& chain = ChainOf(key.volname);
  const auto entry = Find(chain, key);
  VESK_ASSERT(entry != chain.end());
  entry->waiters.WakeAll();
  if (!cid) {
    chain.erase(entry);
    return;
  }
  entry->cid = *cid;
  entry->addedTime = CacheTimeNow();
  entry->claimed = false;
}

void VolumeNameTable::AddVolumeEntry(const std::string& volname, uint32_t cid) {
  const std::lock_guard lock(volnameMtx_);
  Chain& chain = ChainOf(volname);
  auto entry = std::find_if(chain.begin(), chain.end(),
                            [&](const auto& other) { return other.key.volname == volname; });
  if (entry == chain.end()) entry = chain.emplace(chain.begin(), VolumeKey{volname, std::nullopt});
  entry->cid = cid;
}

void VolumeNameTable::RemoveVolume(const std::string& volname) {
  const std::lock_guard lock(volnameMtx_);
  ChainOf(volname).remove_if(
      [&](const auto& entry) { return !entry.claimed && entry.key.volname == volname; });
}

void VolumeNameTable::RemoveVolumeEntryForCid(uint32_t cid) {
  const std::lock_guard lock(volnameMtx_);
  for (Chain& chain : volnameTab_) {
    chain.remove_if([cid](const auto& entry) { return !entry.claimed && entry.cid == cid; });
  }
}

VolumeNameTable::Chain& VolumeNameTable::ChainOf(const std::string& volname) {
  return volnameTab_[HashVolname(volname) % VolnameTabSz];
}

VolumeNameTable::Chain::iterator VolumeNameTable::Find(Chain& chain, const VolumeKey& key) {
  return std::find_if(chain.begin(), chain.end(),
                      [&](const auto& entry) { return entry.key == key; });
}

}  // namespace vesk::fs
