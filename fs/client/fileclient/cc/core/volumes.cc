// VesClient: mount points, volume links and snapshots.

#include <algorithm>
#include <unordered_set>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/file_time.h"
#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/location/backoff.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/keyed_hash.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/peer.h"

namespace vesk::fs {
namespace {

constexpr uint32_t kVolLinkMode = 0666;

// Tells this call's snapshot from another of the same name. Servers store it, so it stays as it is
// although the seconds do not get the upper half to themselves.
uint64_t NewSnapshotVerifier() {
  constexpr int kSecondsShift = 31;
  const FileTimeMsg now = GetTime();
  return (uint64_t{now.sec()} << kSecondsShift) + now.husec();
}

// Removes the half-made snapshots of one snapshot call's own, each before the call asks for the
// snapshot again, and says when the call is to leave one where it is instead.
class OwnSnapshotRemover {
 public:
  OwnSnapshotRemover(CidCache& cidCache, const CredentialsMsg& creds)
      : cidCache_(cidCache), creds_(creds) {}

  bool MayRemove() const { return removed_ < kMaxRemovals && unsettledLeft_; }

  // True when the snapshot may be gone, so that the call is to ask for it again; otherwise `*err`
  // is the VIZE's refusal. A removal whose answer was lost, or that the VIZE put off, may have been
  // done, and only the next round can tell. A soft-mounted client's VIZE call gives up at the
  // first of those, and a call may have as many of them as it has attempts.
  bool Remove(uint32_t snapshotId, int* err) {
    bool unsettled = false;
    *err = cidCache_.DeleteSnapshot(snapshotId, &creds_, &unsettled);
    ++removed_;
    if (unsettled && !CountAttempt(cidCache_.isHardMount(), &unsettled_)) unsettledLeft_ = false;
    return unsettled || *err == 0 || *err == ENOENT;
  }

  int removed() const { return removed_; }

 private:
  // A server that fails half-way every time, or a VIZE that answers that it removed what is still
  // there, would keep the call going for ever; as many rounds as a hard-mounted call has attempts
  // are far more than a server that fails now and then needs.
  static constexpr int kMaxRemovals = 10;

  CidCache& cidCache_;
  const CredentialsMsg& creds_;
  int removed_ = 0;
  int unsettled_ = 0;  // For CountAttempt().
  bool unsettledLeft_ = true;
};

// What follows from a snapshot of the wanted name: the result, or nothing when it was the remains
// of an earlier attempt and has been removed. `mayHaveMadeIt` says that an earlier attempt may have
// left work behind (MayHaveLeftWork).
std::optional<int> ResolveExistingSnapshot(OwnSnapshotRemover& remover, const char* vName,
                                           const SnapVolumeV2Request& request,
                                           const vize::SnapshotInfo& existing, bool mayHaveMadeIt) {
  const std::string& sName = request.snapname();
  if (!existing.has_verifier()) {
    TRACE_DEBUG(Client,
                "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier missing",
                vName, sName);
    return EEXIST;
  }
  if (existing.verifier() != request.verifier()) {
    TRACE_DEBUG(
        Client,
        "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier mismatches", vName,
        sName);
    return EEXIST;
  }
  // A caller in another process can have taken the same verifier.
  if (!mayHaveMadeIt) {
    TRACE_DEBUG(Client,
                "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches, "
                "but no earlier attempt can have made it",
                vName, sName);
    return EEXIST;
  }
  // A record without an id names no snapshot, so it shows nothing of ours to take or to remove.
  if (!existing.has_snapshotid()) {
    TRACE_DEBUG(Client,
                "createSnapshot volume %s snapshot %s : failed with EEXIST, and the snapshot has "
                "no id",
                vName, sName);
    return EEXIST;
  }
  if (!existing.snapshotinprogress()) {
    TRACE_DEBUG(Client,
                "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches. "
                "Treating this as successful",
                vName, sName);
    return 0;
  }
  if (!remover.MayRemove()) {
    TRACE_ERROR(Client,
                "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches, "
                "but snapshot create is still incomplete after %lld deletions",
                vName, sName, remover.removed());
    return EEXIST;
  }
  TRACE_INFO(Client,
             "createSnapshot volume %s snapshot %s : failed with EEXIST, and verifier matches, but "
             "snapshot create is incomplete. Deleting snapshot and retrying",
             vName, sName);
  int err = 0;
  if (remover.Remove(existing.snapshotid(), &err)) return std::nullopt;
  TRACE_ERROR(Client,
              "createSnapshot volume %s snapshot %s : failed with EEXIST, and deletion of "
              "incomplete snapshot failed %lld",
              vName, sName, err);
  return EEXIST;
}

int SendSnapshotRequest(VesClient* client, const char* vName, SnapVolumeV2Request& request) {
  FidMsg root;
  root.set_cid(request.rwrootcid());
  // Whether an attempt of any round may have left work behind: the rounds that follow the removal
  // of a half-made snapshot are still this call.
  bool mayHaveMadeIt = false;
  OwnSnapshotRemover remover(client->cidCache(), request.creds());
  while (true) {
    SnapVolumeResponse reply;
    const int err = CallFileServer(client, SnapVolumeV2Proc, root, Access::kUpdate, request, reply,
                                   &mayHaveMadeIt);
    if (err != EEXIST) return err;
    const std::optional<int> result =
        ResolveExistingSnapshot(remover, vName, request, reply.snapshotinfo(), mayHaveMadeIt);
    if (result) return *result;
    // A server that is still making the snapshot would only be asked again and again meanwhile.
    VizeBackoff(std::min(remover.removed(), kHardMountMaxCount), client->cidCache().isHardMount());
  }
}

}  // namespace

int VesClient::MountVolume(const FidMsg& parentFid, const char* dirEntryName, const char* mountPath,
                           const char* volName, const char* username, int mode) {
  auto request = EntryRequest<VolMountRequest>(parentFid, dirEntryName);
  request.set_volname(volName);
  request.set_pathname(mountPath);
  request.set_needrespattrs(true);
  request.mutable_sattr()->set_mode(mode);
  if (const int err = AddCredentials(request.mutable_creds(), username, request.mutable_sattr())) {
    return err;
  }
  VolMountResponse reply;
  const int err = CallFileServer(this, VolMountProc, parentFid, Access::kUpdate, request, reply);
  if (err != 0) {
    TRACE_ERROR(Client,
                "Volume mount failed for volume %s, Path %s, error %lld, for parent fid "
                "%llu.%llu.%llu",
                volName, mountPath, err, VESK_FID_ARGS(parentFid));
  }
  return err;
}

int VesClient::UnmountVolume(const FidMsg& parentFid, const char* dirEntryName, const char* volName,
                             const char* username) {
  auto request = EntryRequest<VolUnmountRequest>(parentFid, dirEntryName);
  if (const int err = AddCredentials(request.mutable_creds(), username, nullptr)) return err;
  VolUnmountResponse reply;
  const int err = CallFileServer(this, VolUnmountProc, parentFid, Access::kUpdate, request, reply);
  if (err != 0) {
    TRACE_ERROR(Client,
                "Unmount volume failed, could not unmount volume DirEntry %s, error %s(%lld), for "
                "parent fid %llu.%llu.%llu",
                dirEntryName, STRERROR(err), err, VESK_FID_ARGS(parentFid));
    return err;
  }
  cidCache_.RemoveVolume(volName);
  return 0;
}

int VesClient::createVolLink(const char* vName, const FidMsg& parentFid, const char* vLink,
                             bool writeable, bool hidden) {
  auto request = EntryRequest<VolLinkAddRequest>(parentFid, vLink);
  request.set_volname(vName);
  request.set_needrespattrs(true);
  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(kVolLinkMode);
  SetProcessOwner(sattr);
  sattr->mutable_vollinkattr()->set_type(writeable ? VolLinkAttrTypeWritable
                                                   : VolLinkAttrTypeMirror);
  sattr->mutable_vollinkattr()->set_hidden(hidden);
  VolLinkAddResponse reply;
  const int err = CallFileServer(this, VolLinkAddProc, parentFid, Access::kUpdate, request, reply);
  if (err != 0) {
    TRACE_ERROR(Client, "createVolLink failed for VolLink %s, error %s(%lld)", vLink, STRERROR(err),
                err);
  }
  return err;
}

int VesClient::deleteVolLink(const FidMsg& parentFid, const char* vLink) {
  auto request = EntryRequest<VolLinkRemoveRequest>(parentFid, vLink);
  VolLinkRemoveResponse reply;
  const int err =
      CallFileServer(this, VolLinkRemoveProc, parentFid, Access::kUpdate, request, reply);
  if (err != 0) {
    TRACE_ERROR(Client, "deleteVolLink failed for VolLink %s, error %s(%lld)", vLink, STRERROR(err),
                err);
  }
  return err;
}

int VesClient::GetNameContainerSize(const FidMsg& f, uint64_t* size) {
  TRACE_DEBUG(Client, ">GetNameContainerSize: fid %llu.%llu.%llu", VESK_FID_ARGS(f));
  ContainerStatRequest request;
  request.set_cid(f.cid());
  ContainerStatResponse reply;
  const int err = CallFileServer(this, ContainerStatProc, f, Access::kRead, request, reply);
  *size = err == 0 ? uint64_t{reply.nblocks()} * kBlockSize : 0;
  return err;
}

// A server knows a directory's path within its volume, and the VIZE where that volume is mounted.
std::optional<std::string> VesClient::GetMountPath(const FidMsg& parentFid, const char* username) {
  GetPathForFidRequest request;
  if (AddCredentials(request.mutable_creds(), username, nullptr) != 0) return std::nullopt;
  *request.mutable_node() = parentFid;

  std::string path;
  std::unordered_set<uint32_t, KeyedHasher> volumesPassed;  // Servers name them.
  for (bool isClusterRoot = false; !isClusterRoot;) {
    TRACE_DEBUG(Client, "GetMountPath fid=%llu.%llu.%llu", VESK_FID_ARGS(parentFid));
    GetPathForFidResponse reply;
    int err =
        CallFileServer(this, GetPathForFidProc, request.node(), Access::kRead, request, reply);
    TRACE_DEBUG(Client, "MakeRpcCall returns: %lld", err);
    if (err != 0) return std::nullopt;

    path.insert(0, reply.pathname());
    if (path.size() >= PathNameMaxLen) {
      TRACE_ERROR(Client, "mount path longer than %lld characters", PathNameMaxLen);
      return std::nullopt;
    }
    TRACE_DEBUG(Client, "Calling GetVolumeMountPoint: mntPath=%s, volid=%llu", path, reply.volid());
    err = volumesPassed.insert(reply.volid()).second
              ? cidCache_.GetVolumeMountPoint(reply.volid(), request.mutable_node(), &isClusterRoot)
              : ELOOP;
    TRACE_DEBUG(Client, "GetVolumeMountPoint returns: %lld", err);
    if (err != 0) {
      TRACE_ERROR(Client, "could not get mount-point of volid %llu, status %lld", reply.volid(),
                  err);
      return std::nullopt;
    }
  }
  return path;
}

int VesClient::createSnapshot(const char* vName, int volId, int rootCid, const char* sName,
                              bool mirrorSnapshot, const CredentialsMsg& userCreds) {
  SnapVolumeV2Request request;
  request.set_snapname(sName);
  request.set_volid(volId);
  request.set_rwrootcid(rootCid);
  request.set_ismirrorsnapshot(mirrorSnapshot);
  if (mirrorSnapshot) request.set_matchfeaturelist(false);
  request.set_verifier(NewSnapshotVerifier());
  *request.mutable_creds() = userCreds;
  const int err = SendSnapshotRequest(this, vName, request);
  if (err != 0) {
    TRACE_ERROR(Client, "Snapshot create failed for Volume %s, snapshot %s, error %lld", vName,
                sName, err);
  }
  return err;
}

int VesClient::createSnapshot(const char* vName, int volId, int rootCid, const char* sName,
                              bool mirrorSnapshot, const char* username) {
  CredentialsMsg creds;
  if (const int err = AddCredentials(&creds, username, nullptr)) return err;
  return createSnapshot(vName, volId, rootCid, sName, mirrorSnapshot, creds);
}

int VesClient::getContainerInfo(std::span<const uint32_t> cids,
                                vize::ContainerLookupResponse* resp) {
  return cidCache_.getContainerInfo(cids.data(), cids.size(), resp);
}

void VesClient::AddIpsToCache(uint32_t cid, std::span<const uint64_t> ipPorts) {
  if (ipPorts.empty()) return;
  std::vector<uint32_t> ips;
  std::vector<uint16_t> ports;
  for (const uint64_t ipPort : ipPorts) {
    ips.push_back(PeerIp(ipPort));
    ports.push_back(PeerPort(ipPort));
  }
  cidCache_.AddEntriesForCid(cid, static_cast<int>(ips.size()), ips.data(), ports.data(),
                             /*isUpdate=*/false);
}

}  // namespace vesk::fs
