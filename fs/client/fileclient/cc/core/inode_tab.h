#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/core/inode.h"

namespace vesk::fs {

// A client's inodes by file id. An open file has one inode however often it is opened; the others
// are a cache of attributes, good for two seconds and recycled oldest first.
//
// Thread-safe. Its mutex comes after the path cache's and before an inode's and the table locks.
class InodeTab {
 public:
  // Beyond this many inodes, unreferenced ones are recycled.
  static constexpr size_t LruSz = 12288;

  // What Acquire() does to the attributes of an inode that it finds in the table.
  enum class IfCached { kUpdate, kKeep };

  struct Acquired {
    Inode* inode;
    bool firstRef;  // Nobody else has the file open.
  };

  ~InodeTab();

  // Caches what a server has just said about `fid`. An open file keeps its name, and its size if
  // that is ahead of the server's.
  void CreateOrUpdate(const FidMsg& fid, const AttrMsg& attr);

  // Takes a reference, to be ended with Release(). Files are opened through VesClient::OpenInode().
  [[nodiscard]] Acquired Acquire(const FidMsg& fid, const VesClntFileAttr& fattr,
                                 IfCached ifCached);
  // Takes a reference only if the file is open; null otherwise.
  [[nodiscard]] Inode* AcquireIfOpen(const FidMsg& fid);
  // Takes a reference to every open inode, invalidated ones included.
  [[nodiscard]] std::vector<Inode*> AcquireAllOpen();
  // The last release forgets the attributes, so that the next open asks the server.
  void Release(Inode* inode);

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

  // These need the mutex.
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
};

}  // namespace vesk::fs
