#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "fs/client/fileclient/cc/core/fidmap.h"
#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/libhdfs/connections.h"

namespace vesk::fs::libhdfs {

// Opens a regular file. 0 or a positive error number, as below.
[[nodiscard]] int open(const Place& place, InodeRef* inode);

// Opens a regular file for writing. One that is missing is made with `fattr`, as are its parents;
// one that exists is emptied if `overwrite`. `nameSizeInBytes` may be null.
[[nodiscard]] int create(const Place& place, const VesClntFileAttr& fattr, bool overwrite,
                         InodeRef* inode, uint64_t* nameSizeInBytes);

// The state behind an hdfsFile. For one thread at a time.
class InodePlus {
 public:
  // The inode brings the client that owns it, which behind a link is not the caller's.
  explicit InodePlus(InodeRef inode) : inode_(std::move(inode)) {}

  uint64_t position() const { return curPos_; }
  void Seek(uint64_t position) { curPos_ = position; }
  uint64_t fileSize() const { return inode_->fileSize(); }
  uint64_t totalBytesRead() const { return totalBytesRead_; }
  uint64_t localBytesRead() const { return localBytesRead_; }

  // These return the bytes moved or a negative error number, and advance the position over what was
  // moved in either case.
  [[nodiscard]] int read(std::span<char> buffer) { return ReadAt(&curPos_, buffer); }
  [[nodiscard]] int write(std::span<const char> data);
  // The same, but the position stays.
  [[nodiscard]] int pread(uint64_t position, std::span<char> buffer) {
    return ReadAt(&position, buffer);
  }

  // These return 0, or the error of the file's first failed write, of either sign.
  [[nodiscard]] int Flush() { return inode_->FlushBuffers(0); }
  [[nodiscard]] int Close() { return inode_.Close(); }

 private:
  int ReadAt(uint64_t* position, std::span<char> buffer);
  int ReadSlices(uint64_t* position, std::span<char> buffer);
  int WriteSlices(std::span<const char> data);

  InodeRef inode_;
  uint64_t curPos_ = 0;
  SecondaryFid sfid_;
  uint64_t totalBytesRead_ = 0;
  uint64_t localBytesRead_ = 0;
};

}  // namespace vesk::fs::libhdfs
