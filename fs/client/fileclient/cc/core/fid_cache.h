#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/hash_table.h"
#include "fs/common/base/intrusive_list.h"

namespace vesk::fs {

class InodeTab;

// Remembers which file a path named a moment ago, so that a path used twice is walked once. A path
// is known only to the user who resolved it: the server must check everyone else's permissions.
// Paths that end in a symbolic link are not to be entered, since they name two things.
//
// Thread-safe. Takes its own mutex before the inode table's.
class FidCache {
 public:
  static constexpr size_t kMaxEntries = 512;

  // With `dontCache` nothing is ever remembered.
  FidCache(InodeTab* itab, bool dontCache);

  // True, with the id in `fid`, when `uid` has used `path` in the last three seconds.
  [[nodiscard]] bool GetFidFromCache(std::string_view path, uid_t uid, FidMsg* fid);

  void CreateFidCacheEntry(std::string_view path, uid_t uid, const FidMsg& fid);

  // Forgets `path`. True, with its id in `fid`, when the entry had not expired.
  bool DeleteFidCacheEntry(std::string_view path, FidMsg* fid);

  // Forgets every path that begins with the characters of one of `paths`, and the attributes of
  // those files unless they are open. For after a removal or a rename.
  void PurgeFidCacheEntries(std::initializer_list<std::string_view> paths);

 private:
  struct FidEntry : ListEntry<> {
    std::string path;
    FidKey fid;
    uid_t uid = 0;
    uint64_t lastTouched = 0;  // In seconds.
  };

  // These need the mutex.
  FidEntry* FindFresh(std::string_view path);
  FidEntry* NewEntry(std::string_view path);
  void Touch(FidEntry* entry);
  void DelFidCacheEntry(FidEntry* entry);

  InodeTab* const itab_;
  const bool dontCache_;

  std::mutex fidcacheMutex_;      // Guards the rest.
  std::deque<FidEntry> entries_;  // Each is in one of the two lists.
  IntrusiveList<FidEntry> lru_;   // Least recently used first.
  IntrusiveList<FidEntry> avail_;
  HashTable<std::string_view, FidEntry*> fidtable_;  // The keys are views of the entries' paths.
};

}  // namespace vesk::fs
