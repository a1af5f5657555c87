// VesClient: making files and directories.

#include <cstring>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/file_time.h"
#include "fs/client/fileclient/cc/core/path_walk.h"
#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {
namespace {

// The fields that a CreateRequest and a MkdirRequest have in common.
template <class Request>
Request NewEntryRequest(const FidMsg& parent, const char* name, const VesClntFileAttr& fattr,
                        bool needContainerSize) {
  auto request = EntryRequest<Request>(parent, name);
  request.set_needrespattrs(true);
  if (needContainerSize) request.set_needcontainersize(true);
  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(fattr.mode);
  if (fattr.Selects(ChunkSizeBit)) sattr->set_chunksize(fattr.chunkSize);
  // The call is given the attributes as well: the uid and gid in `fattr` are not copied into the
  // request here.
  AddCredentials(request.mutable_creds(), sattr);
  return request;
}

// Leaves the caller's value alone when the reply has no size. The count is widened before it is
// multiplied, since 600,000 blocks already make 4,915,200,000 bytes, more than 32 bits hold.
template <class Reply>
void ReportContainerSize(const Reply& reply, uint64_t* nameSizeInBytes) {
  if (nameSizeInBytes == nullptr || !reply.has_containernumblocks()) return;
  *nameSizeInBytes = uint64_t{reply.containernumblocks()} * kBlockSize;
}

// Whether an existing entry is the file that an earlier attempt made without saying so: an empty
// regular one with the owner and the stamp that `sent` gave it. Only a call with an attempt that
// may have made it may think so: a creator in another process can have the same stamp. The group
// proves nothing, since the server may choose another, as a directory that passes its own on does.
bool IsOwnNewFile(const AttrMsg& attr, const SetattrMsg& sent, bool earlierAttemptMayHaveMadeIt) {
  return earlierAttemptMayHaveMadeIt && attr.type() == FTRegular && attr.size() == 0 &&
         attr.uid() == sent.uid() && SameTime(attr.mtime(), sent.mtime()) &&
         SameTime(attr.atime(), sent.atime());
}

// What became of making one directory.
struct MadeDirectory {
  // Can be EEXIST while `fid` is set, when the directory was there before. Who needs a new
  // directory looks at `err`; who only needs a directory looks at `fid`.
  int err = 0;
  std::optional<FidMsg> fid = std::nullopt;  // Set when a directory is there, new or not.
  // Set by FollowSymlink only, and keeps Descend from caching the path.
  bool viaSymlink = false;
};

// Makes directories that are all to have the same attributes.
class DirectoryMaker {
 public:
  // Keeps a reference to `fattr` and the caller's pointers, so it must not outlive the call that
  // it serves. `trailpath` and `nameSizeInBytes` may be null. When several directories are made,
  // the last reply with a container size decides the value.
  DirectoryMaker(VesClient* client, const VesClntFileAttr& fattr, std::string* trailpath,
                 uint64_t* nameSizeInBytes)
      : client_(client), fattr_(fattr), trailpath_(trailpath), nameSizeInBytes_(nameSizeInBytes) {}

  MadeDirectory Mkdir(const FidMsg& parent, const char* name);
  int MakePath(std::string_view parentName, const char* childName, bool createIntermediate,
               FidMsg* returnFid);

 private:
  MadeDirectory UseExisting(const FidMsg& parent, const char* name, const MkdirResponse& reply);
  MadeDirectory FollowSymlink(const FidMsg& parent, const char* name);
  std::optional<int> TryCachedParent(std::string_view parentName, const char* childName,
                                     FidMsg* dir);
  int FindOrMakeParent(std::string_view parentName, bool createIntermediate, FidMsg* dir);
  int FillGap(const PathWalk::Gap& gap, std::optional<std::string> path, FidMsg* dir);
  int Descend(const char* name, const std::optional<std::string>& path, FidMsg* dir);
  void ExtendTrail(int err, std::string_view name);

  VesClient* const client_;
  const VesClntFileAttr& fattr_;
  std::string* const trailpath_;
  uint64_t* const nameSizeInBytes_;
};

std::string ChildPath(std::string_view parent, std::string_view name) {
  return std::string(parent).append("/").append(name);
}

// `path` without its last `count` names.
std::string WithoutLastNames(std::string_view path, size_t count) {
  // "/a/b/c" with a count of 2 gives "/a". When no name is left the result is empty rather than
  // "/", which suits ChildPath, as that adds the slash itself. Adding to `i` instead of
  // subtracting from the size avoids wrapping when `count` is the larger.
  const std::vector<std::string_view> names = PathComponents(path);
  std::string rest;
  for (size_t i = 0; i + count < names.size(); ++i) rest.append("/").append(names[i]);
  return rest;
}

// Sends one request and sorts the outcome: a new directory gives its fid, an entry that was there
// goes to UseExisting, and any other error is returned without a fid.
MadeDirectory DirectoryMaker::Mkdir(const FidMsg& parent, const char* name) {
  auto request = NewEntryRequest<MkdirRequest>(parent, name, fattr_, nameSizeInBytes_ != nullptr);
  if (fattr_.Selects(CompressBit)) request.mutable_sattr()->set_cancompress(fattr_.canCompress);
  MkdirResponse reply;

  MadeDirectory made;
  made.err = CallFileServer(client_, MkdirSUProc, parent, Access::kUpdate, request, reply);
  // The reply to a name that exists can describe the entry, so it need not be looked up first.
  if (made.err == EEXIST) {
    made = UseExisting(parent, name, reply);
  } else if (made.err == 0 && reply.has_child()) {
    made.fid = reply.child();
  } else if (made.err == 0) {
    TRACE_ERROR(Client, "Mkdir failed for %s in fid %llu.%llu.%llu, child not found in response",
                name, VESK_FID_ARGS(parent));
    // With `err` left at 0 and no fid, Descend would report success without having moved, and the
    // next name would be made in the wrong directory.
    made.err = EINVAL;
  }
  ReportContainerSize(reply, nameSizeInBytes_);

  TRACE_DEBUG(Client, "Mkdir: Dir %s, resp status %lld", name, made.err);
  if (made.fid) {
    TRACE_DEBUG(Client, "Mkdir: Dir %s, resp fid %llu.%llu.%llu", name, VESK_FID_ARGS(*made.fid));
  }
  return made;
}

// Decides by type whether the entry can serve as the directory: a directory does as it is, links
// are followed, and anything else blocks the name.
MadeDirectory DirectoryMaker::UseExisting(const FidMsg& parent, const char* name,
                                          const MkdirResponse& reply) {
  if (!reply.has_child() || !reply.has_postchildattr()) {
    TRACE_ERROR(Client,
                "Mkdir failed for %s in fid %llu.%llu.%llu, child/attrs not found in response",
                name, VESK_FID_ARGS(parent));
    return {.err = EINVAL};
  }
  const AttrMsg& attr = reply.postchildattr();
  switch (attr.type()) {
    case FTDirectory:
      // Both are set: VesClient::Mkdir reports that the name was taken, while Descend ignores the
      // error and goes on into the directory.
      return {.err = EEXIST, .fid = reply.child()};
    case FTSymlink:
      TRACE_DEBUG(Client, "Mkdir: symlink encountered for %s", name);
      return FollowSymlink(parent, name);
    case FTVolLink: {
      TRACE_DEBUG(Client, "Mkdir: vol link encountered for %s", name);
      FidMsg root;
      // The link stands for the root of its volume, so that root's fid is returned, with `err` 0,
      // in place of the link's own.
      const int err = client_->GetVolumeRootFidAndAttr(
          attr.volname().c_str(), attr.vollinkattr().type(), &root, nullptr, nullptr);
      if (err != 0) return {.err = err};
      return {.fid = root};
    }
    default:
      // Without a fid, so that a path through this entry stops here.
      return {.err = EEXIST};
  }
}

MadeDirectory DirectoryMaker::FollowSymlink(const FidMsg& parent, const char* name) {
  FidMsg target;
  VesClntFileAttr attr;
  // Looks the name up relative to `parent` and resolves the link itself, so `target` is what it
  // leads to.
  int err = client_->LookupFid(
      name, &target,
      {.resolveLast = true, .startFid = &parent, .fattr = &attr, .trailpath = trailpath_});
  // The lookup does not always fill in the attributes, and the type is needed below.
  if (err == 0 && !attr.valid) err = client_->GetAttr(target, &attr);
  if (err == 0 && attr.isDirectory()) return {.fid = target, .viaSymlink = true};
  // A link that dangles, loops or ends at something other than a directory just means that the
  // name is taken. Other errors, such as EACCES, say nothing of that and are passed on.
  const bool leadsToNoDirectory = err == 0 || err == ENOENT || err == ENOTDIR || err == ELOOP;
  return {.err = leadsToNoDirectory ? EEXIST : err};
}

// Tries the cached parent first, then walks to the parent or makes it, and last makes the child.
// `returnFid` serves as the current position throughout: it holds the parent's fid until Descend
// replaces it with the child's. A null `childName` asks for the parent alone.
int DirectoryMaker::MakePath(std::string_view parentName, const char* childName,
                             bool createIntermediate, FidMsg* returnFid) {
  // Tests whether there is a result, not its value: a result of 0 is success and ends here.
  if (const auto result = TryCachedParent(parentName, childName, returnFid)) return *result;
  const int err = FindOrMakeParent(parentName, createIntermediate, returnFid);
  if (childName == nullptr) return err;
  if (err != 0) {
    // The child was never tried, so it is added behind the names that FillGap may have added
    // already.
    ExtendTrail(err, childName);
    return err;
  }
  TRACE_DEBUG(Client, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu", childName,
              VESK_FID_ARGS(*returnFid));
  return Descend(childName, ChildPath(parentName, childName), returnFid);
}

// Nothing when the parent has to be walked.
std::optional<int> DirectoryMaker::TryCachedParent(std::string_view parentName,
                                                   const char* childName, FidMsg* dir) {
  if (!client_->fidCache().GetFidFromCache(PathCacheKey(parentName), ActingUid(), dir)) {
    TRACE_DEBUG(Client, ">TraverseAndCreateDirs:%s path not found in fidcache", parentName);
    return std::nullopt;
  }
  TRACE_DEBUG(Client, "TraverseAndCreateDirs: Path %s fid:%llu.%llu.%llu found in fidcache",
              parentName, VESK_FID_ARGS(*dir));
  // The cache alone vouches for the parent in this case; no server is asked.
  if (childName == nullptr) return 0;

  const int err = Descend(childName, ChildPath(parentName, childName), dir);
  // The cached fid no longer names a directory on the server. Once the entry is dropped, returning
  // nothing makes MakePath walk the path. This method is not called again for the same request, so
  // there is only one such retry.
  if (err == ESTALE) {
    TRACE_DEBUG(Client, ">TraverseAndCreateDirs:%s stale fid, doing lookup again", parentName);
    client_->DeletePathFromCache(parentName);
    return std::nullopt;
  }
  if (err != 0) {
    TRACE_ERROR(Client,
                "TraverseAndCreateDirs failed, could not create %s, error %s(%lld), parentFid "
                "%llu.%llu.%llu",
                childName, STRERROR(err), err, VESK_FID_ARGS(*dir));
  }
  return err;
}

int DirectoryMaker::FindOrMakeParent(std::string_view parentName, bool createIntermediate,
                                     FidMsg* dir) {
  PathWalk walk(client_, {.resolveLast = true, .trailpath = trailpath_});
  const int err = walk.Run(parentName, dir);
  // Success leaves here too. Only a missing name is worth filling in, and only if the caller
  // allows it.
  if (err != ENOENT || !createIntermediate) return err;
  const std::optional<PathWalk::Gap> gap = walk.FindGap();
  // Without a known place where the path breaks off there is nothing to build on, so the ENOENT
  // stands.
  if (!gap) return err;

  TRACE_DEBUG(
      Client,
      "TraverseAndCreateDirs: Intermediate dirs don't exist for parentName %s, namesLeft %lld",
      parentName, gap->names.size());
  // Behind a link the missing names may be the target's rather than the caller's.
  if (walk.followedSymlink()) return FillGap(*gap, std::nullopt, dir);
  // For "/a/b/c" where only "/a" exists, the gap holds the names b and c, and the path that goes
  // with its deepest directory is "/a".
  return FillGap(*gap, WithoutLastNames(parentName, gap->names.size()), dir);
}

// `path` is the caller's path of the deepest directory, if that is known.
int DirectoryMaker::FillGap(const PathWalk::Gap& gap, std::optional<std::string> path,
                            FidMsg* dir) {
  *dir = gap.deepestDir;
  // Descend moves `dir` into each directory, so the next name is made inside it. A directory that
  // someone else made since the walk is accepted just like a new one.
  for (auto name = gap.names.begin(); name != gap.names.end(); ++name) {
    TRACE_DEBUG(Client, "TraverseAndCreateDirs: creating %s in Fid %llu.%llu.%llu", *name,
                VESK_FID_ARGS(*dir));
    // Extended before the call, because Descend caches the directory under this path.
    if (path) path = ChildPath(*path, *name);
    if (const int err = Descend(name->c_str(), path, dir)) {
      TRACE_ERROR_UNLESS(err == EACCES, Client,
                         "TraverseAndCreateDirs failed, could not create %s in Fid %llu.%llu.%llu",
                         *name, VESK_FID_ARGS(*dir));
      while (++name != gap.names.end()) ExtendTrail(err, *name);
      // `dir` stays at the deepest directory that was reached.
      return err;
    }
  }
  return 0;
}

// Makes sure of the directory `name` in `dir`, and on success moves `dir` there.
int DirectoryMaker::Descend(const char* name, const std::optional<std::string>& path, FidMsg* dir) {
  const MadeDirectory made = Mkdir(*dir, name);
  // Tests the fid, not the error, so that an existing directory counts as success.
  if (!made.fid) return made.err;
  *dir = *made.fid;
  if (path && !made.viaSymlink) {
    TRACE_DEBUG(Client, ">TraverseAndCreateDirs: adding entry %s-->%llu.%llu.%llu to fid cache",
                *path, VESK_FID_ARGS(*dir));
    // A directory reached through a volume link is cached as well, since only symlinks set
    // viaSymlink. The entry belongs to the acting user, as the lookup in TryCachedParent expects.
    client_->fidCache().CreateFidCacheEntry(*path, ActingUid(), *dir);
  }
  return 0;
}

// A name that was never reached belongs to what the other cluster has to do.
void DirectoryMaker::ExtendTrail(int err, std::string_view name) {
  // If b fails this way in making b, c and then the child d, FillGap adds "/c" and MakePath adds
  // "/d", which keeps the names in path order. Any other error leaves the trail as it is.
  if (err == kErrCrossCluster && trailpath_ != nullptr) trailpath_->append("/").append(name);
}

// Opens the entry that `reply` describes, and caches its path.
InodeRef OpenCreated(VesClient* client, const CreateResponse& reply, InodeTab::Moment asked,
                     const char* file, const char* path) {
  // The attributes come from the reply, so opening needs no further request for them. `asked` goes
  // along to date them by the request.
  VesClntFileAttr fattr;
  GetAttrFromMsg(reply.postchildattr(), &fattr);
  InodeRef inode = client->OpenInode(reply.child(), fattr, asked);
  inode->set_name(file);
  TRACE_DEBUG(Client, "Create: File %s using chunkSize %llu", file, fattr.chunkSize);
  if (fattr.chunkSize == 0) TRACE_DEBUG(Client, "Create: File %s, No fidmap for the file", file);
  // The path of a link resolves to something other than the link.
  if (path != nullptr && !fattr.isSymboliclink() && !fattr.isVolLink()) {
    client->fidCache().CreateFidCacheEntry(path, ActingUid(), reply.child());
  }
  return inode;
}

}  // namespace

// The time is read once, so a caller that passes the same stamp to a second Create sends the same
// times, by which IsOwnNewFile can know the file again.
CreateStamp::CreateStamp() : time(GetTime()) {}

int VesClient::Create(const FidMsg& parent, const char* file, const VesClntFileAttr& fattr,
                      const char* path, InodeRef* inode, uint64_t* nameSizeInBytes,
                      CreateStamp* stamp) {
  TRACE_DEBUG(Client, ">Create: File %s, ppath %s, pfid %llu.%llu.%llu", file, path,
              VESK_FID_ARGS(parent));
  // Refused before any request is made.
  if (fattr.keytype != InvalidKey) return EINVAL;
  auto request = NewEntryRequest<CreateRequest>(parent, file, fattr, nameSizeInBytes != nullptr);
  // Stands in for a stamp that the caller did not pass. It lives as long as the method, since
  // `stamp` points into it until the end.
  std::optional<CreateStamp> ownStamp;
  if (stamp == nullptr) stamp = &ownStamp.emplace();
  *request.mutable_sattr()->mutable_mtime() = stamp->time;
  *request.mutable_sattr()->mutable_atime() = stamp->time;

  const InodeTab::Moment asked = itab_.Now();
  CreateResponse reply;
  // The flag is kept in the stamp, so with a caller's stamp it lasts beyond this call, and a later
  // Create can still recognize a file that this one made.
  int err = CallFileServer(this, CreateProc, parent, Access::kUpdate, request, reply,
                           &stamp->mayHaveMadeIt);
  // EEXIST goes on, since the reply may describe the entry that is in the way.
  if (err != 0 && err != EEXIST) {
    TRACE_ERROR(Client, "Create failed for file %s, error %s(%lld)", file, STRERROR(err), err);
    return err;
  }
  if (reply.has_child() && reply.has_postchildattr()) {
    *inode = OpenCreated(this, reply, asked, file, path);
    // An existing entry is opened in either case. Unless it proves to be our own, EEXIST is still
    // returned, so the caller gets both the error and the inode.
    if (IsOwnNewFile(reply.postchildattr(), request.sattr(), stamp->mayHaveMadeIt)) err = 0;
  } else {
    TRACE_ERROR(Client, "Create failed for file %s, No attributes returned in response", file);
    // An EEXIST is kept; only a success that describes no file is turned into an error.
    if (err == 0) err = EINVAL;
  }
  ReportContainerSize(reply, nameSizeInBytes);
  TRACE_DEBUG(Client, "<Create: File %s, ppath %s, pfid %llu.%llu.%llu", file, path,
              VESK_FID_ARGS(parent));
  return err;
}

int VesClient::Mkdir(const FidMsg& parentFid, const char* name, const VesClntFileAttr& fattr,
                     std::optional<FidMsg>* childFid, std::string* trailpath,
                     uint64_t* nameSizeInBytes) {
  // `childFid` can be set although EEXIST is returned, namely when the name is already a directory
  // or a symlink to one is not the case but the directory itself stands there.
  MadeDirectory made =
      DirectoryMaker(this, fattr, trailpath, nameSizeInBytes).Mkdir(parentFid, name);
  *childFid = std::move(made.fid);
  return made.err;
}

int VesClient::TraverseAndCreateDirs(std::string_view parentName, const char* childName,
                                     const VesClntFileAttr& fattr, bool createIntermediate,
                                     FidMsg* returnFid, std::string* trailpath,
                                     uint64_t* nameSizeInBytes) {
  const char* childText = childName != nullptr ? childName : "(nil)";
  TRACE_DEBUG(Client, ">TraverseAndCreateDirs: parentName %s, child %s", parentName, childText);
  // Counts the slash that will join the two: "/a/b" and "c" make 4 + 1 + 1 = 6.
  const size_t length = parentName.size() + (childName != nullptr ? 1 + std::strlen(childName) : 0);
  // A path of exactly PathNameMaxLen is refused too. The check comes before any directory is made,
  // so a path that is too long leaves nothing behind.
  if (length >= PathNameMaxLen) {
    TRACE_ERROR(Client, "mkdirs failed, path length %lld greater than %lld or less than minimum",
                length + 1, PathNameMaxLen);
    return EINVAL;
  }
  const int err = DirectoryMaker(this, fattr, trailpath, nameSizeInBytes)
                      .MakePath(parentName, childName, createIntermediate, returnFid);
  TRACE_DEBUG(Client, "<TraverseAndCreateDirs: parentName %s, childName %s, err %lld", parentName,
              childText, err);
  return err;
}

}  // namespace vesk::fs
