#pragma once

#include <mutex>

#include "fs/client/fileclient/cc/table/tablet_entry.h"
#include "fs/server/db/range_map.h"

namespace vesk::fs {

class Table;

// The known tablets of one table. Entries never expire: they go when a request finds them stale,
// when a newer range overlaps them, or when the process holds too many.
//
// Thread-safe. The table lock guards the map and comes before `gTabletMtx_`, which guards the order
// of use of all tables' entries. Neither is held while a server is asked. Results are those of
// LookupTabletRPC().
class TabletCache {
 public:
  // For all tables of all clients together.
  static constexpr int kMaxCachedTablets = 512;

  TabletCache(Table& table, std::mutex& tableLock) : table_(table), tableLock_(tableLock) {}
  ~TabletCache();

  // Copies the tablet that holds `key` to `out`, asking a server if it is not known.
  [[nodiscard]] int GetTabletEntry(StringRef key, TabletEntry* out);

  // For a `tablet` that has answered ERANGE or ESTALE: invalidates it and replaces it by the one
  // that holds `key`. Should that have the same fid, then a server has just said so.
  [[nodiscard]] int RefreshTabletEntry(StringRef key, TabletEntry* tablet);

  // Has no effect unless the cached entry equals `te`, for it may be newer.
  void InvalidateTabletEntry(const TabletEntry& te);

  void ClearTabletCache();

 private:
  struct Cached;
  struct Lru;

  static Lru& lru();
  static void UpdateLRU();

  bool FindValid(StringRef key, TabletEntry* out);
  int AskServer(StringRef key, TabletEntry* out);
  void AddTabletEntry(const TabletEntry& te);
  // These need the table lock, and the last two `gTabletMtx_` as well.
  void RemoveTabletEntry(Cached* entry);
  void RecycleTabletEntry(Cached* entry);
  // Ends an entry that is no longer in the map.
  static void Forget(Cached* entry);

  Table& table_;
  std::mutex& tableLock_;
  RangeMap<Cached*> tabletmap_;  // Owns its entries.
};

}  // namespace vesk::fs
