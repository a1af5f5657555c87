// Direct access to a cluster's namespace and data, bypassing client, servers and permissions: for
// arranging a test and for checking what was stored. Thread-safe.
//
// Paths start at the cluster's root and cross volume links, but follow no symbolic link. The Make
// functions create missing parents. What they make belongs to this process's user, is open to all
// and inherits the parent's layout, unless `attributes` say otherwise. Anything impossible throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fs/proto/common.pb.h"
#include "standin/locations.h"

namespace vesk::fs {
class KvStoreKey;
}

namespace vesk::standin {

class Tree;
struct Node;

// A path or a fid.
using Where = std::variant<std::string, fs::FidMsg>;

bool SameFid(const fs::FidMsg& a, const fs::FidMsg& b);

// How a file's data is stored and carried. Converts to the attributes that say so:
// `files.SetAttr("/", Layout{.chunk_size = 1 << 18, .compression = fs::FCT_LZ4})`.
struct Layout {
  operator fs::SetattrMsg() const;

  uint64_t chunk_size = 256 << 20;
  fs::FileCompressionType compression = fs::FCT_OFF;
  bool wire_security = false;
};

// The attributes that set an owner and a mode.
fs::SetattrMsg Owned(uint32_t uid, uint32_t gid, uint32_t mode);

class Files {
 public:
  explicit Files(Tree& tree) : tree_(tree) {}

  fs::FidMsg MakeDir(const std::string& path, const fs::SetattrMsg& attributes = {});
  // A directory in another container than its parent's, at which a path walk stops.
  fs::FidMsg MakeDirInOtherContainer(const std::string& path);
  // Whole blocks beyond the first 64 KiB are stored compressed if the file's layout says so.
  fs::FidMsg MakeFile(const std::string& path, std::string_view contents = "",
                      const fs::SetattrMsg& attributes = {});
  fs::FidMsg MakeSymlink(const std::string& path, const std::string& target);
  fs::FidMsg MakeStore(const std::string& path, fs::FSKeyType key_type);
  // Mounted at `mount_path`, unless that is empty.
  Volume MakeVolume(const std::string& name, const std::string& mount_path = "");
  // The volume need not exist.
  fs::FidMsg MakeVolumeLink(const std::string& path, const std::string& volume,
                            fs::VolLinkAttributeType type = fs::VolLinkAttrTypeDefault,
                            bool hidden = false);
  // With everything below it.
  void Remove(const std::string& path);

  // A volume link as the last name is not crossed, unless a slash follows it.
  bool Exists(const Where& where) const;
  fs::FidMsg Fid(const std::string& path) const;
  fs::AttrMsg Attr(const Where& where) const;
  void SetAttr(const Where& where, const fs::SetattrMsg& attributes);
  // Sorted, without "." and "..".
  std::vector<std::string> List(const Where& directory) const;
  std::string SymlinkTarget(const Where& link) const;

  std::string Contents(const Where& file) const;
  std::string Read(const Where& file, uint64_t offset, uint64_t length) const;
  void Write(const Where& file, uint64_t offset, std::string_view bytes);
  void SetSize(const Where& file, uint64_t size);
  // How the block at that file offset is stored; FCT_OFF when plain or missing.
  fs::FileCompressionType CompressionAt(const Where& file, uint64_t offset) const;
  // Nothing for a hole.
  std::optional<fs::FidMsg> Filelet(const Where& file, uint64_t chunk) const;
  // Moves the chunk's data to a new filelet, so that the old fid is stale.
  fs::FidMsg ReplaceFilelet(const Where& file, uint64_t chunk);

  void Put(const Where& store, const fs::KvStoreKey& key, const std::string& value);

 private:
  Node* Find(const Where& where) const;
  Node& Get(const Where& where) const;
  Node& Make(const std::string& path, fs::FileType type, const fs::SetattrMsg& attributes,
             bool in_other_container = false);

  Tree& tree_;
};

}  // namespace vesk::standin
