#include "fs/client/fileclient/cc/table/tablet_cache.h"

#include <memory>

#include "fs/client/fileclient/cc/table/data_calls.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/common/base/intrusive_list.h"
#include "fs/common/trace/printable.h"
#include "fs/common/trace/trace.h"

// The two arguments of a trace's "TE[%s,%s]".
#define RANGE_ARGS(te) Printable((te).startKey).c_str(), Printable((te).endKey).c_str()

namespace vesk::fs {

// In its table's map and in the LRU list, or in neither.
struct TabletCache::Cached : ListEntry<> {
  Cached(TabletCache* cache, const TabletEntry& te) : owner(cache), tablet(te) {}

  TabletCache* const owner;
  const TabletEntry tablet;
  bool valid = true;
};

struct TabletCache::Lru {
  void AddToHead(Cached* entry) {
    entries.insertFirst(entry);
    ++lruItems_;
    TRACE_DEBUG(Tabletcache, "TabletCache LRU items = %lld", lruItems_);
  }

  void RemoveFromLRU(Cached* entry) {
    entries.Remove(entry);
    --lruItems_;
    TRACE_DEBUG(Tabletcache, "TabletCache LRU items = %lld", lruItems_);
  }

  // The entry to evict, if there are too many.
  Cached* Victim() const { return lruItems_ > kMaxCachedTablets ? entries.GetLast() : nullptr; }

  std::mutex gTabletMtx_;         // Guards the rest.
  IntrusiveList<Cached> entries;  // The most recently used first.
  int lruItems_ = 0;
};

TabletCache::Lru& TabletCache::lru() {
  static Lru& instance = *new Lru;
  return instance;
}

TabletCache::~TabletCache() {
  std::lock_guard lock(tableLock_);
  while (Cached** entry = tabletmap_.FirstOverlapping({}, {})) RemoveTabletEntry(*entry);
}

int TabletCache::GetTabletEntry(StringRef key, TabletEntry* out) {
  const SlowOpTimer timer;
  if (!FindValid(key, out)) {
    if (const int err = AskServer(key, out)) return err;
  }
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Tabletcache, "GetTableEntry for table %s took %lld ms", table_.name(), *ms);
  }
  return 0;
}

int TabletCache::RefreshTabletEntry(StringRef key, TabletEntry* tablet) {
  const FidKey refused = FidKey::Of(tablet->fid);
  InvalidateTabletEntry(*tablet);
  if (FindValid(key, tablet)) {
    if (FidKey::Of(tablet->fid) != refused) return 0;
    // The same tablet under another range, cached before it split or merged once more. Believing
    // this would fail a request whose rows do have a home.
    InvalidateTabletEntry(*tablet);
  }
  return AskServer(key, tablet);
}

bool TabletCache::FindValid(StringRef key, TabletEntry* out) {
  std::lock_guard lock(tableLock_);
  Cached** found = tabletmap_.Lookup(key);
  if (found == nullptr) {
    TRACE_DEBUG(Tabletcache, "TabletCache GetTablet MISS search table %s, key %s", table_.name(),
                Printable(key.view()).c_str());
    return false;
  }
  Cached* entry = *found;
  if (!entry->valid) {
    TRACE_DEBUG(Tabletcache, "TabletCache GetTablet HIT INVALID search table %s, key %s TE[%s,%s]",
                table_.name(), Printable(key.view()).c_str(), RANGE_ARGS(entry->tablet));
    RemoveTabletEntry(entry);
    return false;
  }
  TRACE_DEBUG(Tabletcache, "TabletCache GetTablet HIT VALID search table %s, key %s TE[%s,%s]",
              table_.name(), Printable(key.view()).c_str(), RANGE_ARGS(entry->tablet));
  *out = entry->tablet;

  std::lock_guard lruLock(lru().gTabletMtx_);
  lru().RemoveFromLRU(entry);
  lru().AddToHead(entry);
  return true;
}

int TabletCache::AskServer(StringRef key, TabletEntry* out) {
  if (const int err = LookupTabletRPC(table_, key, out)) {
    TRACE_ERROR(Tabletcache, "Failed to lookup tablet for table %s, key %s", table_.name(),
                Printable(key.view()).c_str());
    return err;
  }
  AddTabletEntry(*out);
  UpdateLRU();
  return 0;
}

void TabletCache::AddTabletEntry(const TabletEntry& te) {
  std::lock_guard lock(tableLock_);
  // Nothing to do for a tablet that is cached already, as the range that holds its first key.
  Cached** same = tabletmap_.Lookup(te.startKey);
  if (same != nullptr && (*same)->valid && (*same)->tablet == te) return;

  // The old entries go only once the new one is made and has its place, so that a failure leaves
  // them cached.
  auto made = std::make_unique<Cached>(this, te);
  Cached* entry = made.get();
  tabletmap_.Replace(entry->tablet.startKey, entry->tablet.endKey, entry, [this](Cached* old) {
    TRACE_DEBUG(Tabletcache, "TabletCache AddTablet tablename=%s, Old TE[%s,%s]", table_.name(),
                RANGE_ARGS(old->tablet));
    std::lock_guard lruLock(lru().gTabletMtx_);
    Forget(old);
  });
  made.release();
  TRACE_DEBUG(Tabletcache, "TabletCache AddTablet tablename=%s, TE[%s,%s]", table_.name(),
              RANGE_ARGS(te));

  std::lock_guard lruLock(lru().gTabletMtx_);
  lru().AddToHead(entry);
}

// A victim's table lock has to be taken first, and meanwhile its table may be closed. The lock
// outlives every table, so only that is remembered, and the victim is chosen again under it.
void TabletCache::UpdateLRU() {
  std::unique_lock lruLock(lru().gTabletMtx_);
  while (const Cached* candidate = lru().Victim()) {
    std::mutex& tableLock = candidate->owner->tableLock_;
    lruLock.unlock();
    std::lock_guard lock(tableLock);
    lruLock.lock();

    Cached* victim = lru().Victim();
    if (victim == nullptr || &victim->owner->tableLock_ != &tableLock) continue;
    TRACE_DEBUG(Tabletcache,
                "TabletCache LRU threshold crossed items = %llu limit = %llu ..removing tablet "
                "%llu.%llu.%llu",
                lru().lruItems_, kMaxCachedTablets + 1, VESK_FID_ARGS(victim->tablet.fid));
    victim->owner->RecycleTabletEntry(victim);
  }
}

void TabletCache::InvalidateTabletEntry(const TabletEntry& te) {
  std::lock_guard lock(tableLock_);
  Cached** found = tabletmap_.Lookup(te.startKey);
  if (found == nullptr || !(*found)->valid || (*found)->tablet != te) return;
  (*found)->valid = false;
  TRACE_DEBUG(Tabletcache, "TabletCache invalidate name %s %llu.%llu.%llu %p\n", table_.name(),
              VESK_FID_ARGS(te.fid), *found);
}

void TabletCache::ClearTabletCache() {
  TRACE_DEBUG(Tabletcache, "TabletCache clear %s", table_.name());
  std::lock_guard lock(tableLock_);
  while (Cached** entry = tabletmap_.FirstOverlapping({}, {})) {
    TRACE_DEBUG(Tabletcache, "TabletCache removing name %s %llu.%llu.%llu %p\n", table_.name(),
                VESK_FID_ARGS((*entry)->tablet.fid), *entry);
    RemoveTabletEntry(*entry);
  }
}

void TabletCache::RemoveTabletEntry(Cached* entry) {
  std::lock_guard lruLock(lru().gTabletMtx_);
  RecycleTabletEntry(entry);
}

void TabletCache::RecycleTabletEntry(Cached* entry) {
  tabletmap_.Remove(entry->tablet.startKey, entry->tablet.endKey);
  Forget(entry);
}

void TabletCache::Forget(Cached* entry) {
  lru().RemoveFromLRU(entry);
  delete entry;
}

}  // namespace vesk::fs
