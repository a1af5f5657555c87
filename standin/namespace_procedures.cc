// Walking, listing and changing directories, and attributes.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "standin/file_service.h"

namespace vesk::standin {
namespace {

bool IsOrdinaryName(const std::string& name) { return name != "." && name != ".."; }

// Moves `node` to its entry of that name.
int Descend(const Visit& visit, const std::string& name, Node*& node) {
  // A walk that was interrupted at its last name goes on with a lone ".", whatever it found there.
  if (name == "." && node->Is(fs::FTRegular)) return 0;
  // The order decides which error wins: a file used as a directory gives ENOTDIR before any right
  // is looked at, and a missing name gives ENOENT only to a user who may search.
  if (!node->Is(fs::FTDirectory)) return ENOTDIR;
  if (name != "." && !node->Permits(visit.user, kMaySearch)) return EACCES;
  if (name.size() > NAME_MAX) return ENAMETOOLONG;
  if (name.empty() || name.find('/') != std::string::npos) return EINVAL;
  node = node->Child(name);
  return node != nullptr ? 0 : ENOENT;
}

fs::PathWalkStatus WalkStatusAt(const Node& node, uint32_t walked_container) {
  // Links come first, so a link is reported as one even when it lies in another container.
  if (node.Is(fs::FTSymlink)) return fs::WalkAbortedAtSymlink;
  if (node.Is(fs::FTVolLink)) return fs::WalkAbortedAtVolLink;
  return node.fid.cid() != walked_container ? fs::WalkAbortedAtContainer : fs::WalkDone;
}

int Walk(const Visit& visit, const fs::PathWalkPlusRequest& request,
         fs::PathWalkPlusResponse& response) {
  // Set before anything can fail, so that each early return leaves this status, beside the
  // components already reached.
  response.set_pstatus(fs::WalkAbortedOnError);
  Node* node;
  if (int status = visit.Open(request.parent(), Access::kRead, kAnyone, &node)) return status;
  if (request.pathcomponents().empty()) return EINVAL;
  fs::PathWalkStatus outcome = fs::WalkDone;
  for (const std::string& name : request.pathcomponents()) {
    if (int status = Descend(visit, name, node)) return status;
    fs::PathWalkComponentResult* result = response.add_presult();
    *result->mutable_node() = node->fid;
    *result->mutable_attr() = node->Attributes();
    // The entry that ends a walk is still reported, and the function returns 0. Walking a/b/c from
    // container 2049, with directory b in 2050, yields a and b with WalkAbortedAtContainer; c is
    // not looked up.
    outcome = WalkStatusAt(*node, request.parent().cid());
    if (outcome != fs::WalkDone) break;
  }
  response.set_pstatus(outcome);
  return 0;
}

int Getattr(const Visit& visit, const fs::GetattrRequest& request, fs::GetattrResponse& response) {
  Node* node;
  if (int status = visit.Open(request.node(), Access::kRead, kAnyone, &node)) return status;
  *response.mutable_attr() = node->Attributes();
  return 0;
}

int Setattr(const Visit& visit, const fs::SetattrRequest& request, fs::SetattrResponse& response) {
  Node* node;
  if (int status = visit.Open(request.node(), Access::kUpdate, kAnyone, &node)) return status;
  const fs::SetattrMsg& changes = request.sattr();
  const bool owner = visit.user.uid() == 0 || visit.user.uid() == node->attr.uid();
  const bool changes_rights = changes.has_mode() || changes.has_uid() || changes.has_gid();
  if (!owner && changes_rights) return EPERM;
  // Mode, uid and gid take the owner or uid 0, whatever the write right. Other changes take the
  // write right from anyone else, and a new size takes it from the owner too: an owner who may not
  // write can change the mode but not the size.
  if ((!owner || changes.has_size64()) && !node->Permits(visit.user, kMayWrite)) return EACCES;
  if (int status = visit.tree.SetAttributes(*node, changes)) return status;
  if (request.needrespattrs()) *response.mutable_attr() = node->Attributes();
  return 0;
}

template <fs::FileType kType, typename Request, typename Response>
int CreateEntry(const Visit& visit, const Request& request, Response& response) {
  Node* node;
  const int status = visit.Create(request.parent(), request.name(), kType, request.sattr(), &node);
  // EEXIST goes on, because Visit::Create() has then pointed `node` at the entry that has the
  // name. The response describes that entry, whatever its type, and the status is still EEXIST.
  if (status != 0 && status != EEXIST) return status;
  *response.mutable_child() = node->fid;
  if (request.needrespattrs()) *response.mutable_postchildattr() = node->Attributes();
  if (request.needcontainersize()) {
    response.set_containernumblocks(visit.tree.BlocksInContainer(request.parent().cid()));
  }
  return status;
}

int Symlink(const Visit& visit, const fs::SymlinkRequest& request, fs::SymlinkResponse& response) {
  Node* link;
  const int status =
      visit.Create(request.parent(), request.name(), fs::FTSymlink, request.sattr(), &link);
  // Here EEXIST ends the call too: going on would overwrite the target of the existing entry.
  if (status != 0) return status;
  link->symlink_target = request.symname();
  link->attr.set_size(request.symname().size());
  *response.mutable_child() = link->fid;
  return 0;
}

int Readlink(const Visit& visit, const fs::ReadlinkRequest& request,
             fs::ReadlinkResponse& response) {
  Node* link;
  if (int status = visit.Open(request.node(), Access::kRead, kAnyone, &link)) return status;
  if (!link->Is(fs::FTSymlink)) return EINVAL;
  response.set_symname(link->symlink_target);
  return 0;
}

// 0 when `node` may go, at the request of one who expects a directory or who does not.
int CheckRemoval(const Node& node, bool as_directory) {
  // A volume link is refused both ways, with EISDIR here and ENOTDIR below, so neither unlink nor
  // rmdir removes it.
  if (!as_directory) return node.Is(fs::FTDirectory) || node.Is(fs::FTVolLink) ? EISDIR : 0;
  if (!node.Is(fs::FTDirectory)) return ENOTDIR;
  return node.children.empty() ? 0 : ENOTEMPTY;
}

template <bool kAsDirectory, typename Request, typename Response>
int RemoveEntry(const Visit& visit, const Request& request, Response&) {
  Node* node;
  if (int status = visit.OpenEntry(request.parent(), request.name(), &node)) return status;
  if (int status = CheckRemoval(*node, kAsDirectory)) return status;
  visit.tree.Destroy(*node);
  return 0;
}

// Climbs the parents until it meets `ancestor` or runs out. A node counts as within itself.
bool IsWithin(const Node* node, const Node& ancestor) {
  while (node != nullptr && node != &ancestor) node = node->parent;
  return node != nullptr;
}

int Move(Tree& tree, Node& node, Node& directory, const std::string& name) {
  // Moving a directory below itself, such as a to a/b/c, would cut it off from the root in a
  // cycle.
  if (!IsOrdinaryName(name) || IsWithin(&directory, node)) return EINVAL;
  const int taken = Tree::CheckNewName(directory, name);
  if (taken == EEXIST) {
    Node& replaced = *directory.Child(name);
    // Renaming an entry to its own name has to stop here, or Destroy() would take the node that is
    // being moved.
    if (&replaced == &node) return 0;
    // A directory replaces only an empty directory, and anything else only what unlink would
    // remove. No check follows this one, so a refused move leaves the tree as it was.
    if (int status = CheckRemoval(replaced, node.Is(fs::FTDirectory))) return status;
    tree.Destroy(replaced);
  } else if (taken != 0) {
    return taken;
  }
  Tree::Unlink(node);
  Tree::Link(directory, name, node);
  return 0;
}

int Rename(const Visit& visit, const fs::RenameRequest& request, fs::RenameResponse& response) {
  Tree& tree = visit.tree;
  Node* to;
  if (int status = tree.OpenDirectory(visit.server, request.dstparent(), visit.user, &to)) {
    return status;
  }
  // Only the destination is opened in this server's name. The source is just looked up, without
  // asking which server holds it.
  Node* from = tree.Find(request.srcparent());
  if (from == nullptr) return ESTALE;
  if (tree.VolumeOf(*from) != tree.VolumeOf(*to)) return EXDEV;
  if (!IsOrdinaryName(request.srcname())) return EINVAL;
  // A copy, because Descend() moves its argument, and `from` is needed below for its rights and
  // attributes.
  Node* node = from;
  if (int status = Descend(visit, request.srcname(), node)) return status;
  if (!from->Permits(visit.user, kMayWrite)) return EACCES;
  if (int status = Move(tree, *node, *to, request.dstname())) return status;
  if (request.needrespattrs()) {
    *response.mutable_postsrcparentattr() = from->Attributes();
    *response.mutable_postdstparentattr() = to->Attributes();
  }
  return 0;
}

int Readdir(const Visit& visit, const fs::ReaddirRequest& request, fs::ReaddirResponse& response) {
  Node* directory;
  if (int status = visit.Open(request.parent(), Access::kRead, kAnyone, &directory)) return status;
  if (!directory->Is(fs::FTDirectory)) return ENOTDIR;
  if (!directory->Permits(visit.user, kMayRead)) return EACCES;

  // False once the batch is full.
  const auto add = [&](const std::string& name, uint64_t cookie) {
    const Node& node = *directory->Child(name);
    const bool hidden = node.attr.vollinkattr().hidden() && !request.showhidden();
    // Entries already sent and hidden ones return true, so they neither fill the batch nor stop
    // the listing.
    if (cookie <= request.cookie() || hidden) return true;
    if (response.ent_size() >= visit.switches.readdir_batch) return false;
    fs::ReaddirEnt* entry = response.add_ent();
    *entry->mutable_node() = node.fid;
    entry->set_name(name);
    entry->set_cookie(cookie);
    if (request.needrespattrschild()) *entry->mutable_attr() = node.Attributes();
    return true;
  };
  const auto& children = directory->children_by_cookie;
  // The end is reported only if no visible entry was turned away. With a batch of 2 and one child
  // a, the first reply holds "." and ".." without the end; asked again with the cookie of "..", it
  // sends a and the end. upper_bound() needs no entry with that exact cookie, so one removed
  // between two calls does no harm.
  response.set_eod(add(".", kCookieAfterDot) && add("..", kCookieAfterDotDot) &&
                   std::all_of(children.upper_bound(request.cookie()), children.end(),
                               [&](auto& child) { return add(child.second->name, child.first); }));
  return 0;
}

int DirConnect(const Visit& visit, const fs::DirConnectRequest& request, fs::DirConnectResponse&) {
  Node* directory;
  if (int status =
          visit.tree.OpenDirectory(visit.server, request.parent(), visit.user, &directory)) {
    return status;
  }
  Node* node = visit.tree.Find(request.child());
  if (node == nullptr) return ESTALE;
  if (int status = Tree::CheckNewName(*directory, request.name())) return status;
  // A node has room for one parent and one name, so only a node that has none yet can be
  // connected.
  if (node->parent != nullptr || node->Is(fs::FTDirectory)) return EINVAL;
  Tree::Link(*directory, request.name(), *node);
  return 0;
}

}  // namespace

// On EEXIST `node` is the entry that has the name, which CreateEntry() relies on; after other
// failures it must not be used. A new node is linked last, once its group is settled.
int Visit::Create(const fs::FidMsg& parent, const std::string& name, fs::FileType type,
                  const fs::SetattrMsg& attributes, Node** node) const {
  Node* directory;
  if (int status = Open(parent, Access::kUpdate, kAnyone, &directory)) return status;
  if (!directory->Is(fs::FTDirectory)) return ENOTDIR;
  if (!directory->Permits(user, kMaySearch)) return EACCES;
  *node = directory->Child(name);
  // Whoever may search a directory learns that a name is taken, even without the right to write.
  if (int status = Tree::CheckNewName(*directory, name)) return status;
  if (!directory->Permits(user, kMayWrite)) return EACCES;
  *node = &tree.AddNode(parent.cid(), type, *directory, attributes);
  // A directory that passes its group on gives it to whatever is made in it, whatever was asked.
  if ((directory->attr.mode() & S_ISGID) != 0) (*node)->attr.set_gid(directory->attr.gid());
  Tree::Link(*directory, name, **node);
  return 0;
}

int Visit::OpenEntry(const fs::FidMsg& parent, const std::string& name, Node** node) const {
  if (int status = tree.OpenDirectory(server, parent, user, node)) return status;
  // `node` holds the directory first and then its entry. Descend() would accept the dot names, and
  // RemoveEntry() could then be aimed at the directory itself or its parent.
  return IsOrdinaryName(name) ? Descend(*this, name, *node) : EINVAL;
}

void ServeNamespace(FrameServer& server, Cluster& cluster) {
  const auto serve = [&](const Procedures& procedures, auto procedure) {
    // Serve() runs these handlers on the connection's own thread by default, so a procedure added
    // here must not block.
    server.Serve(procedures, Locked(cluster, procedure));
  };
  serve(fs::PathWalkPlusProc, Walk);
  serve(fs::GetattrProc, Getattr);
  serve(Setattrs(), Setattr);
  serve(fs::CreateProc, CreateEntry<fs::FTRegular, fs::CreateRequest, fs::CreateResponse>);
  serve(Mkdirs(), CreateEntry<fs::FTDirectory, fs::MkdirRequest, fs::MkdirResponse>);
  serve(fs::SymlinkProc, Symlink);
  serve(fs::ReadlinkProc, Readlink);
  serve(fs::UnlinkProc, RemoveEntry<false, fs::UnlinkRequest, fs::UnlinkResponse>);
  serve(fs::RmdirProc, RemoveEntry<true, fs::RmdirRequest, fs::RmdirResponse>);
  serve(fs::RenameProc, Rename);
  serve(fs::ReaddirProc, Readdir);
  serve(fs::DirConnectProc, DirConnect);
}

}  // namespace vesk::standin
