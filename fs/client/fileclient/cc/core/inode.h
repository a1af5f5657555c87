#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fs/client/fileclient/cc/core/file_attr.h"
#include "fs/client/fileclient/cc/core/table_hooks.h"
#include "fs/client/fileclient/cc/core/write_behind.h"
#include "fs/common/base/intrusive_list.h"

namespace vesk::fs {

class VesClient;

// The attributes that reads and writes go by, as they were at one moment.
struct DataAttrs {
  uint64_t fileSize;
  uint64_t chunkSize;
  int mode;
  uint8_t compressorType;
  bool canCompress;
  bool wireSecurityEnabled;
  bool valid;
  bool written;  // By this client, since it opened the file.
};

// One file that a client holds open or has seen lately. The client's InodeTab owns it; a caller may
// use it, from any number of threads, for as long as it holds a reference. The table recycles an
// inode by destroying it and constructing another in its place.
class Inode : public ListEntry<> {
 public:
  // The copies of the fid that it keeps, which are all that making it may allocate.
  struct Fids {
    explicit Fids(const FidMsg& fid) : primary(fid), attr(fid) {}
    FidMsg primary;
    FidMsg attr;
  };

  explicit Inode(const FidMsg& fid) : Inode(Fids(fid)) {}
  explicit Inode(Fids&& fids) noexcept;

  const FidMsg& primaryFid() const { return primaryFid_; }

  // False once the file was found to be gone. Hosts then refuse reads and writes; flush and close
  // still work.
  bool Valid() const { return valid_; }

  // ---- Cached attributes. Each call takes `attrMtx_`, under which no other lock is taken.

  VesClntFileAttr fattr() const;
  DataAttrs dataAttrs() const;
  FileType fileType() const;
  uint64_t fileSize() const { return dataAttrs().fileSize; }
  uint64_t chunkSize() const { return dataAttrs().chunkSize; }
  bool iscompress() const { return dataAttrs().canCompress; }
  uint8_t compressorType() const { return dataAttrs().compressorType; }
  bool IsWireSecurityEnabled() const { return dataAttrs().wireSecurityEnabled; }

  // The path it was opened by, for messages; cut to 254 bytes.
  std::string name() const;
  void set_name(std::string_view name);

  // Records that this client has written up to `end`. From then on no server's answer lowers the
  // size, for the server may not have all of the data yet.
  void GrowFileSize(uint64_t end);
  // Takes over what the attributes in a write reply, which are a chunk's, say of the whole file.
  void ApplyPostWriteAttr(const AttrMsg& postopattr);

  // How many chunks the range touches within the file. With `usePrimaryFid`, the part of the first
  // chunk that lies in the primary fid counts as one of its own.
  uint64_t NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const;

  // ---- Tables

  StateSlot<InodeTableState>& tableState() { return tableState_; }
  // 0 for anything but a table.
  [[nodiscard]] int FlushPutBuffers(VesClient* client);

  // ---- Write-behind

  // Sends and awaits the buffered data that starts at or below `flushToPos` (0: all of it). Returns
  // 0, or the negative error of the file's first failed write.
  [[nodiscard]] int FlushBuffers(uint64_t flushToPos) {
    return writeBehind_.FlushBuffers(this, flushToPos);
  }
  // That error, without flushing.
  [[nodiscard]] int wbufErr() const { return writeBehind_.Error(this); }
  WriteBehind& writeBehind() { return writeBehind_; }

 private:
  friend class InodeTab;

  // `ownSize`, if given, is newer than the size in `attr`.
  void Refresh(const AttrMsg& attr, std::optional<uint64_t> ownSize);
  void MarkTruncated();
  // Keeps the name and the fid; allocates nothing.
  void Replace(VesClntFileAttr fattr);
  uint64_t LeastSize() const { return written_ ? fattr_.fileSize : 0; }  // Needs `attrMtx_`.
  bool IsFresh() const;
  void ResetTable();

  const FidMsg primaryFid_;
  std::atomic<bool> valid_ = true;  // It is in the table's index.
  StateSlot<InodeTableState> tableState_;
  WriteBehind writeBehind_;

  mutable std::mutex attrMtx_;  // Guards the next three.
  VesClntFileAttr fattr_;       // Its fid is a copy of primaryFid_.
  uint64_t lastTouched_ = 0;    // The second in which a server last confirmed `fattr_`.
  bool written_ = false;

  uint32_t ref_ = 0;  // Guarded by the table's mutex, as are the list links.
};

// An open file or table: one reference to an inode, closed on destruction. Whoever has written
// through it calls Close() to learn whether the data arrived.
class InodeRef {
 public:
  InodeRef() = default;
  // Takes over a reference, such as one that release() gave away.
  InodeRef(VesClient* client, Inode* inode) : client_(client), inode_(inode) {}
  InodeRef(InodeRef&& other) noexcept : client_(other.client_), inode_(other.release()) {}
  InodeRef& operator=(InodeRef&& other) noexcept {
    InodeRef incoming(std::move(other));
    std::swap(client_, incoming.client_);
    std::swap(inode_, incoming.inode_);
    return *this;
  }
  ~InodeRef() { static_cast<void>(Close()); }

  explicit operator bool() const { return inode_ != nullptr; }
  Inode* get() const { return inode_; }
  Inode* operator->() const { return inode_; }
  Inode& operator*() const { return *inode_; }
  VesClient* client() const { return client_; }

  // Hands the reference to a host, which ends it with VesClient::Close().
  [[nodiscard]] Inode* release() { return std::exchange(inode_, nullptr); }

  // The result of VesClient::Close(); 0 when empty.
  [[nodiscard]] int Close();

 private:
  VesClient* client_ = nullptr;
  Inode* inode_ = nullptr;
};

}  // namespace vesk::fs
