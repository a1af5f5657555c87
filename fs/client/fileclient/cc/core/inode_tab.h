#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/core/inode.h"

namespace vesk::fs {

// A client's inodes by file id. An open file has one inode however often it is opened; the others
// are a cache of attributes, good for two seconds and recycled oldest first.
//
// A server's answer may be overtaken by another thread that truncates the file, or writes to it and
// closes it. The size in that answer would make the next append overwrite data, so whoever brings
// attributes says when they were `asked` for, and the size that this client left since then stands.
//
// Thread-safe. Its mutex comes after the path cache's and before an inode's and the table locks.
class InodeTab {
 public:
  // Beyond this many inodes, unreferenced ones are recycled.
  static constexpr size_t LruSz = 12288;

  // What Acquire() does to the attributes of an inode that it finds in the table.
  enum class IfCached { kUpdate, kKeep };

  // A point in the order of this client's truncations and closes.
  using Moment = uint64_t;
  // For attributes that nothing can have overtaken, or whose size does not matter.
  static constexpr Moment kLatest = std::numeric_limits<Moment>::max();

  struct Acquired {
    Inode* inode;
    bool firstRef;  // Nobody else has the file open.
  };

  ~InodeTab();

  // To be taken before a server is asked.
  Moment Now() const { return now_; }

  // Caches what a server has just said about `fid`. An open file keeps its name, and its size if
  // that is ahead of the server's.
  void CreateOrUpdate(const FidMsg& fid, const AttrMsg& attr, Moment asked = kLatest);

  // Takes a reference, to be ended with Release(). Files are opened through VesClient::OpenInode().
  [[nodiscard]] Acquired Acquire(const FidMsg& fid, VesClntFileAttr fattr, IfCached ifCached,
                                 Moment asked = kLatest);
  // Takes a reference only if the file is open; null otherwise.
  [[nodiscard]] Inode* AcquireIfOpen(const FidMsg& fid);
  // Takes a reference to the first open inode, invalidated ones included, from the place `*next`
  // in the table on, and moves `*next` past it; null once there is none. Allocates nothing, so that
  // a destructor can close what is open.
  [[nodiscard]] Inode* AcquireNextOpen(size_t* next);
  // The last release forgets the attributes, so that the next open asks the server. It is refused,
  // with false, while a table still buffers rows.
  bool Release(Inode* inode);

  // Records this client's own truncation, which alone lowers the size of a file that it has
  // written.
  void MarkTruncated(const FidMsg& fid);

  // True, with the attributes in `fattr` if given, when they are a server's and either fresh or of
  // an open file.
  [[nodiscard]] bool FillFattrFromInodeCache(const FidMsg& fid, VesClntFileAttr* fattr);

  // Forgets `fid`. An open file is forgotten only with `force`; its holders keep the inode.
  void Invalidate(const FidMsg& fid, bool force);

 private:
  struct Found {
    Inode* inode;
    bool created;
  };

  // The size with which this client left a file.
  struct OwnSize {
    FidKey file;
    Moment since = 0;
    uint64_t size = 0;
  };
  // A record is needed only while an answer is under way, so a newer one may take its place.
  static constexpr size_t kOwnSizes = 1021;

  // These need the mutex.
  OwnSize& OwnSizeSlot(const FidKey& file) { return ownSizes_[FidKey::Hash()(file) % kOwnSizes]; }
  void RecordOwnSize(const FidMsg& fid, uint64_t size);
  std::optional<uint64_t> OwnSizeAfter(Moment asked, const FidMsg& fid);
  Inode* Find(const FidMsg& fid) const;
  Inode* FindUsable(const FidMsg& fid);
  Found FindOrCreate(const FidMsg& fid);
  Inode* NewInode(const FidMsg& fid);
  void RemoveFromHash(Inode* inode);
  void Retire(Inode* inode);

  std::mutex itabMtx_;
  std::deque<Inode> inodes_;  // Only ever grows, so that no inode moves.
  std::unordered_map<FidKey, Inode*, FidKey::Hash> itab_;
  // The unreferenced inodes: first those that stand for no file, then the cached ones by age.
  IntrusiveList<Inode> lru_;
  std::array<OwnSize, kOwnSizes> ownSizes_;
  std::atomic<Moment> now_ = 0;  // Read without the mutex.
};

}  // namespace vesk::fs
