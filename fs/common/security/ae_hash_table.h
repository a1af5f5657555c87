#pragma once

#include <array>
#include <cstdint>
#include <forward_list>
#include <mutex>
#include <span>

namespace vesk::fs {

// The blacklisted users, each with the time of the blacklisting in milliseconds since the epoch.
// Thread-safe; its mutex is a leaf.
class AeHashTable {
 public:
  // Adds each user or raises the user's time, which never goes back. With `reinit` the earlier
  // entries go first. Readers see all of it or none, so that nobody slips through a rebuild.
  void Update(std::span<const uint32_t> ids, std::span<const uint64_t> blacklistTimes, bool reinit);
  void Remove(uint32_t id);
  // 0 for a user who is not blacklisted.
  uint64_t GetBlacklistTime(uint32_t id) const;

 private:
  static constexpr uint32_t NumOfBuckets = 1023;

  struct BlacklistedAeEntry {
    uint32_t id;
    uint64_t blacklistTime;
  };

  static uint32_t HashId(uint32_t id) { return id % NumOfBuckets; }

  // The caller holds `mutex_`.
  void AddOrModify(uint32_t id, uint64_t blacklistTime);

  mutable std::mutex mutex_;
  std::array<std::forward_list<BlacklistedAeEntry>, NumOfBuckets> table_;
};

}  // namespace vesk::fs
