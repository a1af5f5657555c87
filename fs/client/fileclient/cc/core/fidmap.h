#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/common/base/fill_waiters.h"
#include "fs/common/base/intrusive_list.h"

namespace vesk::fs {

class Inode;
class VesClient;

// The chunk that a reader used last, kept with its file handle so that it need not ask the map
// again. It belongs to one file and is not thread-safe. A hint with container 0 is empty.
struct SecondaryFid {
  uint64_t chunkIdx = std::numeric_limits<uint64_t>::max();
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
};

// Remembers which filelet holds each chunk of the files that a client uses. A fid with container 0
// stands for a hole: a chunk that has no filelet.
//
// Thread-safe. Its mutex is a leaf, and is not held while a server is asked.
class Fidmap {
 public:
  static constexpr bool IsUpdate = true;
  // Chunks are fetched and kept in aligned groups of this many.
  static constexpr int MaxFids = 4;
  // Beyond this many groups, the least recently used one makes room for a new one.
  static constexpr size_t FidLruSz = 4096;

  // The fid that holds `offset` of the file. For an update a missing filelet is created; otherwise
  // the answer may be a hole. `sfid` may be null. Returns 0, a positive error number, or -ENOENT
  // when the file has no server.
  [[nodiscard]] int GetFidForOffset(VesClient* client, Inode* inode, uint64_t offset, bool isUpdate,
                                    FidMsg* fid, SecondaryFid* sfid);

  // For a fid that a server has called stale.
  void ClearEntryForOffset(Inode* inode, uint64_t offset);
  // For a file that is opened anew: others may have filled its holes meanwhile.
  void ForgetHoles(const FidMsg& primaryFid);
  // For a file that was truncated, which deletes its filelets.
  void ForgetFile(const FidMsg& primaryFid);

 private:
  using GroupFids = std::array<std::optional<FidKey>, MaxFids>;

  // Ordered by file first, so that the groups of a file are neighbours.
  struct Key {
    auto operator<=>(const Key&) const = default;

    FidKey file;
    uint64_t group = 0;
  };

  struct FidEntry : ListEntry<> {
    Key key;
    GroupFids fids;
    // A thread is asking a server. Meanwhile the entry is in no list and is never erased.
    bool filling = false;
    // Something was forgotten during the fill, whose answer may therefore be out of date.
    bool overtaken = false;
    FillWaiters waiters;
  };

  int Lookup(VesClient* client, Inode* inode, uint64_t chunk, bool isUpdate, FidKey* fid);
  void Forget(const FidMsg& primaryFid, bool onlyHoles);

  // These need the mutex.
  FidEntry& FindOrCreate(const Key& key);
  void EndFill(FidEntry& entry, const GroupFids& answer);
  void Erase(FidEntry& entry);

  std::mutex mtx_;  // Guards everything below.
  std::map<Key, FidEntry> map_;
  IntrusiveList<FidEntry> lru_;  // Least recently used first.
};

}  // namespace vesk::fs
