#include "fs/common/security/ae_hash_table.h"

#include <algorithm>

namespace vesk::fs {

void AeHashTable::Update(std::span<const uint32_t> ids, std::span<const uint64_t> blacklistTimes,
                         bool reinit) {
  std::lock_guard lock(mutex_);
  if (reinit) table_ = {};  // Gives back the buckets of a longer list too.
  for (size_t i = 0; i < ids.size(); ++i) AddOrModify(ids[i], blacklistTimes[i]);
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

void AeHashTable::AddOrModify(uint32_t id, uint64_t blacklistTime) {
  const auto [entry, added] = table_.try_emplace(id, blacklistTime);
  if (!added) entry->second = std::max(entry->second, blacklistTime);
}

}  // namespace vesk::fs
