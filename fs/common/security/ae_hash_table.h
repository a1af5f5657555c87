#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <unordered_map>

#include "fs/common/base/keyed_hash.h"

namespace vesk::fs {

// The blacklisted users, each with the time of the blacklisting in milliseconds since the epoch.
// Thread-safe; its mutex is a leaf.
//
// The ids come from a server, which may send any number of them in any pattern, and the table is
// changed on the RPC thread, where a slow change stalls every call. So ids are hashed under the
// process's secret before they choose a bucket and the buckets grow with the ids: an update costs
// the same for every id. The table keeps each id that was ever added until it is removed or the
// list is rebuilt.
class AeHashTable {
 public:
  // Adds each user or raises the user's time, which never goes back. With `reinit` the earlier
  // entries go first. Readers see all of it or none, so that nobody slips through a rebuild.
  void Update(std::span<const uint32_t> ids, std::span<const uint64_t> blacklistTimes, bool reinit);
  void Remove(uint32_t id);
  // 0 for a user who is not blacklisted.
  uint64_t GetBlacklistTime(uint32_t id) const;

  // The most users in one bucket. For tests.
  size_t LongestChainForTest() const;

 private:
  using Map = std::unordered_map<uint32_t, uint64_t, KeyedHasher>;  // Id to time.

  static void AddOrModify(Map& table, uint32_t id, uint64_t blacklistTime);

  mutable std::mutex mutex_;
  Map table_;
};

}  // namespace vesk::fs
