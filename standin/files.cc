/*
 * Builds, changes and inspects the tree directly, without a request. A path or fid is resolved by
 * Find or Get, and Make adds named nodes for the other makers. File bytes are split by Locate into
 * blocks, which lie in the file's own node or in one filelet per chunk; Read and Write walk them
 * piece by piece. Public methods take the tree's lock and call one another while holding it, so
 * that mutex must let its owner lock it again. Requests that cannot be met mostly end in an
 * exception.
 */
#include "standin/files.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "standin/tree.h"

namespace vesk::standin {
namespace {

// Where a file keeps the byte at some offset, and how many more follow it in the same block.
struct Spot {
  std::optional<uint64_t> chunk;  // nothing: in the primary
  // Counted from the start of the holder, primary or filelet, not of the file.
  uint64_t offset;
  uint64_t room;
};

// With a chunk size of 0 the whole file lies in the primary. Otherwise, taking blocks of 8 and
// chunks of 64 for illustration, offset 77 past the primary's part is chunk 1, offset 13, with 3
// bytes of room. Offsets in chunk 0 are not shifted by the primary's part, so the start of filelet
// 0 goes unused.
Spot Locate(const Node& file, uint64_t file_offset) {
  const uint64_t chunk_size = file.attr.chunksize();
  if (chunk_size == 0 || file_offset < kPrimaryBytes) {
    return {std::nullopt, file_offset, kBlockBytes - file_offset % kBlockBytes};
  }
  const uint64_t offset = file_offset % chunk_size;
  return {file_offset / chunk_size, offset,
          std::min(kBlockBytes - offset % kBlockBytes, chunk_size - offset)};
}

// Null means a hole: either the chunk has no filelet or the holder has no such block. Looking
// never creates one.
const Block* BlockAt(const Node& file, const Spot& spot) {
  if (spot.chunk && !file.filelets.contains(*spot.chunk)) return nullptr;
  const auto& blocks = spot.chunk ? file.filelets.at(*spot.chunk)->blocks : file.blocks;
  const auto found = blocks.find(spot.offset / kBlockBytes);
  return found != blocks.end() ? &found->second : nullptr;
}

void CompressInPlace(const fs::AttrMsg& layout, Block& block) {
  if (!layout.cancompress()) return;
  const auto type = static_cast<fs::FileCompressionType>(layout.compressortype());
  // The plain bytes stay beside the compressed ones, so Read need not decompress. When
  // CompressBlock gives nothing, the block is left as it was.
  if (std::optional<std::string> compressed = CompressBlock(type, block.plain)) {
    block.compression = type;
    block.compressed = std::move(*compressed);
  }
}

std::string Text(const Where& where) {
  if (const auto* path = std::get_if<std::string>(&where)) return *path;
  const auto& fid = std::get<fs::FidMsg>(where);
  return std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
         std::to_string(fid.uniq());
}

void Require(bool holds, const char* complaint, const Where& where) {
  if (!holds) throw std::invalid_argument(complaint + Text(where));
}

}  // namespace

bool SameFid(const fs::FidMsg& a, const fs::FidMsg& b) {
  return a.cid() == b.cid() && a.cinum() == b.cinum() && a.uniq() == b.uniq();
}

Layout::operator fs::SetattrMsg() const {
  fs::SetattrMsg attributes;
  attributes.set_chunksize(chunk_size);
  attributes.set_cancompress(compression != fs::FCT_OFF);
  // With compression off, cancompress alone says so; the type still names a real compressor rather
  // than FCT_OFF.
  attributes.set_compressortype(compression != fs::FCT_OFF ? compression : fs::FCT_OLDLZF);
  attributes.set_wiresecurityenabled(wire_security);
  return attributes;
}

fs::SetattrMsg Owned(uint32_t uid, uint32_t gid, uint32_t mode) {
  fs::SetattrMsg attributes;
  attributes.set_uid(uid);
  attributes.set_gid(gid);
  attributes.set_mode(mode);
  return attributes;
}

// Takes no lock itself, so callers must hold it for as long as they use the node. Once a name is
// not found, null is carried through the remaining names.
Node* Files::Find(const Where& where) const {
  if (const auto* fid = std::get_if<fs::FidMsg>(&where)) return tree_.Find(*fid);
  Node* node = tree_.VolumeRoot(kRootVolume);
  // A final slash shows as an empty name.
  for (const auto& name : std::filesystem::path(std::get<std::string>(where)).relative_path()) {
    // A volume link is followed only when another name comes after it. So "/a/link" is the link
    // itself, while "/a/link/" is the root of its volume. Symlinks are not followed.
    if (node != nullptr && node->Is(fs::FTVolLink)) node = tree_.VolumeRoot(node->attr.volname());
    if (node != nullptr && !name.empty()) node = node->Child(name);
  }
  return node;
}

Node& Files::Get(const Where& where) const {
  Node* node = Find(where);
  Require(node != nullptr, "the stand-in has no ", where);
  return *node;
}

Node& Files::Make(const std::string& path, fs::FileType type, const fs::SetattrMsg& attributes,
                  bool in_other_container) {
  const std::string parent = std::filesystem::path(path).parent_path();
  const std::string name = std::filesystem::path(path).filename();
  // MakeDir comes back here for its own parent, so "/a/b/c" first makes "/a", then "/a/b". The
  // recursion ends at the root, which Find resolves.
  if (!Exists(parent)) MakeDir(parent);
  // The slash leads through a parent that is a volume link, so the new node lands in the linked
  // volume.
  Node& directory = Get(parent + "/");
  // Checked before AddNode, so that a refused name leaves no unlinked node behind.
  Require(directory.Is(fs::FTDirectory) && Tree::CheckNewName(directory, name) == 0,
          "the stand-in cannot make ", path);
  uint32_t cid = directory.fid.cid();
  if (in_other_container) {
    cid = tree_.locations().AddContainer(tree_.locations().GetContainer(cid));
  }
  Node& node = tree_.AddNode(cid, type, directory, attributes);
  Tree::Link(directory, name, node);
  return node;
}

fs::FidMsg Files::MakeDir(const std::string& path, const fs::SetattrMsg& attributes) {
  std::lock_guard lock(tree_.mutex());
  return Make(path, fs::FTDirectory, attributes).fid;
}

fs::FidMsg Files::MakeDirInOtherContainer(const std::string& path) {
  std::lock_guard lock(tree_.mutex());
  return Make(path, fs::FTDirectory, {}, true).fid;
}

fs::FidMsg Files::MakeFile(const std::string& path, std::string_view contents,
                           const fs::SetattrMsg& attributes) {
  std::lock_guard lock(tree_.mutex());
  Node& file = Make(path, fs::FTRegular, attributes);
  Write(file.fid, 0, contents);
  // Set last, so that the requested time holds whatever the write did to it.
  if (attributes.has_mtime()) *file.attr.mutable_mtime() = attributes.mtime();
  return file.fid;
}

fs::FidMsg Files::MakeSymlink(const std::string& path, const std::string& target) {
  std::lock_guard lock(tree_.mutex());
  Node& link = Make(path, fs::FTSymlink, {});
  link.symlink_target = target;
  link.attr.set_size(target.size());
  return link.fid;
}

fs::FidMsg Files::MakeStore(const std::string& path, fs::FSKeyType key_type) {
  std::lock_guard lock(tree_.mutex());
  Node& store = Make(path, fs::FTKvstore, {});
  store.attr.set_keytype(key_type);
  return store.fid;
}

Volume Files::MakeVolume(const std::string& name, const std::string& mount_path) {
  std::lock_guard lock(tree_.mutex());
  tree_.AddVolume(name);
  // The volume must exist before its link is mounted. Without a mount path it gets no link at all.
  if (!mount_path.empty()) tree_.Mount(Get(MakeVolumeLink(mount_path, name)));
  return tree_.locations().FindVolume(name).value();
}

fs::FidMsg Files::MakeVolumeLink(const std::string& path, const std::string& volume,
                                 fs::VolLinkAttributeType type, bool hidden) {
  std::lock_guard lock(tree_.mutex());
  Node& link = Make(path, fs::FTVolLink, {});
  link.attr.set_volname(volume);
  link.attr.mutable_vollinkattr()->set_type(type);
  link.attr.mutable_vollinkattr()->set_hidden(hidden);
  return link.fid;
}

void Files::Remove(const std::string& path) {
  std::lock_guard lock(tree_.mutex());
  // The path is used without an added slash, so a volume link is destroyed itself, not the root it
  // leads to.
  tree_.Destroy(Get(path));
}

bool Files::Exists(const Where& where) const {
  std::lock_guard lock(tree_.mutex());
  return Find(where) != nullptr;
}

fs::FidMsg Files::Fid(const std::string& path) const {
  std::lock_guard lock(tree_.mutex());
  return Get(path).fid;
}

fs::AttrMsg Files::Attr(const Where& where) const {
  std::lock_guard lock(tree_.mutex());
  return Get(where).Attributes();
}

void Files::SetAttr(const Where& where, const fs::SetattrMsg& attributes) {
  std::lock_guard lock(tree_.mutex());
  Require(tree_.SetAttributes(Get(where), attributes) == 0, "those attributes do not fit ", where);
}

std::vector<std::string> Files::List(const Where& directory) const {
  std::lock_guard lock(tree_.mutex());
  const auto* path = std::get_if<std::string>(&directory);
  std::vector<std::string> names;
  // The slash makes the path of a volume link list the linked volume; a fid is taken as it is.
  for (const auto& entry : Get(path != nullptr ? Where(*path + "/") : directory).children) {
    names.push_back(entry.first);
  }
  return names;
}

std::string Files::SymlinkTarget(const Where& link) const {
  std::lock_guard lock(tree_.mutex());
  return Get(link).symlink_target;
}

std::string Files::Contents(const Where& file) const { return Read(file, 0, UINT64_MAX); }

std::string Files::Read(const Where& file, uint64_t offset, uint64_t length) const {
  std::lock_guard lock(tree_.mutex());
  const Node& node = Get(file);
  const uint64_t size = node.attr.size();
  // The inner minimum keeps the subtraction from wrapping. For a size of 10 and a length of 100,
  // offset 4 gives 6 bytes and offset 12 gives none.
  std::string bytes(std::min(length, size - std::min(size, offset)), '\0');
  for (uint64_t done = 0; done < bytes.size();) {
    const Spot spot = Locate(node, offset + done);
    const uint64_t step = std::min(spot.room, bytes.size() - done);
    // A hole needs no copy, as the string is already filled with zeros.
    if (const Block* block = BlockAt(node, spot)) {
      block->plain.copy(&bytes[done], step, spot.offset % kBlockBytes);
    }
    done += step;
  }
  return bytes;
}

void Files::Write(const Where& file, uint64_t offset, std::string_view bytes) {
  std::lock_guard lock(tree_.mutex());
  Node& node = Get(file);
  Require(node.Is(fs::FTRegular), "not a regular file: ", file);
  // Each turn stays within one block and one holder. Empty input changes nothing, not even the
  // size.
  while (!bytes.empty()) {
    const Spot spot = Locate(node, offset);
    const std::string_view piece = bytes.substr(0, spot.room);
    Node& holder = spot.chunk ? tree_.Filelet(node, *spot.chunk) : node;
    holder.StorePlain(spot.offset, piece);
    holder.NoteWrittenUpTo(spot.offset + piece.size());
    // Only whole blocks past the primary's part are compressed. A piece can be that long only if
    // it starts on a block boundary. The layout comes from the file, even when a filelet holds the
    // block.
    if (offset >= kPrimaryBytes && piece.size() == kBlockBytes) {
      CompressInPlace(node.attr, holder.blocks[spot.offset / kBlockBytes]);
    }
    offset += piece.size();
    bytes.remove_prefix(piece.size());
  }
}

void Files::SetSize(const Where& file, uint64_t size) {
  fs::SetattrMsg attributes;
  attributes.set_size64(size);
  SetAttr(file, attributes);
}

fs::FileCompressionType Files::CompressionAt(const Where& file, uint64_t offset) const {
  std::lock_guard lock(tree_.mutex());
  const Node& node = Get(file);
  const Block* block = BlockAt(node, Locate(node, offset));
  // A hole and an uncompressed block both answer FCT_OFF.
  return block != nullptr ? block->compression : fs::FCT_OFF;
}

std::optional<fs::FidMsg> Files::Filelet(const Where& file, uint64_t chunk) const {
  std::lock_guard lock(tree_.mutex());
  const Node& node = Get(file);
  if (!node.filelets.contains(chunk)) return std::nullopt;
  return node.filelets.at(chunk)->fid;
}

fs::FidMsg Files::ReplaceFilelet(const Where& file, uint64_t chunk) {
  std::lock_guard lock(tree_.mutex());
  Node& node = Get(file);
  Node& old = *node.filelets.at(chunk);
  // Blocks and size are saved first, as `old` must not be touched after Destroy. With the old
  // filelet gone, Filelet makes a new one, which takes them over: the contents stay while the fid
  // changes. A chunk without a filelet throws at the lookup above.
  auto blocks = std::move(old.blocks);
  const uint64_t size = old.attr.size();
  tree_.Destroy(old);
  Node& replacement = tree_.Filelet(node, chunk);
  replacement.blocks = std::move(blocks);
  replacement.attr.set_size(size);
  return replacement.fid;
}

void Files::Put(const Where& store, const fs::KvStoreKey& key, const std::string& value) {
  std::lock_guard lock(tree_.mutex());
  Node& node = Get(store);
  Require(node.Is(fs::FTKvstore) && node.attr.keytype() == key.type(),
          "not a store for such keys: ", store);
  // Putting the same key again overwrites its entry. The index is only derived from the key, so
  // the message keeps the key as well.
  fs::KvMsg& entry = node.entries[OrderOf(key)];
  *entry.mutable_key() = key;
  entry.set_value(value);
}

}  // namespace vesk::standin
