#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fs/proto/common.pb.h"

namespace vesk::fs {

// Both limits count a terminator: a name has at most 255 bytes, a path at most 4095.
inline constexpr size_t FileNameMaxLen = 256;
inline constexpr size_t PathNameMaxLen = 4096;

inline constexpr int SetUIDPermMask = S_ISUID;
inline constexpr int SetGIDPermMask = S_ISGID;

// The bits of VesClntFileAttr::mask. Java passes them as numbers.
enum BitMask : int {
  UserBit = 1 << 0,
  GroupBit = 1 << 1,
  MtimeBit = 1 << 2,
  AtimeBit = 1 << 3,
  ModeBit = 1 << 4,
  ReplBit = 1 << 5,
  CompressBit = 1 << 6,
  ChunkSizeBit = 1 << 7,
  TruncateBit = 1 << 8,
  CompressorTypeBit = 1 << 9,
  ServerMtimeBit = 1 << 10,
  ServerCtimeBit = 1 << 11,
  WireSecureBit = 1 << 12,
};

// The volume link through which the root of a volume was reached.
struct VesClntVolAttr {
  // Describes the link `node`, whose own attributes are `attr`.
  static VesClntVolAttr Of(const FidMsg& node, const AttrMsg& attr);

  std::string volName;
  VolLinkAttributeType volLinkAttrType = VolLinkAttrTypeDefault;
  // The id of the link itself.
  uint32_t cid = 0;
  uint32_t cinum = 0;
  uint32_t uniq = 0;
};

// How the client describes a file to its hosts, and how they describe a change. A plain value.
struct VesClntFileAttr {
  bool Selects(BitMask bit) const { return (mask & bit) != 0; }
  bool isDirectory() const { return fileType == FTDirectory; }
  bool isSymboliclink() const { return fileType == FTSymlink; }
  bool isVolLink() const { return fileType == FTVolLink; }
  bool isRegular() const { return fileType == FTRegular; }
  bool isKvstore() const { return fileType == FTKvstore; }
  bool isTable() const { return isKvstore() && filesubType == FSTKvTable; }
  bool isSetUid() const { return (mode & SetUIDPermMask) != 0; }
  bool isSetGid() const { return (mode & SetGIDPermMask) != 0; }

  int mask = 0;  // The fields that a change or a creation is to send.
  int replication = 0;
  uint64_t chunkSize = 0;
  int mode = 0;
  int keytype = 0;  // The FSKeyType of a key-value store.
  int uid = 0;
  int gid = 0;
  uint64_t mtime = 0;  // Both in milliseconds since the epoch.
  uint64_t atime = 0;
  uint64_t fileSize = 0;
  std::string name;  // In a listing the entry's name; in an inode the path it was opened by.
  std::optional<VesClntVolAttr> volAttr;
  FileType fileType = {};  // None of the enumerators until somebody has said.
  FileSubType filesubType = FSTInval;
  FidMsg fid;
  bool canCompress = true;
  uint8_t compressorType = 0;
  bool valid = false;  // The fields came from a server.
  uint64_t nblocks = 0;
  bool wireSecurityEnabled = false;
};

// Copies the fields that `attr` carries, leaves the others alone and marks the record valid.
void GetAttrFromMsg(const AttrMsg& attr, VesClntFileAttr* fattr);

// "regular file", "directory" and so on, for messages.
const char* FileTypeText(FileType type);

}  // namespace vesk::fs
