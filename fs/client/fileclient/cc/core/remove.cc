// VesClient: removing and renaming entries.

#include <algorithm>
#include <deque>

#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {
namespace {

// Removes a tree depth first. It keeps its own stack, since a tree may be deeper than a thread's.
class TreeRemover {
 public:
  explicit TreeRemover(VesClient* client) : client_(client) {}

  // Removes the named directory with all it holds, or with a null name only what `parent` holds.
  // Stops at the first error, and what was removed before it stays removed.
  int Remove(const FidMsg& parent, const char* name);

 private:
  // A directory that is being emptied.
  struct Level {
    // Kept with the name because Rmdir() takes both once the directory is empty.
    FidMsg parent;
    const char* name;  // Null for a top directory that is to stay.
    FidMsg dir;
    std::vector<VesClntFileAttr> entries;
    // Counts an entry before it is handled, so entries[entriesBegun - 1] is the one in progress.
    size_t entriesBegun;
  };

  int Enter(const FidMsg& parent, const char* name);
  int FindDirectory(const FidMsg& parent, const char* name, FidMsg* dir);
  int RemoveNextEntry(Level& level);
  int Leave();
  bool IsBeingEmptied(const FidMsg& dir) const;

  VesClient* const client_;
  std::deque<Level> levels_;  // Each one's name points into the entries of the one before.
};

int TreeRemover::Remove(const FidMsg& parent, const char* name) {
  int err = Enter(parent, name);
  // The last level always decides the next step. For a directory a with file f and empty directory
  // b, the steps are: enter a, unlink f, enter b, remove b, remove a.
  while (err == 0 && !levels_.empty()) {
    Level& level = levels_.back();
    err = level.entriesBegun < level.entries.size() ? RemoveNextEntry(level) : Leave();
  }
  // Unwinds from the innermost level outwards, naming the entry in progress at each. The index
  // cannot be -1: a failed Enter() adds no level and a failed Leave() has dropped its own, so each
  // level still here has begun an entry.
  for (; !levels_.empty(); levels_.pop_back()) {
    const Level& level = levels_.back();
    TRACE_ERROR(Client, "Rmdirs failed for dir/file %s, rpc error %lld",
                level.entries[level.entriesBegun - 1].name, err);
  }
  return err;
}

int TreeRemover::Enter(const FidMsg& parent, const char* name) {
  const char* nameText = name != nullptr ? name : "";
  TRACE_DEBUG(Client, "rmdirs : Dir %s, ParentFid %llu.%llu.%llu", nameText, VESK_FID_ARGS(parent));
  // A cached fid may be out of date, so a stale listing gets one more lookup. With a null name
  // there is nothing to look up, and the error is final.
  for (bool retried = false;; retried = true) {
    // Starts from the parent in each round. With a null name this already is the directory to
    // empty.
    FidMsg dir = parent;
    if (const int err = name != nullptr ? FindDirectory(parent, name, &dir) : 0) {
      TRACE_ERROR_UNLESS(err == kErrCrossCluster, Client,
                         "Rmdirs failed for dir %s, Lookup rpc error %s(%lld)", name, STRERROR(err),
                         err);
      return err;
    }
    // A volume link can lead back up.
    if (IsBeingEmptied(dir)) return ELOOP;

    std::vector<VesClntFileAttr> entries;
    // The listing is complete before the first removal, so removals cannot disturb it. Its fids
    // are not cached, as the entries are about to go.
    const int err = client_->ReaddirPlus(dir, name, &entries, {.dontCacheFids = true});
    if (err == 0) {
      // Moving the vector leaves its elements where they are, so names that deeper levels take
      // from it stay valid.
      levels_.push_back({parent, name, dir, std::move(entries), 0});
      return 0;
    }
    if (name == nullptr || retried || !IsStaleError(err)) {
      TRACE_ERROR(Client, "Rmdirs failed for dir %s, Readdirplus rpc error %s(%lld)", nameText,
                  STRERROR(err), err);
      return err;
    }
  }
}

// Following a symbolic link here would empty a directory outside the tree.
int TreeRemover::FindDirectory(const FidMsg& parent, const char* name, FidMsg* dir) {
  VesClntFileAttr fattr;
  if (const int err = client_->LookupFid(name, dir, {.startFid = &parent, .fattr = &fattr})) {
    return err;
  }
  // A second call is made only if the lookup did not bring the attributes along.
  if (const int err = fattr.valid ? 0 : client_->GetAttr(*dir, &fattr)) return err;
  return fattr.isDirectory() ? 0 : ENOTDIR;
}

int TreeRemover::RemoveNextEntry(Level& level) {
  // Advanced before the removal, because Enter() may put another level on top and this one resumes
  // later with the entry after it.
  const VesClntFileAttr& entry = level.entries[level.entriesBegun++];
  if (entry.isDirectory()) return Enter(level.dir, entry.name.c_str());
  TRACE_DEBUG(Client, "Unlink: File %s in fid %llu.%llu.%llu", entry.name,
              VESK_FID_ARGS(level.dir));
  return client_->Unlink(level.dir, entry.name.c_str());
}

int TreeRemover::Leave() {
  const Level& level = levels_.back();
  // The name belongs to the level before, which is still on the stack. A top directory given
  // without a name stays.
  const int err = level.name != nullptr ? client_->Rmdir(level.parent, level.name) : 0;
  // Dropped even if Rmdir() failed. An empty directory has begun no entry, and Remove() would look
  // for entry -1 while unwinding.
  levels_.pop_back();
  return err;
}

bool TreeRemover::IsBeingEmptied(const FidMsg& dir) const {
  return std::any_of(levels_.begin(), levels_.end(),
                     [&](const Level& level) { return SameFid(level.dir, dir); });
}

// Attributes that came with the reply replace the cached ones. Without them the cached ones are
// discarded, since the rename has made them outdated.
void RefreshParent(InodeTab& itab, const FidMsg& parent, bool described, const AttrMsg& attr) {
  if (described) {
    itab.CreateOrUpdate(parent, attr);
  } else {
    itab.Invalidate(parent, /*force=*/true);
  }
}

}  // namespace

int VesClient::Unlink(const FidMsg& parentFid, const char* name) {
  auto request = EntryRequest<UnlinkRequest>(parentFid, name);
  UnlinkResponse reply;
  const int err = CallFileServer(this, UnlinkProc, parentFid, Access::kUpdate, request, reply);
  if (err != 0) {
    TRACE_ERROR(Client, "Unlink failed for file %s, error %s(%lld)", name, STRERROR(err), err);
  } else {
    TRACE_DEBUG(Client, "Unlink: File %s, Success", name);
  }
  return err;
}

int VesClient::Rmdir(const FidMsg& parent, const char* name) {
  TRACE_DEBUG(Client, "removing dir %s", name);
  auto request = EntryRequest<RmdirRequest>(parent, name);
  RmdirResponse reply;
  const int err = CallFileServer(this, RmdirProc, parent, Access::kUpdate, request, reply);
  if (err != 0) {
    TRACE_ERROR(Client, "Rmdir failed for dir %s, error %s(%lld)", name, STRERROR(err), err);
  } else {
    TRACE_DEBUG(Client, "Rmdir: Dir %s, err %lld", name, err);
  }
  return err;
}

int VesClient::Rmdirs(const FidMsg& parentFid, const char* name) {
  // The remover and its stack last for this one call. A null name empties `parentFid` and keeps
  // it.
  return TreeRemover(this).Remove(parentFid, name);
}

int VesClient::Rename(const FidMsg& srcParentFid, const FidMsg& dstParentFid, const char* src,
                      const char* dst) {
  RenameRequest request;
  *request.mutable_srcparent() = srcParentFid;
  *request.mutable_dstparent() = dstParentFid;
  request.set_srcname(src);
  request.set_dstname(dst);
  // Asks for the attributes of both parents after the rename, which saves fetching them again.
  request.set_needrespattrs(true);
  RenameResponse reply;
  // The call is routed by the destination's container, even when the source lies in another.
  const int err = CallFileServer(this, RenameProc, dstParentFid, Access::kUpdate, request, reply);
  TRACE_DEBUG(Client,
              "Rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu, err %llu", src,
              dst, VESK_FID_ARGS(srcParentFid), VESK_FID_ARGS(dstParentFid), err);
  if (err != 0) return err;
  // Reached only after success, so a failed rename leaves the cache alone. Within one directory
  // the same parent is refreshed twice.
  RefreshParent(itab_, srcParentFid, reply.has_postsrcparentattr(), reply.postsrcparentattr());
  RefreshParent(itab_, dstParentFid, reply.has_postdstparentattr(), reply.postdstparentattr());
  return 0;
}

}  // namespace vesk::fs
