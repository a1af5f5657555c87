/*
 * Keeps a small, short-lived table from paths to file ids, one entry a path. An entry is found
 * through the hash table and is otherwise either in use, ordered by last touch, or on a free list
 * for reuse. Lookups drop what has expired as they meet it, so no timer is needed. The public
 * methods take the mutex and the private helpers rely on it.
 */
#include "fs/client/fileclient/cc/core/fid_cache.h"

#include <algorithm>
#include <cstring>

#include "fs/client/fileclient/cc/core/inode_tab.h"
#include "fs/common/base/clock.h"
#include "fs/common/base/keyed_hash.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kEntryLifeSecs = 3;
constexpr uint32_t kBuckets = 513;

bool eqstr(std::string_view a, std::string_view b) { return a == b; }
// Paths may hold names that others chose, such as those of a listing.
uint64_t PathHash(std::string_view path) { return KeyedHash(path); }

}  // namespace

FidCache::FidCache(InodeTab* itab, bool dontCache)
    : itab_(itab), dontCache_(dontCache), fidtable_(kBuckets, PathHash, eqstr) {}

bool FidCache::GetFidFromCache(std::string_view path, uid_t uid, FidMsg* fid) {
  const std::lock_guard lock(fidcacheMutex_);
  FidEntry* entry = FindFresh(path);
  // Another user's entry is a miss but stays for its owner, until that other user enters the same
  // path and replaces it.
  if (entry == nullptr || entry->uid != uid) return false;
  Touch(entry);
  *fid = entry->fid.ToMsg();
  return true;
}

void FidCache::CreateFidCacheEntry(std::string_view path, uid_t uid, const FidMsg& fid) {
  if (dontCache_) return;
  const std::lock_guard lock(fidcacheMutex_);
  FidEntry* entry = FindFresh(path);
  if (entry == nullptr) entry = NewEntry(path);
  entry->fid = FidKey::Of(fid);
  entry->uid = uid;
  Touch(entry);
}

bool FidCache::DeleteFidCacheEntry(std::string_view path, FidMsg* fid) {
  const std::lock_guard lock(fidcacheMutex_);
  FidEntry* entry = FindFresh(path);
  if (entry == nullptr) return false;
  *fid = entry->fid.ToMsg();
  DelFidCacheEntry(entry);
  return true;
}

void FidCache::PurgeFidCacheEntries(std::initializer_list<std::string_view> paths) {
  const std::lock_guard lock(fidcacheMutex_);
  // A prefix cannot be hashed, so the list is walked. The match is by characters: "/a/b" also
  // drops "/a/bc", which costs only another walk of that path.
  for (FidEntry* entry : lru_) {
    const auto isPrefix = [&](std::string_view path) { return entry->path.starts_with(path); };
    if (std::none_of(paths.begin(), paths.end(), isPrefix)) continue;
    itab_->Invalidate(entry->fid.ToMsg(), /*force=*/false);
    DelFidCacheEntry(entry);
  }
}

// Deletes the entry if it has expired.
FidCache::FidEntry* FidCache::FindFresh(std::string_view path) {
  FidEntry* entry = fidtable_.Lookup(path);
  // An entry touched at second 100 is still good at 102 and gone at 103. Each hit starts the time
  // anew.
  if (entry == nullptr || Clock::NowSeconds() < entry->lastTouched + kEntryLifeSecs) return entry;
  DelFidCacheEntry(entry);
  return nullptr;
}

FidCache::FidEntry* FidCache::NewEntry(std::string_view path) {
  if (avail_.listIsEmpty() && entries_.size() == kMaxEntries) {
    FidEntry* oldest = lru_.GetFirst();
    TRACE_DEBUG(Fidcache,
                "LRU threshold crossed items = %llu limit = %llu ..removing fid (%llu, %llu)",
                entries_.size() + 1, kMaxEntries + 1, oldest->fid.cid, oldest->fid.cinum);
    DelFidCacheEntry(oldest);
  }
  // A deque does not move its elements when it grows at the end, so the pointers and path views
  // held elsewhere stay valid.
  if (avail_.listIsEmpty()) avail_.insertLast(&entries_.emplace_back());
  // The slot stays on the free list until its path and its node are made, or a failed allocation
  // would lose it.
  FidEntry* entry = avail_.GetFirst();
  entry->path = path;
  fidtable_.Insert(entry->path, entry);
  avail_.Remove(entry);
  // Now in neither list: the caller must Touch it.
  return entry;
}

void FidCache::Touch(FidEntry* entry) {
  entry->lastTouched = Clock::NowSeconds();
  lru_.MoveToLast(entry);
}

void FidCache::DelFidCacheEntry(FidEntry* entry) {
  // Must come before the slot is reused, since the table's key is a view of this path.
  fidtable_.Remove(entry->path);
  avail_.MoveToLast(entry);
}

}  // namespace vesk::fs
