/*
 * Carries out operations on paths by resolving a path, or its parent, to a file id and then
 * calling the client with that id. Ids may come from a cache, so the operations loop around a
 * StaleRetry, which drops the suspect paths and grants one more pass when an error shows that an
 * id was stale. Creations share one loop that also makes missing parents, while removal and rename
 * run their own because they resolve more than one name. The outcome is a PathResult, whose step
 * tells a failed lookup from a failed operation and whose trail path serves callers that must go
 * on in another cluster.
 */
#include "fs/client/fileclient/cc/core/path_ops.h"

#include <cstdlib>
#include <cstring>

#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"

// A statement under the module of whichever host called.
#define TRACE_HOST(level, ...) VESK_TRACE(module_, level, pthread_self(), __VA_ARGS__)

namespace vesk::fs {
namespace {

using Step = PathResult::Step;

PathResult InvalidPath() { return {EINVAL, Step::kLookup}; }

// For a step that resolved only the parent.
void CompleteTrail(const char* name, PathResult* result) {
  // The trail ends at the parent, so the last name is added: "/x/y" and "f" give "/x/y/f", and
  // "/x/" gives "/x/f" without a doubled slash. An empty trail stays empty.
  if (result->error != kErrCrossCluster || result->trailpath.empty()) return;
  if (!result->trailpath.ends_with('/')) result->trailpath += '/';
  result->trailpath += name;
}

// The step is kLookup on success too; callers that go on to an operation build a new result for
// it.
PathResult Lookup(VesClient* client, std::string_view path, FidMsg* fid, LookupOptions options) {
  PathResult result{.step = Step::kLookup};
  options.trailpath = &result.trailpath;
  result.error = client->LookupFid(path, fid, options);
  return result;
}

}  // namespace

// Cuts at the last slash: "/a/b" gives "/a" and "b", "/b" gives "/" and "b", and "/a/" gives "/a"
// and an empty name. Both parts point into `path`, which must outlive them.
std::optional<SplitPath> SplitPath::Of(const char* path) {
  const char* const slash = std::strrchr(path, '/');
  if (!slash) return std::nullopt;
  return SplitPath{{path, slash == path ? slash + 1 : slash}, slash + 1};
}

bool NamesAnEntry(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// Says yes at most once in the object's life, so it must be declared outside the pass it guards.
// The error may have either sign for the staleness test.
bool StaleRetry::ShouldRetry(int err, std::initializer_list<std::string_view> paths) {
  // No known server is worth a fresh walk too, but it says nothing against the file, so whoever
  // holds it open keeps a valid handle.
  if (used_ || !IsStaleError(std::abs(err))) return false;
  used_ = true;
  for (const std::string_view path : paths) {
    if (err == kNoServer) {
      client_->ForgetPath(path);
    } else {
      client_->DeletePathFromCache(path);
    }
  }
  return true;
}

// `operation` may run twice, the second time with a freshly resolved id, so it must bear
// repetition. A failed lookup is returned at once, without a retry.
PathResult PathOps::WithFid(const char* path, bool resolveLast,
                            const std::function<int(const FidMsg&)>& operation) {
  for (StaleRetry stale(client_);;) {
    FidMsg fid;
    PathResult lookup = Lookup(client_, path, &fid, {.resolveLast = resolveLast});
    if (lookup.error) return lookup;
    const int err = operation(fid);
    if (!stale.ShouldRetry(err, {path})) return {err};
  }
}

PathResult PathOps::LookupAttr(const char* path, VesClntFileAttr* fattr) {
  for (StaleRetry stale(client_);;) {
    FidMsg fid;
    *fattr = {};
    PathResult lookup = Lookup(client_, path, &fid, {.fattr = fattr});
    if (lookup.error) return lookup;
    const int err = fattr->valid ? 0 : client_->GetAttr(fid, fattr);
    // Set here because the attributes may come from either the lookup or GetAttr, and the caller
    // gets the id in both cases.
    fattr->fid = fid;
    if (!stale.ShouldRetry(err, {path})) return {err};
  }
}

// Does not check that the last name exists, or even that it is not empty.
PathResult PathOps::LookupParent(const char* path, FidMsg* parentFid) {
  const std::optional<SplitPath> split = SplitPath::Of(path);
  if (!split) return InvalidPath();
  PathResult result = Lookup(client_, split->parent, parentFid, {.resolveLast = true});
  CompleteTrail(split->name, &result);
  return result;
}

PathResult PathOps::Mkdirs(const char* path, const VesClntFileAttr& fattr, bool createParent,
                           FidMsg* fid, uint64_t* nameSizeInBytes) {
  const std::optional<SplitPath> split = SplitPath::Of(path);
  if (!split) return InvalidPath();
  // "/a/b/" has an empty last name, so no child is passed and the parent "/a/b" is the whole
  // request.
  const char* const child = *split->name ? split->name : nullptr;
  for (StaleRetry stale(client_);;) {
    PathResult result;
    result.error = client_->TraverseAndCreateDirs(split->parent, child, fattr, createParent, fid,
                                                  &result.trailpath, nameSizeInBytes);
    if (!stale.ShouldRetry(result.error, {split->parent})) return result;
  }
}

PathResult PathOps::WithCreatedParent(
    const char* path, const VesClntFileAttr& dirAttr, bool createParent,
    const std::function<int(const FidMsg&, const char*)>& operation) {
  const std::optional<SplitPath> split = SplitPath::Of(path);
  if (!split) return InvalidPath();
  // Two separate allowances: a stale parent in the first pass does not use up the retry of a stale
  // operation in the second, so there may be three passes, and `operation` runs at most twice.
  for (StaleRetry staleParent(client_), staleOperation(client_);;) {
    FidMsg parentFid;
    PathResult parent{.step = Step::kLookup};
    parent.error = client_->TraverseAndCreateDirs(split->parent, nullptr, dirAttr, createParent,
                                                  &parentFid, &parent.trailpath);
    // Comes before the trail is completed, since a retry throws this result away.
    if (staleParent.ShouldRetry(parent.error, {split->parent})) continue;
    CompleteTrail(split->name, &parent);
    if (parent.error) return parent;
    const int err = operation(parentFid, split->name);
    if (!staleOperation.ShouldRetry(err, {split->parent})) return {err};
  }
}

PathResult PathOps::Create(const char* path, const VesClntFileAttr& fattr, bool createParent,
                           InodeRef* inode, uint64_t* nameSizeInBytes) {
  // The passes are one call: a later one is to know the file that an earlier one may have made.
  CreateStamp stamp;
  // `fattr` also serves for the parents that are created. Capturing by reference is sound because
  // the lambda is called only before WithCreatedParent() returns.
  return WithCreatedParent(path, fattr, createParent, [&](const FidMsg& parent, const char* name) {
    return client_->Create(parent, name, fattr, path, inode, nameSizeInBytes, &stamp);
  });
}

PathResult PathOps::CreateSymlink(const char* path, const char* target,
                                  const VesClntFileAttr& dirAttr, bool createParent) {
  return WithCreatedParent(path, dirAttr, createParent,
                           [&](const FidMsg& parent, const char* name) {
                             return client_->createSymlink(parent, target, name);
                           });
}

PathResult PathOps::Remove(const char* path, Removal removal) {
  const std::optional<SplitPath> split = SplitPath::Of(path);
  // Refuses "/a/", "/a/." and "/a/..", whose last part is no entry that could be removed from its
  // parent.
  if (!split || !NamesAnEntry(split->name)) return InvalidPath();
  for (StaleRetry staleEntry(client_), staleAttr(client_);;) {
    FidMsg parentFid;
    if (PathResult parent = LookupParent(path, &parentFid); parent.error) {
      TRACE_HOST(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %lld", path,
                 parent.error);
      return parent;
    }

    FidMsg fid;
    VesClntFileAttr fattr;
    int err = client_->LookupFid(split->name, &fid, {.startFid = &parentFid, .fattr = &fattr});
    // The parent's id may be the outdated one, so both paths are dropped before the next pass.
    if (staleEntry.ShouldRetry(err, {path, split->parent})) continue;
    if (err) {
      TRACE_HOST(TraceLevel::Debug, "remove: File %s, LookupFid rpc error = %s(%lld)", path,
                 STRERROR(err), err);
      return {err, Step::kLookup};
    }

    if (!fattr.valid) err = client_->GetAttr(fid, &fattr);
    // Has its own allowance, so that a retry already spent on the entry's lookup does not rule out
    // one here.
    if (staleAttr.ShouldRetry(err, {path})) continue;
    if (err) {
      TRACE_HOST(TraceLevel::Err, "remove failed for file %s, Getattr rpc error, %s(%lld)", path,
                 STRERROR(err), err);
      return {err, Step::kLookup};
    }
    // Outside the retries: a stale error from the removal itself is returned, and the removal is
    // not sent again.
    return {RemoveEntry(path, parentFid, split->name, fattr, removal)};
  }
}

int PathOps::RemoveEntry(const char* path, const FidMsg& parentFid, const char* name,
                         const VesClntFileAttr& fattr, Removal removal) {
  // Checked before any call, so a refusal changes neither the servers nor the caches.
  if (removal == Removal::kOnlyKvStore && !fattr.isKvstore()) {
    TRACE_HOST(TraceLevel::Err, "remove failed for file %s, it is not a kvstore.", path);
    return EINVAL;
  }

  int err = 0;
  if (!fattr.isDirectory()) {
    TRACE_HOST(TraceLevel::Debug, "remove: File %s", path);
    err = client_->Unlink(parentFid, name);
  } else if (removal == Removal::kTree) {
    TRACE_HOST(TraceLevel::Debug, "remove: Dir %s, doing recursive rmdir", path);
    err = client_->Rmdirs(parentFid, name);
  } else {
    TRACE_HOST(TraceLevel::Debug, "remove: Dir %s, doing non-recursive rmdir", path);
    err = client_->Rmdir(parentFid, name);
  }

  if (err) {
    TRACE_HOST(TraceLevel::Err, "remove: File %s, rpc error, %s(%lld)", path, STRERROR(err), err);
  } else {
    client_->fidCache().PurgeFidCacheEntries({path});
  }
  // Done after a failure too, since an error does not prove that the directory is unchanged.
  client_->itab().Invalidate(parentFid, /*force=*/false);
  return err;
}

// Decides as a shell move does. With source name "f", a destination "/b" that is a directory gives
// parent "/b" and name "f"; a destination "/b/g" that is a file or missing gives parent "/b" and
// name "g".
PathResult PathOps::LookupDestination(const char* dst, const char* srcName, ForeignLink link,
                                      FidMsg* parentFid, SplitPath* destination) {
  VesClntFileAttr fattr;
  const int err = client_->LookupFid(dst, parentFid, {.resolveLast = true, .fattr = &fattr});
  // Without kReport, a link into another cluster falls through and is treated as an entry of its
  // own parent, like a missing name.
  if (err == kErrCrossCluster && link == ForeignLink::kReport) {
    return {err, Step::kDestinationLookup};
  }
  if (err == 0 && fattr.isDirectory()) {
    *destination = {dst, srcName};
    return {};
  }
  *destination = *SplitPath::Of(dst);
  // Overwrites the id that the first lookup may have left in parentFid.
  PathResult result = Lookup(client_, destination->parent, parentFid, {.resolveLast = true});
  result.step = Step::kDestinationLookup;
  return result;
}

PathResult PathOps::Rename(const char* src, const char* dst, ForeignLink link) {
  const std::optional<SplitPath> source = SplitPath::Of(src);
  // `dst` is tested here because LookupDestination() takes its split without checking.
  if (!source || !SplitPath::Of(dst)) return InvalidPath();
  for (StaleRetry stale(client_);;) {
    FidMsg srcParent;
    if (PathResult lookup = LookupParent(src, &srcParent); lookup.error) {
      TRACE_HOST(TraceLevel::Debug, "rename: File %s, LookupFid rpc error = %lld", src,
                 lookup.error);
      return lookup;
    }

    FidMsg dstParent;
    SplitPath target{};
    if (PathResult lookup = LookupDestination(dst, source->name, link, &dstParent, &target);
        lookup.error) {
      // Only the natives count a missing destination as worth an error line.
      const bool loud = module_ == Module::JniCommon && lookup.error != kErrCrossCluster;
      TRACE_HOST(loud ? TraceLevel::Err : TraceLevel::Debug,
                 "rename: File %s, LookupFid rpc error = %lld", dst, lookup.error);
      return lookup;
    }

    TRACE_HOST(TraceLevel::Debug,
               "rename: src %s, dst %s, srcFid %llu.%llu.%llu, dstFid %llu.%llu.%llu", src, dst,
               VESK_FID_ARGS(srcParent), VESK_FID_ARGS(dstParent));
    const int err = client_->Rename(srcParent, dstParent, source->name, target.name);
    // It is the two directories that came from the cache.
    if (stale.ShouldRetry(err, {src, source->parent, target.parent})) continue;
    if (err) {
      TRACE_HOST(TraceLevel::Debug, "rename: file %s, errno %lld", src, err);
    } else {
      // `src` no longer names the file, and `dst` may have named one that was just replaced.
      client_->fidCache().PurgeFidCacheEntries({src, dst});
    }
    return {err};
  }
}

// Works on the id of an open file, with no path to resolve and so no retry. The mask names
// TruncateBit alone.
int Truncate(const InodeRef& file) {
  VesClntFileAttr change;
  change.mask = TruncateBit;
  return file.client()->SetAttr(file->primaryFid(), change);
}

}  // namespace vesk::fs
