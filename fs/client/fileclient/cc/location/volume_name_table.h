#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "fs/common/base/fill_waiters.h"

namespace vesk::fs {

// What a volume link asks for. A writable volume has no source cluster and a mirror always has one,
// if only an empty one, so the two answers for one name are kept apart.
struct VolumeKey {
  std::string volname;
  std::optional<std::string> srcClusterName;

  bool operator==(const VolumeKey&) const = default;
};

// The volume half of CidCache: the root container of each volume name. Thread-safe; its lock is
// never held together with another of the cache.
class VolumeNameTable {
 public:
  // The root container, after waiting for any thread that is resolving the same key. Nothing means
  // that the caller is now that thread, and must call Settle().
  std::optional<uint32_t> FindOrClaim(const VolumeKey& key);
  // Ends a claim. Without a `cid` the key is forgotten, and each waiter tries for itself.
  void Settle(const VolumeKey& key, std::optional<uint32_t> cid);

  // Sets the latest entry of that name, whatever its source cluster, or adds a writable one.
  void AddVolumeEntry(const std::string& volname, uint32_t cid);

  // These leave claimed entries alone.
  void RemoveVolume(const std::string& volname);
  void RemoveVolumeEntryForCid(uint32_t cid);

 private:
  static constexpr int VolnameTabSz = 513;

  struct VolnameCacheEntry {
    explicit VolnameCacheEntry(const VolumeKey& name);

    const VolumeKey key;
    uint32_t cid = 0;
    uint32_t addedTime;
    bool claimed = false;
    FillWaiters waiters;
  };

  using Chain = std::list<VolnameCacheEntry>;

  Chain& ChainOf(const std::string& volname);
  static Chain::iterator Find(Chain& chain, const VolumeKey& key);

  std::mutex volnameMtx_;
  std::array<Chain, VolnameTabSz> volnameTab_;
};

}  // namespace vesk::fs
