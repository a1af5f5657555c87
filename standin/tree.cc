/*
 * Keeps a cluster's files, directories, links and stores in memory, in one map from fid to node,
 * and carries out changes to them. Nodes refer to each other by plain pointers into that map; they
 * stay good until the node is erased, so Destroy undoes these references first. Open settles
 * whether the server, the object and the user allow a request. AddNode makes an object without a
 * name, and Link then puts it into a directory. Data past the first part of a chunked file lies in
 * nodes that Filelet makes on demand, and Resize cuts both kinds.
 */
#include "standin/tree.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "standin/files.h"

namespace vesk::standin {
namespace {

// A root's inode and uniq are the same in every container, so RootFid needs nothing but the
// container. Other fids count up from higher numbers and so stay clear of the roots.
constexpr uint32_t kRootInode = 16;
constexpr uint32_t kRootUniq = 2;
constexpr uint32_t kFirstInode = 32;
constexpr uint32_t kFirstUniq = 1000;
constexpr uint32_t kOpenToAll = 0777;
constexpr int kReportedReplicas = 3;
constexpr int kOwnerShift = 6;
constexpr int kGroupShift = 3;

// Time in ticks of 100 microseconds, split into whole seconds and the ticks left over: 1.234567 s
// is 12345 ticks, which gives sec 1 and husec 2345.
fs::FileTimeMsg Now() {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000>>;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks = std::chrono::duration_cast<Ticks>(now).count();
  fs::FileTimeMsg time;
  time.set_sec(static_cast<uint32_t>(ticks / Ticks::period::den));
  time.set_husec(static_cast<uint32_t>(ticks % Ticks::period::den));
  return time;
}

void Touch(Node& node) { *node.attr.mutable_mtime() = *node.attr.mutable_ctime() = Now(); }

// Just what a new object takes over from its model; owner, mode and times are not part of it.
void CopyLayout(const fs::AttrMsg& from, fs::AttrMsg& to) {
  to.set_chunksize(from.chunksize());
  to.set_cancompress(from.cancompress());
  to.set_compressortype(from.compressortype());
  to.set_wiresecurityenabled(from.wiresecurityenabled());
}

// All but the size.
void CopyPresentFields(const fs::SetattrMsg& from, fs::AttrMsg& to) {
  if (from.has_mode()) to.set_mode(from.mode());
  if (from.has_uid()) to.set_uid(from.uid());
  if (from.has_gid()) to.set_gid(from.gid());
  if (from.has_atime()) *to.mutable_atime() = from.atime();
  if (from.has_mtime()) *to.mutable_mtime() = from.mtime();
  // These two come after the client's own times, so the server's clock wins when a request has
  // both.
  if (from.setserveratime()) *to.mutable_atime() = Now();
  if (from.setservermtime()) *to.mutable_mtime() = Now();
  if (from.has_replicationfactor()) to.set_numreplicas(static_cast<int>(from.replicationfactor()));
  if (from.has_chunksize()) to.set_chunksize(from.chunksize());
  if (from.has_cancompress()) to.set_cancompress(from.cancompress());
  if (from.has_compressortype()) to.set_compressortype(from.compressortype());
  if (from.has_wiresecurityenabled()) to.set_wiresecurityenabled(from.wiresecurityenabled());
  if (from.has_keytype()) to.set_keytype(from.keytype());
  if (from.has_vollinkattr()) *to.mutable_vollinkattr() = from.vollinkattr();
}

// Forgets what a file or filelet stores from `end` on.
void CutAt(Node& node, uint64_t end) {
  // With blocks of B bytes and an end of 2B + 100, `within` is 100: block 2 keeps its first 100
  // bytes and gets zeros after them, and blocks from 3 on go. Without the zeros, the old bytes
  // would show again once the file grew.
  const uint64_t within = end % kBlockBytes;
  if (within != 0 && node.blocks.contains(end / kBlockBytes)) {
    node.StorePlain(end, std::string(kBlockBytes - within, '\0'));
  }
  node.blocks.erase(node.blocks.lower_bound(end / kBlockBytes + (within != 0)), node.blocks.end());
  node.attr.set_size(std::min(node.attr.size(), end));
}

}  // namespace

// Number keys sort by value, with an empty string beside it; other keys share the number 0 and
// sort by their bytes.
KeyOrder OrderOf(const fs::KvStoreKey& key) {
  if (key.type() == fs::UintKey) return {key.intkey(), ""};
  if (key.type() == fs::LongKey) return {key.longkey(), ""};
  return {0, key.varkey()};
}

// A volume's root has no parent, so its ".." is the root itself.
Node* Node::Child(const std::string& child_name) {
  if (child_name == ".") return this;
  if (child_name == "..") return parent != nullptr ? parent : this;
  const auto found = children.find(child_name);
  return found != children.end() ? found->second : nullptr;
}

// Just one class of mode bits counts: the owner's, else the group's, else the others'. For mode
// 0750 and a group member the bits are 5; asking to search and write (3) leaves 5 & 3 = 1, so it
// is refused. A filelet is judged by its file's owner and mode.
bool Node::Permits(const fs::CredentialsMsg& user, int permissions) const {
  if (!user.has_uid()) return false;  // would otherwise read as the superuser
  if (user.uid() == 0) return true;
  const fs::AttrMsg& owned = File().attr;
  const bool in_group = std::ranges::count(user.gids(), owned.gid()) > 0;
  const int shift = user.uid() == owned.uid() ? kOwnerShift : in_group ? kGroupShift : 0;
  return (static_cast<int>(owned.mode() >> shift) & permissions) == permissions;
}

// A filelet shows its file's attributes but its own type and size. The block count of a file
// includes the blocks in its filelets.
fs::AttrMsg Node::Attributes() const {
  fs::AttrMsg result = File().attr;
  result.set_type(attr.type());
  result.set_size(attr.size());
  uint64_t stored = blocks.size();
  for (const auto& entry : filelets) stored += entry.second->blocks.size();
  result.set_nblocks(stored);
  return result;
}

std::string Node::PathInVolume() const {
  std::string path;
  for (const Node* node = this; node->parent != nullptr; node = node->parent) {
    path = "/" + node->name + path;
  }
  return path.empty() ? "/" : path;
}

// With chunks of 262144 bytes, the filelet of chunk 0 refuses offset 0, because the file's first
// 65536 bytes belong to the primary, but takes offset 65536. The primary refuses any byte from
// 65536 on. Testing `offset <= end` first keeps the unsigned subtraction from wrapping.
bool Node::Covers(uint64_t offset, uint64_t length) const {
  const uint64_t chunk_size = File().attr.chunksize();
  if (chunk_size == 0) return true;
  const uint64_t end = primary != nullptr ? chunk_size : kPrimaryBytes;
  const bool belongs_to_primary = StartInFile() + offset < kPrimaryBytes;
  return offset <= end && length <= end - offset && !(primary != nullptr && belongs_to_primary);
}

// A block not stored before starts as zeros, so bytes around the new ones read as zero. The
// compressed form is dropped because it no longer matches the plain bytes.
void Node::StorePlain(uint64_t offset, std::string_view bytes) {
  Block& block = blocks[offset / kBlockBytes];
  block.plain.replace(offset % kBlockBytes, bytes.size(), bytes);
  block.compression = fs::FCT_OFF;
  block.compressed.clear();
}

// `end` counts within the node, while the file's size counts from the file's start: 100 bytes in
// the filelet of chunk 1, with chunks of 262144, make the file at least 262244 long. The times
// change on the file, not on the filelet.
void Node::NoteWrittenUpTo(uint64_t end) {
  attr.set_size(std::max(attr.size(), end));
  File().attr.set_size(std::max(File().attr.size(), StartInFile() + end));
  Touch(File());
}

Node* Tree::Find(const fs::FidMsg& fid) {
  const auto found = nodes_.find(KeyOf(fid));
  return found != nodes_.end() ? &found->second : nullptr;
}

Node* Tree::VolumeRoot(const std::string& volume) {
  const std::optional<Volume> found = locations_.FindVolume(volume);
  return found ? Find(RootFid(found->root_container)) : nullptr;
}

fs::FidMsg Tree::RootFid(uint32_t cid) {
  fs::FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(kRootInode);
  fid.set_uniq(kRootUniq);
  return fid;
}

// The checks run from server to object to user, and the first that fails gives the status. `*node`
// stays untouched if the server is not admitted, and is null for ESTALE.
int Tree::Open(int server, const fs::FidMsg& fid, Access access, const fs::CredentialsMsg& user,
               int permissions, Node** node) {
  if (int status = locations_.Admit(server, fid.cid(), access)) return status;
  *node = Find(fid);
  if (*node == nullptr) return ESTALE;
  return (*node)->Permits(user, permissions) ? 0 : EACCES;
}

// Opens with no permission asked at first, so that something other than a directory gives ENOTDIR,
// whatever its mode.
int Tree::OpenDirectory(int server, const fs::FidMsg& fid, const fs::CredentialsMsg& user,
                        Node** node) {
  if (int status = Open(server, fid, Access::kUpdate, user, kAnyone, node)) return status;
  if (!(*node)->Is(fs::FTDirectory)) return ENOTDIR;
  return (*node)->Permits(user, kMaySearch | kMayWrite) ? 0 : EACCES;
}

// The names "." and ".." end in EEXIST, since Child finds them in any directory.
int Tree::CheckNewName(Node& directory, const std::string& name) {
  if (name.size() > NAME_MAX) return ENAMETOOLONG;
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  return directory.Child(name) != nullptr ? EEXIST : 0;
}

Node& Tree::Insert(const fs::FidMsg& fid, fs::FileType type) {
  Node& node = nodes_[KeyOf(fid)];
  node.fid = fid;
  node.attr.set_type(type);
  node.attr.set_subtype(fs::FSTInval);
  node.attr.set_mode(kOpenToAll);
  node.attr.set_uid(geteuid());
  node.attr.set_gid(getegid());
  node.attr.set_size(0);
  node.attr.set_numreplicas(kReportedReplicas);
  Touch(node);
  *node.attr.mutable_atime() = node.attr.mtime();
  return node;
}

// The root volume must be in place by the time its layout is copied, so it has to be the first one
// added.
Node& Tree::AddVolume(const std::string& name) {
  Node& root = Insert(RootFid(locations_.AddVolume(name).root_container), fs::FTDirectory);
  CopyLayout(VolumeRoot(kRootVolume)->attr, root.attr);
  return root;
}

// The model's layout goes in first, so that the request's own fields override it.
Node& Tree::AddNode(uint32_t cid, fs::FileType type, const Node& model,
                    const fs::SetattrMsg& attributes) {
  Node& node = Insert(NewFid(cid), type);
  CopyLayout(model.attr, node.attr);
  CopyPresentFields(attributes, node.attr);
  return node;
}

// One counter serves all containers: the first fid ends in 32 and 1000, the next in 33 and 1001.
// It does not step back when a node is destroyed, so an old fid leads to ESTALE and not to a newer
// object.
fs::FidMsg Tree::NewFid(uint32_t cid) {
  fs::FidMsg fid;
  fid.set_cid(cid);
  fid.set_cinum(kFirstInode + fids_made_);
  fid.set_uniq(kFirstUniq + fids_made_);
  ++fids_made_;
  return fid;
}

// The counter is shared by all volumes. With three containers, a count of 4 picks the one at index
// 1.
uint32_t Tree::NextDataContainer(const Node& node) {
  const std::vector<uint32_t> choice =
      locations_.FindVolume(VolumeOf(node)).value().data_containers;
  return choice.at(containers_chosen_++ % choice.size());
}

uint32_t Tree::VolumeOf(const Node& node) const {
  return locations_.GetContainer(node.fid.cid()).volume_id;
}

// Goes through all nodes. A file with 3 blocks adds 4 here; its filelets count in the containers
// of their own fids.
uint64_t Tree::BlocksInContainer(uint32_t cid) const {
  uint64_t blocks = 0;
  for (const auto& [key, node] : nodes_) {
    if (node.fid.cid() == cid) blocks += 1 + node.blocks.size();  // one for the node itself
  }
  return blocks;
}

// The name must be free and the node unlinked, since nothing is checked here. Cookies start at 3
// and are not given out again in the same directory, so a listing can go on from a cookie even
// after entries were removed.
void Tree::Link(Node& directory, const std::string& name, Node& node) {
  node.parent = &directory;
  node.name = name;
  node.cookie = ++directory.last_cookie;
  directory.children[name] = directory.children_by_cookie[node.cookie] = &node;
  Touch(directory);
}

// Takes away the name only; the node stays in the map and can be linked again. Does nothing to a
// node without a parent.
void Tree::Unlink(Node& node) {
  Node* directory = std::exchange(node.parent, nullptr);
  if (directory == nullptr) return;
  directory->children.erase(node.name);
  directory->children_by_cookie.erase(node.cookie);
  Touch(*directory);
}

void Tree::Destroy(Node& node) {
  while (!node.children.empty()) Destroy(*node.children.begin()->second);
  while (!node.filelets.empty()) Destroy(*node.filelets.begin()->second);
  // Besides dropping a pointer that would dangle, this is what lets the loop over the filelets
  // end.
  if (node.primary != nullptr) node.primary->filelets.erase(node.chunk);
  // Another link to the same volume may be its mount point; in that case the volume stays mounted.
  if (node.Is(fs::FTVolLink) && locations_.FindVolume(node.attr.volname())) {
    locations_.EditVolume(node.attr.volname(), [&](Volume& volume) {
      if (SameFid(volume.mount_point, node.fid)) volume.mounted = false;
    });
  }
  Unlink(node);
  // Has to be last, as `node` is gone after it.
  nodes_.erase(KeyOf(node.fid));
}

void Tree::Mount(const Node& link) {
  locations_.EditVolume(link.attr.volname(), [&](Volume& volume) {
    volume.mounted = true;
    volume.mount_point = link.fid;
  });
}

// Both refusals come before the first change, so a failed request leaves the node as it was.
int Tree::SetAttributes(Node& node, const fs::SetattrMsg& attributes) {
  const bool resize = attributes.has_size64() || attributes.has_size();
  const uint64_t size = attributes.has_size64() ? attributes.size64()
                        : attributes.has_size() ? attributes.size()
                                                : node.attr.size();
  const bool rechunk =
      attributes.has_chunksize() && attributes.chunksize() != node.attr.chunksize();
  if (resize && !node.Is(fs::FTRegular)) return node.Is(fs::FTDirectory) ? EISDIR : EINVAL;
  // `size` is the size after the request, so cutting a file to 65536 bytes or less and changing
  // its chunk size can go together.
  if (rechunk && size > kPrimaryBytes) return EINVAL;  // the data would lie in the wrong filelets
  // Comes before the copying, because Resize places the filelets by the old chunk size and sets
  // the times, which the request's own times must then replace.
  if (resize) Resize(node, size);
  CopyPresentFields(attributes, node.attr);
  return 0;
}

void Tree::Resize(Node& file, uint64_t size) {
  // Loops over a copy, since Destroy removes the filelet from the file's map. With chunks of
  // 262144 and a new size of 300000, the filelet of chunk 1 is cut at 37856 and that of chunk 2,
  // which starts at 524288, is destroyed.
  for (const auto& [chunk, filelet] : std::map(file.filelets)) {
    if (size <= std::max(filelet->StartInFile(), kPrimaryBytes)) {
      Destroy(*filelet);
    } else {
      CutAt(*filelet, size - filelet->StartInFile());
    }
  }
  CutAt(file, size);
  // CutAt never raises the size, so growth happens here; the added range has no blocks.
  file.attr.set_size(size);
  Touch(file);
}

// The reference points into the file's map, so setting it also registers the new filelet. The
// filelet has no parent or name and is found through its file or by its fid.
Node& Tree::Filelet(Node& file, uint64_t chunk) {
  Node*& filelet = file.filelets[chunk];
  if (filelet == nullptr) {
    filelet = &Insert(NewFid(NextDataContainer(file)), fs::FTFilelet);
    filelet->primary = &file;
    filelet->chunk = chunk;
  }
  return *filelet;
}

}  // namespace vesk::standin
