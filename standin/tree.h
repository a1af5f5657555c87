// The objects that a cluster's file servers hold. All replicas share this one copy; which server
// may touch an object is a matter for Locations.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "standin/blocks.h"
#include "standin/locations.h"

namespace vesk::standin {

// A chunked file keeps this much under its own fid and the rest in filelets.
inline constexpr uint64_t kPrimaryBytes = 65536;

// Listing positions: 0 is the start, and "." and ".." come first.
inline constexpr uint64_t kCookieAfterDot = 1;
inline constexpr uint64_t kCookieAfterDotDot = 2;

// Bits of a mode. 0 asks for no permission.
enum Permission { kAnyone = 0, kMaySearch = 1, kMayWrite = 2, kMayRead = 4 };

struct Block {
  std::string plain = std::string(kBlockBytes, '\0');
  fs::FileCompressionType compression = fs::FCT_OFF;
  std::string compressed = {};  // as the client sent it
};

// Sorts the keys of a store, whatever their type.
using KeyOrder = std::pair<uint64_t, std::string>;
KeyOrder OrderOf(const fs::KvStoreKey& key);

// A file, filelet, directory, link or store. Each kind uses only its own members.
struct Node {
  bool Is(fs::FileType type) const { return attr.type() == type; }
  // The file that a filelet is part of; otherwise the node itself.
  Node& File() { return primary != nullptr ? *primary : *this; }
  const Node& File() const { return primary != nullptr ? *primary : *this; }

  // The entry of a directory; also knows "." and "..".
  Node* Child(const std::string& child_name);
  bool Permits(const fs::CredentialsMsg& user, int permissions) const;
  fs::AttrMsg Attributes() const;
  std::string PathInVolume() const;

  // Of a file or filelet. Offsets count as in requests: within the node.
  uint64_t StartInFile() const { return chunk * File().attr.chunksize(); }
  bool Covers(uint64_t offset, uint64_t length) const;
  void StorePlain(uint64_t offset, std::string_view bytes);  // within one block
  void NoteWrittenUpTo(uint64_t end);

  fs::FidMsg fid;
  fs::AttrMsg attr;
  Node* parent = nullptr;  // null for a volume's root, a filelet and what has no name yet
  std::string name;
  uint64_t cookie = 0;

  std::map<std::string, Node*> children;
  std::map<uint64_t, Node*> children_by_cookie;
  uint64_t last_cookie = kCookieAfterDotDot;

  std::string symlink_target;

  std::map<uint64_t, Block> blocks;    // by block number within this node
  std::map<uint64_t, Node*> filelets;  // by chunk
  Node* primary = nullptr;
  uint64_t chunk = 0;

  std::map<KeyOrder, fs::KvMsg> entries;
};

// Hold mutex() for every call, and for as long as a node is in use. It is taken before the lock of
// Locations. Results are 0 or the status to answer with.
class Tree {
 public:
  using FidKey = std::tuple<uint32_t, uint32_t, uint32_t>;
  static FidKey KeyOf(const fs::FidMsg& fid) { return {fid.cid(), fid.cinum(), fid.uniq()}; }

  explicit Tree(Locations& locations) : locations_(locations) {}

  std::recursive_mutex& mutex() { return mutex_; }
  Locations& locations() { return locations_; }

  Node* Find(const fs::FidMsg& fid);
  Node* VolumeRoot(const std::string& volume);
  static fs::FidMsg RootFid(uint32_t cid);

  // What every request starts with: `server` may serve the fid, it exists, and `user` may do that.
  int Open(int server, const fs::FidMsg& fid, Access access, const fs::CredentialsMsg& user,
           int permissions, Node** node);
  // The same for a directory whose entries are to change.
  int OpenDirectory(int server, const fs::FidMsg& fid, const fs::CredentialsMsg& user, Node** node);
  // 0 when `directory` can take an entry of that name.
  static int CheckNewName(Node& directory, const std::string& name);

  Node& AddVolume(const std::string& name);
  // Without a name so far. It has the layout of `model` except where `attributes` differ.
  Node& AddNode(uint32_t cid, fs::FileType type, const Node& model,
                const fs::SetattrMsg& attributes);
  // A fid that nothing else has or will have.
  fs::FidMsg NewFid(uint32_t cid);
  // Takes turns among the data containers of the node's volume.
  uint32_t NextDataContainer(const Node& node);
  uint32_t VolumeOf(const Node& node) const;
  uint64_t BlocksInContainer(uint32_t cid) const;

  static void Link(Node& directory, const std::string& name, Node& node);
  static void Unlink(Node& node);
  // With its name, its filelets and everything below it. Unmounts a volume mounted there.
  void Destroy(Node& node);
  void Mount(const Node& link);

  int SetAttributes(Node& node, const fs::SetattrMsg& attributes);
  // Makes the filelet if the chunk has none.
  Node& Filelet(Node& file, uint64_t chunk);

 private:
  Node& Insert(const fs::FidMsg& fid, fs::FileType type);
  void Resize(Node& file, uint64_t size);

  Locations& locations_;
  std::recursive_mutex mutex_;
  std::map<FidKey, Node> nodes_;
  uint32_t fids_made_ = 0;
  uint32_t containers_chosen_ = 0;
};

}  // namespace vesk::standin
