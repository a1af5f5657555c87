#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "fs/common/base/fill_waiters.h"
#include "fs/common/base/intrusive_list.h"
#include "fs/common/base/keyed_hash.h"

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

  // The most names that one lookup may have to compare, so that tests can see how the names
  // spread.
  size_t LongestChain();

 private:
  struct ByCid;

  // The container of an entry that has none yet: it is being resolved, or a failure to allocate
  // left it so. Such an entry answers nobody.
  static constexpr uint32_t kNoCid = 0;

  struct VolnameCacheEntry : ListEntry<ByCid> {
    explicit VolnameCacheEntry(const VolumeKey& name);

    const VolumeKey key;
    uint32_t cid = kNoCid;
    uint32_t addedTime;
    bool claimed = false;
    FillWaiters waiters;
  };

  // The entries of one name, one for each source cluster, the latest first. Never empty.
  using Chain = std::list<VolnameCacheEntry>;

  // A name with its hash, which a lookup works out before it takes the lock: the lock holds back
  // what follows it, and the hash is the costliest step of a hit.
  struct HashedName {
    std::string_view name;
    size_t hash;
  };
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return KeyedHash(name); }
    size_t operator()(const HashedName& name) const { return name.hash; }
  };
  struct SameName {
    using is_transparent = void;
    static std::string_view View(std::string_view name) { return name; }
    static std::string_view View(const HashedName& name) { return name.name; }
    bool operator()(const auto& a, const auto& b) const { return View(a) == View(b); }
  };
  static HashedName Hashed(std::string_view name) { return {name, NameHash()(name)}; }

  // Keyed by the whole name under the process's secret, since servers name the volumes, and
  // growing with the names, since the names of a cluster's volumes may have all but their last
  // letters in common.
  using Table = std::unordered_map<std::string, Chain, NameHash, SameName>;

  // The entries whose cid is the same.
  using SameCid = IntrusiveList<VolnameCacheEntry, ByCid>;

  // Null when `key` has no entry.
  VolnameCacheEntry* Find(const VolumeKey& key, const HashedName& name);
  // `chain` must be that of the key's name, which all of its entries have, so only their source
  // clusters are compared.
  static Chain::iterator Find(Chain& chain, const VolumeKey& key);
  // The next chain. `chain` is dropped once it has no entry left.
  Table::iterator Prune(Table::iterator chain);

  // A new entry of `key`, first in its chain and without a container. An allocation that fails
  // leaves the table as it was.
  VolnameCacheEntry* Add(const VolumeKey& key);
  // Each entry is in the list of its cid once it has been given one, so that forgetting a container
  // needs no search. Unlink() leaves an entry that is in no list alone.
  void Unlink(VolnameCacheEntry* entry);
  void SetCid(VolnameCacheEntry* entry, uint32_t cid);
  // The next entry.
  Chain::iterator Erase(Chain& chain, Chain::iterator entry);

  std::mutex volnameMtx_;
  Table volnameTab_;
  // Containers are numbered by the VIZE, so a cid is hashed under the process's secret.
  std::unordered_map<uint32_t, SameCid, KeyedHasher> byCid_;
};

}  // namespace vesk::fs
