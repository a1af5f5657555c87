#include "fs/common/security/ae_hash_table.h"

#include <algorithm>

namespace vesk::fs {

void AeHashTable::Update(std::span<const uint32_t> ids, std::span<const uint64_t> blacklistTimes,
                         bool reinit) {
  // The entries are made aside, so that an update that runs out of memory changes nothing: a list
  // left in part would let blacklisted users through.
  Map made;
  made.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) AddOrModify(made, ids[i], blacklistTimes[i]);
  std::lock_guard lock(mutex_);
  if (reinit) {
    table_.swap(made);  // Gives back the buckets of a longer list too.
    return;
  }
  // With the buckets in place, neither the raised times nor moving the new entries allocates.
  table_.reserve(table_.size() + made.size());
  for (const auto& [id, time] : made) {
    if (const auto kept = table_.find(id); kept != table_.end()) {
      kept->second = std::max(kept->second, time);
    }
  }
  table_.merge(made);  // Leaves behind those that it has.
}

void AeHashTable::Remove(uint32_t id) {
  std::lock_guard lock(mutex_);
  table_.erase(id);
}

uint64_t AeHashTable::GetBlacklistTime(uint32_t id) const {
  std::lock_guard lock(mutex_);
  const auto found = table_.find(id);
  return found != table_.end() ? found->second : 0;
}

size_t AeHashTable::LongestChainForTest() const {
  std::lock_guard lock(mutex_);
  size_t longest = 0;
  for (size_t bucket = 0; bucket < table_.bucket_count(); ++bucket) {
    longest = std::max(longest, table_.bucket_size(bucket));
  }
  return longest;
}

void AeHashTable::AddOrModify(Map& table, uint32_t id, uint64_t blacklistTime) {
  const auto [entry, added] = table.try_emplace(id, blacklistTime);
  if (!added) entry->second = std::max(entry->second, blacklistTime);
}

}  // namespace vesk::fs
