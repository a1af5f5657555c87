#include "fs/common/security/ae_hash_table.h"

#include <algorithm>

namespace vesk::fs {
namespace {

// The entry of `id` in a bucket, or null.
auto* AeLookup(uint32_t id, auto& bucket) {
  const auto found = std::find_if(bucket.begin(), bucket.end(),
                                  [id](const auto& entry) { return entry.id == id; });
  return found == bucket.end() ? nullptr : &*found;
}

}  // namespace

void AeHashTable::Update(std::span<const uint32_t> ids, std::span<const uint64_t> blacklistTimes,
                         bool reinit) {
  std::lock_guard lock(mutex_);
  if (reinit) table_.fill({});
  for (size_t i = 0; i < ids.size(); ++i) AddOrModify(ids[i], blacklistTimes[i]);
}

void AeHashTable::Remove(uint32_t id) {
  std::lock_guard lock(mutex_);
  table_[HashId(id)].remove_if([id](const BlacklistedAeEntry& entry) { return entry.id == id; });
}

uint64_t AeHashTable::GetBlacklistTime(uint32_t id) const {
  std::lock_guard lock(mutex_);
  const BlacklistedAeEntry* entry = AeLookup(id, table_[HashId(id)]);
  return entry != nullptr ? entry->blacklistTime : 0;
}

void AeHashTable::AddOrModify(uint32_t id, uint64_t blacklistTime) {
  auto& bucket = table_[HashId(id)];
  if (BlacklistedAeEntry* entry = AeLookup(id, bucket)) {
    entry->blacklistTime = std::max(entry->blacklistTime, blacklistTime);
  } else {
    bucket.push_front({id, blacklistTime});
  }
}

}  // namespace vesk::fs
