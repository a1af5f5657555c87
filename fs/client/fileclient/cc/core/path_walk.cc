/*
 * Resolves a path to a fid in steps: a file server answers for as many names as it can, and the
 * walk goes on from the last answer. Run() tries the path cache, then fills request_ through
 * StartAt() and hands over to Walk(), which loops until the names are used up or a step fails.
 * Each turn reads reply_ against the request_ that it answers, so a handler must take what it
 * needs before it rewrites request_. The VesClient methods at the end supply roots and drop cached
 * paths.
 */
#include "fs/client/fileclient/cc/core/path_walk.h"

#include <algorithm>

#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

// Of each kind, in one walk.
constexpr int kMaxLinks = 31;

// What a link's target means inside the client's own cluster; nothing when it names another.
std::optional<std::string_view> WithinCluster(const VesClient& client, std::string_view target) {
  if (target.starts_with(kClusterUriPrefix)) return std::nullopt;
  if (!target.starts_with(kClusterPathPrefix)) return target;
  if (client.clusterName() == nullptr) return std::nullopt;
  if (target == client.clusterPath()) return "";
  // The comparison includes the slash, so that a cluster whose name merely begins with ours is not
  // taken for our own.
  const std::string ownPrefix = client.clusterPathSlash();
  if (!target.starts_with(ownPrefix)) return std::nullopt;
  return target.substr(ownPrefix.size());
}

}  // namespace

std::vector<std::string_view> PathComponents(std::string_view path) {
  std::vector<std::string_view> names;
  for (size_t start = 0; start < path.size();) {
    // Without a further slash find() gives npos, which min() turns into the end of the path.
    // "/a//b/" gives "a" and "b".
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) names.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

std::string_view PathCacheKey(std::string_view path) {
  // Only one slash goes, so "a//" becomes "a/". A lone "/" stays, so the root does not get an
  // empty key.
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

int PathWalk::Run(std::string_view path, FidMsg* returnFid) {
  if (path.size() >= PathNameMaxLen) return ENAMETOOLONG;
  if (options_.fattr != nullptr) *options_.fattr = {};
  // Set once for the whole walk, as StartAt() and ContinueAt() change only the parent and the
  // names. The cache calls use the same uid.
  if (const int err = AddCredentials(request_.mutable_creds(), options_.username, nullptr)) {
    return err;
  }

  const std::string_view key = PathCacheKey(path);
  // A path below startFid is relative, while the cache knows paths from the root, so such a walk
  // neither reads nor writes the cache.
  const bool fromRoot = options_.startFid == nullptr;
  if (fromRoot && AnswerFromCache(key, returnFid)) return 0;

  FidMsg root;
  if (const int err = fromRoot ? client_->GetRootFid(&root) : 0) return err;
  StartAt(fromRoot ? root : *options_.startFid, key);
  if (const int err = Walk()) return err;

  TakeResult(returnFid);
  // The key does not tell whether a final link was followed, so one entry would answer lookups
  // with either value of resolveLast. Links earlier in the path do not prevent caching.
  if (fromRoot && !endedInSymlink_) {
    TRACE_DEBUG(Client, "PathWalk: Adding %s Fid %llu.%llu.%llu to Fidcache", key,
                VESK_FID_ARGS(*returnFid));
    client_->fidCache().CreateFidCacheEntry(key, request_.creds().uid(), *returnFid);
  }
  TRACE_DEBUG(Client, "PathWalk: WalkDone File %s, resp fid %llu.%llu.%llu", path_,
              VESK_FID_ARGS(*returnFid));
  return 0;
}

bool PathWalk::AnswerFromCache(std::string_view key, FidMsg* returnFid) {
  // A miss deletes nothing: the entry may be another user's, who has the file open.
  if (!client_->fidCache().GetFidFromCache(key, request_.creds().uid(), returnFid)) return false;
  TRACE_DEBUG(Client, "Path %s fid:%llu.%llu.%llu found in fidcache", key,
              VESK_FID_ARGS(*returnFid));
  if (options_.fattr == nullptr) return true;
  if (client_->GetAttr(*returnFid, options_.fattr, options_.username) == 0) return true;
  // The fid is of no use if its attributes cannot be had. The entry goes, and Run() makes a full
  // walk that overwrites returnFid.
  client_->DeletePathFromCache(key);
  return false;
}

// On success the last result of the reply is what the path names.
int PathWalk::Walk() {
  for (;;) {
    int err = SendStep();
    if (err != 0) return err;
    switch (reply_.pstatus()) {
      case WalkDone:
        return ReachedLastName() ? 0 : EINVAL;
      case WalkAbortedAtContainer:
        err = CrossContainer();
        break;
      case WalkAbortedAtVolLink:
        // Counted over the whole walk: 31 volume links pass and the 32nd gives ELOOP, which ends a
        // cycle.
        if (++volumeLinks_ > kMaxLinks) return ELOOP;
        err = CrossVolumeLink();
        TRACE_DEBUG(Client, "PathWalk: WalkAbortedAtVolLink File %s, Processed volLink, err %lld",
                    path_, err);
        break;
      case WalkAbortedAtSymlink:
        if (++symlinks_ > kMaxLinks) return ELOOP;
        // Noted before FollowSymlink() replaces the names. The |= keeps it true when the target
        // has further links in its middle.
        endedInSymlink_ |= ReachedLastName();
        if (ReachedLastName() && !options_.resolveLast) return 0;
        err = FollowSymlink();
        TRACE_DEBUG(Client, "PathWalk: WalkAbortedAtSymlink File %s, Processed symlink, err %lld",
                    path_, err);
        break;
      default:
        TRACE_ERROR(Client, "PathWalk failed with unknown status %lld", reply_.pstatus());
        return EINVAL;
    }
    if (err != 0) return err;
  }
}

// On success the reply has a last result, and no more results than names were sent.
int PathWalk::SendStep() {
  TRACE_DEBUG(Client, "Pathwalk of %s started, pfid %llu.%llu.%llu", path_,
              VESK_FID_ARGS(request_.parent()));
  // Taken before the call, so that the moment given to the inode table is not later than the
  // server's answer.
  stepAsked_ = client_->itab().Now();
  if (const int err = CallFileServer(client_, PathWalkPlusProc, request_.parent(), Access::kRead,
                                     request_, reply_)) {
    return err;
  }
  const int sent = request_.pathcomponents_size();
  const int received = reply_.presult_size();
  namesResolved_ += received;
  TRACE_DEBUG(Client,
              "PathWalk: File %s, resp status %lld, PathWalk status %lld, number of components %u "
              "numRcvdEntries = %lld, number of components received %u",
              path_, reply_.status(), reply_.pstatus(), sent, received, namesResolved_);
  // Last() needs at least one result, and ContinueAt() deletes as many names as there are results,
  // so both bounds must hold before a handler runs.
  return received > 0 && received <= sent && Last().has_node() ? 0 : EINVAL;
}

int PathWalk::CrossContainer() {
  // We asked the node's own server about the node itself, and asking again would never end.
  if (padded_) return EINVAL;
  // The rest is asked of the node where this step stopped. From names a, b, c with two results,
  // the next request has b as parent and c as its only name.
  ContinueAt(Last().node());
  return 0;
}

int PathWalk::CrossVolumeLink() {
  VesClntVolAttr link = VesClntVolAttr::Of(Last().node(), Last().attr());
  TRACE_DEBUG(Client, "PathWalk: crossing volume %s vtype %llu", link.volName,
              link.volLinkAttrType);
  FidMsg root;
  if (const int err = client_->GetVolumeRootFidAndAttr(link.volName.c_str(), link.volLinkAttrType,
                                                       &root, nullptr, &request_.parent())) {
    return err;
  }
  // Must come before ContinueAt(), which deletes the names that ReachedLastName() counts. The walk
  // goes on to the root of the volume, so this copy is what still tells of the link.
  if (ReachedLastName()) finalVolumeLink_ = std::move(link);
  ContinueAt(root);
  return 0;
}

int PathWalk::FollowSymlink() {
  std::string target;
  if (const int err = client_->Readlink(Last().node(), &target)) return err;
  if (target.empty()) return EINVAL;
  if (target.size() >= PathNameMaxLen) return ENAMETOOLONG;

  const int sent = request_.pathcomponents_size();
  const int received = reply_.presult_size();
  const std::optional<std::string_view> local = WithinCluster(*client_, target);
  std::string expanded(local.value_or(target));
  if (local) {
    TRACE_DEBUG(Client, "ProcessSymLinkInResponse: path = %s, rcvd = %lld, sent = %lld", expanded,
                received, sent);
  } else {
    TRACE_DEBUG(Client, "AddTrailPath: path = %s, rcvd = %lld, sent = %lld, req.size = %lld",
                expanded, received, sent, sent);
  }
  // The names behind the link follow its target: "a/link/c/d" with two results and the target
  // "x/y" becomes "x/y/c/d".
  for (int i = received; i < sent; ++i) expanded.append("/").append(request_.pathcomponents(i));
  if (expanded.size() >= PathNameMaxLen) return ENAMETOOLONG;

  if (!local) {
    if (options_.trailpath != nullptr) {
      TRACE_DEBUG(Client, "AddTrailPath: trailpath %s", expanded);
      *options_.trailpath = std::move(expanded);
    }
    return kErrCrossCluster;
  }
  // Also a relative target starts at the root, and stored links rely on that.
  FidMsg root;
  if (const int err = client_->GetRootFid(&root)) return err;
  followedSymlink_ = true;
  StartAt(root, expanded);
  return 0;
}

void PathWalk::TakeResult(FidMsg* returnFid) {
  const PathWalkComponentResult& result = Last();
  *returnFid = result.node();
  // A reply may lack attributes. The caller's struct then keeps the defaults from Run(), apart
  // from fid and volAttr.
  if (result.has_attr()) client_->itab().CreateOrUpdate(result.node(), result.attr(), stepAsked_);
  if (VesClntFileAttr* fattr = options_.fattr) {
    if (result.has_attr()) GetAttrFromMsg(result.attr(), fattr);
    fattr->fid = result.node();
    fattr->volAttr = std::move(finalVolumeLink_);
  }
}

void PathWalk::StartAt(const FidMsg& dir, std::string_view path) {
  path_ = path;
  *request_.mutable_parent() = dir;
  request_.clear_pathcomponents();
  for (const std::string_view name : PathComponents(path)) {
    request_.add_pathcomponents(name.data(), name.size());
  }
  PadIfEmpty();
}

void PathWalk::ContinueAt(const FidMsg& dir) {
  *request_.mutable_parent() = dir;
  request_.mutable_pathcomponents()->DeleteSubrange(0, reply_.presult_size());
  PadIfEmpty();
}

// The server reports attributes only for names, so it is given one.
void PathWalk::PadIfEmpty() {
  // Set anew for each request, since CrossContainer() and FindGap() must know whether the "." is
  // the walk's own.
  padded_ = request_.pathcomponents().empty();
  if (padded_) request_.add_pathcomponents(".");
}

std::optional<PathWalk::Gap> PathWalk::FindGap() const {
  const auto& names = request_.pathcomponents();
  const int found = reply_.presult_size();
  // Judges the request and reply that the failed step left behind. In a padded request no name of
  // the path was asked for, so none can be missing.
  if (reply_.pstatus() != WalkAbortedOnError || padded_ || found >= names.size()) {
    return std::nullopt;
  }
  // With names a, b, c and one result, the gap is b and c below the node of a. Without results it
  // begins at the request's parent.
  return Gap{found > 0 ? Last().node() : request_.parent(), {names.begin() + found, names.end()}};
}

int VesClient::LookupFid(std::string_view path, FidMsg* returnFid, const LookupOptions& options) {
  TRACE_DEBUG(Client, "Lookupfid : start = %s, end = %s", path,
              path.substr(path.empty() ? 0 : path.size() - 1));
  return PathWalk(this, options).Run(path, returnFid);
}

int VesClient::GetRootFid(FidMsg* fid) {
  const auto resolve = [&] {
    return GetVolumeRootFidAndAttr(rootVolumeName_.c_str(), VolLinkAttrTypeMirror, fid, nullptr,
                                   nullptr);
  };
  if (dontCache_) return resolve();
  // While the VIZE cannot be asked, the old root is better than none.
  if (!direct_ && HasExpired(rootCidLastRefreshed_) && resolve() == 0) {
    rootCid_ = fid->cid();
    // Moved only after a success, so after a failed refresh the next call tries again.
    rootCidLastRefreshed_ = CacheTimeNow();
  }
  *fid = VolumeRootFid(rootCid_);
  return 0;
}

int VesClient::GetVolumeRootFidAndAttr(const char* volName, VolLinkAttributeType vtype, FidMsg* f,
                                       VesClntFileAttr* fattr, const FidMsg* pfid) {
  uint32_t volCid = 0;
  // The root fid is built from the container number alone. GetAttr() is called only when
  // attributes are wanted.
  if (const int err = cidCache_.GetCidForVolume(volName, vtype, &volCid, pfid)) return err;
  *f = VolumeRootFid(volCid);
  return fattr != nullptr ? GetAttr(*f, fattr) : 0;
}

int VesClient::GetRootInfo(FidMsg* f) {
  GetRootRequest request;
  // The argument is input and output: its container is asked about, and it is replaced only after
  // a reply that carries a fid.
  request.set_cid(f->cid());
  GetRootResponse reply;
  int err = CallFileServer(this, GetRootProc, *f, Access::kRead, request, reply);
  if (err == 0 && !reply.has_fid()) err = EINVAL;
  if (err != 0) {
    TRACE_ERROR(Client, "GetRoot rpc failed, error %lld", err);
    return err;
  }
  *f = reply.fid();
  TRACE_DEBUG(Client, "root fid : %llu.%llu.%llu", VESK_FID_ARGS(*f));
  return 0;
}

void VesClient::DeletePathFromCache(std::string_view path) {
  FidMsg fid;
  // The fid to invalidate comes from the removed entry, so a path that was not cached leaves the
  // inode table alone.
  if (fidCache_.DeleteFidCacheEntry(PathCacheKey(path), &fid)) {
    itab_.Invalidate(fid, /*force=*/true);
  }
}

void VesClient::ForgetPath(std::string_view path) {
  FidMsg fid;
  if (fidCache_.DeleteFidCacheEntry(PathCacheKey(path), &fid)) {
    itab_.Invalidate(fid, /*force=*/false);
  }
}

}  // namespace vesk::fs
