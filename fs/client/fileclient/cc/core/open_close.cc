// VesClient: turning a path or a file id into a referenced inode, and giving that back.

#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/client/fileclient/cc/core/path_walk.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

// Walks only the last name when the path's directory is cached. Nothing when it is not, or when the
// failure may be the cached directory's fault.
std::optional<int> ResolveFromCachedParent(VesClient* client, std::string_view path,
                                           LookupOptions options, FidMsg* fid) {
  // For "/a/b/c" the parent is "/a/b" and the walked name is "c". For "/c" the parent is the empty
  // string, and it is looked up in the cache as such.
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view parent = path.substr(0, slash);
  const uid_t uid = ActingUid();
  FidMsg parentFid;
  if (!client->fidCache().GetFidFromCache(parent, uid, &parentFid)) {
    TRACE_DEBUG(Client, ">Open: parent dir %s not found in cache", parent);
    return std::nullopt;
  }

  // `options` is this function's own copy, so the pointer to the local parentFid does not reach
  // the caller, whose options still start a full walk.
  options.startFid = &parentFid;
  PathWalk walk(client, options);
  const int err = walk.Run(path.substr(slash + 1), fid);
  // The parent's id came from the cache and may be outdated, so a stale error says nothing certain
  // about the file. Other errors, a missing file among them, are returned as final and spare the
  // full walk.
  if (IsStaleError(err)) {
    client->DeletePathFromCache(parent);
    return std::nullopt;
  }
  // A path whose walk ended in a symlink gets no entry here, though its id is still returned.
  if (err == 0 && !walk.endedInSymlink()) client->fidCache().CreateFidCacheEntry(path, uid, *fid);
  return err;
}

// Tries the cheap ways first. A miss on the whole path leads to a walk from the cached parent, and
// LookupFid() decides when that gives no answer. A hit only skips the parent step: LookupFid() is
// called all the same and supplies the id.
int ResolveForOpen(VesClient* client, std::string_view file, const LookupOptions& options,
                   FidMsg* fid) {
  // A path of exactly PathNameMaxLen characters is already too long.
  if (file.size() >= PathNameMaxLen) return ENAMETOOLONG;
  const std::string_view key = PathCacheKey(file);
  if (!client->fidCache().GetFidFromCache(key, ActingUid(), fid)) {
    TRACE_DEBUG(Client, ">Open: file %s not found in cache", file);
    if (const auto result = ResolveFromCachedParent(client, key, options, fid)) return *result;
  }
  return client->LookupFid(file, fid, options);
}

// On success `fattr` is valid and has the file's id.
int DescribeForOpen(VesClient* client, std::string_view file, VesClntFileAttr* fattr,
                    std::string* trailpath) {
  const LookupOptions options = {.resolveLast = true, .fattr = fattr, .trailpath = trailpath};
  // At most two passes. If GetAttr finds the id stale in the first, the path leaves the cache and
  // is resolved anew; if it does so again in the second, the error goes to the caller.
  for (bool removedStaleEntry = false;; removedStaleEntry = true) {
    FidMsg fid;
    if (const int err = ResolveForOpen(client, file, options, &fid)) {
      // kErrCrossCluster is an answer the caller can act on, with the trail path, and so is not
      // logged as an error.
      TRACE_ERROR_UNLESS(err == kErrCrossCluster, Client,
                         "Open failed for file %s, LookupFid error %s(%lld)", file, STRERROR(err),
                         err);
      return err;
    }
    // The lookup may have brought the attributes along, which saves the GetAttr call.
    if (fattr->valid) return 0;

    TRACE_DEBUG(Client, ">Open: getattr for file %s", file);
    const int err = client->GetAttr(fid, fattr);
    if (err == 0) return 0;
    if (removedStaleEntry || !IsStaleError(err)) {
      TRACE_ERROR(Client, "Open failed for file %s, GetAttr failed error %s(%lld)", file,
                  STRERROR(err), err);
      return err;
    }
    client->DeletePathFromCache(file);
  }
}

}  // namespace

// Leaves `*inode` as it was on failure, because it is assigned only after the last check.
int VesClient::Open(std::string_view file, bool failIfNotRegular, InodeRef* inode,
                    std::string* trailpath) {
  TRACE_DEBUG(Client, ">Open: file %s", file);
  VesClntFileAttr fattr;
  // Taken before the lookup, so that it is never later than the attributes obtained, even when
  // those come from a second pass.
  const InodeTab::Moment asked = itab_.Now();
  if (const int err = DescribeForOpen(this, file, &fattr, trailpath)) return err;
  // A symlink passes even with failIfNotRegular; a directory, for one, gives EINVAL.
  if (failIfNotRegular && !fattr.isRegular() && !fattr.isSymboliclink()) {
    TRACE_ERROR(Client, "Open failed for file %s, attempt to open a %s", file,
                FileTypeText(fattr.fileType));
    return EINVAL;
  }
  *inode = OpenInode(fattr.fid, fattr, asked);
  (*inode)->set_name(file);
  TRACE_DEBUG(Client, "<Open: File %s, chunksize %llu, allocated inode %p", file, fattr.chunkSize,
              inode->get());
  return 0;
}

// Opens by parent id and name. Unlike Open(), it accepts nothing but a regular file, refusing
// symlinks too, and does not retry after a stale error.
int VesClient::OpenFid(const FidMsg& pfid, const char* file, std::span<const uint64_t> ipPorts,
                       InodeRef* inode) {
  TRACE_DEBUG(Client, ">OpenFid: file %s, pfid %llu.%llu.%llu, numIps %lld", file,
              VESK_FID_ARGS(pfid), ipPorts.size());
  // Must precede the lookup, which starts at pfid and may need these addresses to reach its
  // container.
  AddIpsToCache(pfid.cid(), ipPorts);

  FidMsg fid;
  VesClntFileAttr fattr;
  const InodeTab::Moment asked = itab_.Now();
  if (const int err = LookupFid(file, &fid, {.startFid = &pfid, .fattr = &fattr})) {
    TRACE_ERROR_UNLESS(err == kErrCrossCluster, Client,
                       "OpenFid failed for file %s, LookupFid error %s(%lld)", file, STRERROR(err),
                       err);
    return err;
  }
  if (const int err = fattr.valid ? 0 : GetAttr(fid, &fattr)) {
    TRACE_ERROR(Client, "OpenFid failed for file %s, Gettatr failed error %s(%lld)", file,
                STRERROR(err), err);
    return err;
  }
  if (!fattr.isRegular()) {
    TRACE_ERROR(Client, "OpenFid failed for file %s, attempt to open a %s", file,
                FileTypeText(fattr.fileType));
    return EINVAL;
  }
  *inode = OpenInode(fid, fattr, asked);
  TRACE_DEBUG(Client, "<OpenFid: file %s, pfid %llu.%llu.%llu, allocated inode %p", file,
              VESK_FID_ARGS(pfid), inode->get());
  return 0;
}

// Makes no lookup and no GetAttr, so there is no error to return: type and sizes are taken on the
// caller's word.
InodeRef VesClient::OpenFidWithParams(const FidMsg& fid, std::span<const uint64_t> ipPorts,
                                      uint64_t chunkSize, uint64_t fileSize) {
  TRACE_DEBUG(Client, ">OpenFid: Fid %llu.%llu.%llu, chunksize %llu, filesize %llu",
              VESK_FID_ARGS(fid), chunkSize, fileSize);
  AddIpsToCache(fid.cid(), ipPorts);

  VesClntFileAttr fattr;
  fattr.fileType = FTRegular;
  fattr.chunkSize = chunkSize;
  fattr.fileSize = fileSize;
  // These attributes were put together here and not fetched, so there is no moment of asking to
  // pass, and kKeep is given for an inode that is already cached.
  InodeRef inode = OpenInode(fid, fattr, InodeTab::kLatest, InodeTab::IfCached::kKeep);
  TRACE_DEBUG(Client,
              "<OpenFid: Fid %llu.%llu.%llu, chunksize %llu,filszie %llu, allocated inode %p",
              VESK_FID_ARGS(fid), chunkSize, fileSize, inode.get());
  return inode;
}

// The common end of the three opens. The reference that Acquire() counts passes to the returned
// InodeRef.
InodeRef VesClient::OpenInode(const FidMsg& fid, const VesClntFileAttr& fattr,
                              InodeTab::Moment asked, InodeTab::IfCached ifCached) {
  const InodeTab::Acquired acquired = itab_.Acquire(fid, fattr, ifCached, asked);
  // Only the first reference does this; an open that joins others leaves what they have recorded.
  if (acquired.firstRef) fidmap_.ForgetHoles(fid);
  return {this, acquired.inode};
}

// Written data is flushed before the put rows, and a failure of either does not stop the release,
// so the reference is given up whatever is returned.
int VesClient::Close(Inode* inode) {
  const int writeErr = inode->FlushBuffers(0);
  int putErr = 0;
  // The completions of one flush may put further rows, whose fate the last close must report too.
  do {
    const int err = inode->FlushPutBuffers(this);
    // Keeps the first error: passes that give 0, 5 and 7 report 5.
    if (putErr == 0) putErr = err;
  } while (!itab_.Release(inode));
  // A write error outranks a put error and is returned negated. Only locals are read here, since
  // the inode may be gone after its release.
  return writeErr != 0 ? -writeErr : putErr;
}

}  // namespace vesk::fs
