// Mount points, volume links, snapshots and containers.

#include <cerrno>

#include "standin/file_service.h"

namespace vesk::standin {
namespace {

// Creates and removes volume links, mounts volumes on them, takes snapshots and reports on roots,
// paths and containers. ServeVolumes registers the procedures; they work on the shared Tree and
// Locations through a Visit, and return 0 or an errno value. Mounting is AddLink plus a note in
// the volume, and relies on AddLink having put the new link's fid into the response. AddLink
// itself does not check that the volume exists.
template <typename Request, typename Response>
int AddLink(const Visit& visit, const Request& request, Response& response) {
  Node* link;
  const int status =
      visit.Create(request.parent(), request.name(), fs::FTVolLink, request.sattr(), &link);
  if (status != 0) return status;
  link->attr.set_volname(request.volname());
  link->attr.mutable_vollinkattr()->set_type(request.sattr().vollinkattr().type());
  *response.mutable_child() = link->fid;
  if (request.needrespattrs()) *response.mutable_postchildattr() = link->Attributes();
  return 0;
}

// The volume is looked up first, so that an unknown name leaves no link behind.
int Mount(const Visit& visit, const fs::VolMountRequest& request, fs::VolMountResponse& response) {
  if (!visit.tree.locations().FindVolume(request.volname())) return ENOENT;
  if (int status = AddLink(visit, request, response)) return status;
  visit.tree.Mount(*visit.tree.Find(response.child()));
  return 0;
}

// Serves unmounting and link removal alike: Destroy marks the volume as unmounted if this link was
// its mount point. The volume's own tree stays.
template <typename Request, typename Response>
int RemoveLink(const Visit& visit, const Request& request, Response&) {
  Node* link;
  if (int status = visit.OpenEntry(request.parent(), request.name(), &link)) return status;
  if (!link->Is(fs::FTVolLink)) return EINVAL;
  visit.tree.Destroy(*link);
  return 0;
}

int GetPath(const Visit& visit, const fs::GetPathForFidRequest& request,
            fs::GetPathForFidResponse& response) {
  Node* node;
  if (int status = visit.Open(request.node(), Access::kRead, kAnyone, &node)) return status;
  response.set_pathname(node->PathInVolume());
  response.set_volid(visit.tree.VolumeOf(*node));
  return 0;
}

// Goes through Open although the fid can be computed, so that it is given out only if the root
// exists and this server may serve it.
int GetRoot(const Visit& visit, const fs::GetRootRequest& request, fs::GetRootResponse& response) {
  Node* root;
  if (int status = visit.Open(Tree::RootFid(request.cid()), Access::kRead, kAnyone, &root)) {
    return status;
  }
  *response.mutable_fid() = root->fid;
  return 0;
}

// No node is opened, so only the server's right to the container is tested, not the user's.
int StatContainer(const Visit& visit, const fs::ContainerStatRequest& request,
                  fs::ContainerStatResponse& response) {
  if (int status = visit.tree.locations().Admit(visit.server, request.cid(), Access::kRead)) {
    return status;
  }
  response.set_nblocks(visit.tree.BlocksInContainer(request.cid()));
  return 0;
}

int TakeSnapshot(const Visit& visit, const fs::SnapVolumeV2Request& request,
                 fs::SnapVolumeResponse& response) {
  Node* root;
  if (int status =
          visit.Open(Tree::RootFid(request.rwrootcid()), Access::kUpdate, kAnyone, &root)) {
    return status;
  }
  // The root container and the volume id come separately in the request and have to agree.
  if (visit.tree.VolumeOf(*root) != request.volid()) return EINVAL;

  // Reads and clears the switch in one step, so it affects a single snapshot. It is used up even
  // if adding the snapshot then fails.
  const bool unfinished = visit.switches.leave_next_snapshot_in_progress.exchange(false);
  Snapshot snapshot{request.snapname(), request.volid(), request.verifier(), unfinished};
  // Takes a pointer, and the response is filled from `snapshot` only afterwards, so it shows what
  // AddSnapshot left there. The info is filled in for EEXIST too.
  const bool added = visit.tree.locations().AddSnapshot(&snapshot);
  fs::vize::SnapshotInfo* info = response.mutable_snapshotinfo();
  info->set_snapshotname(snapshot.name);
  info->set_snapshotid(static_cast<int32_t>(snapshot.id));
  info->set_verifier(snapshot.verifier);
  info->set_snapshotinprogress(snapshot.in_progress);
  return added ? 0 : EEXIST;
}

}  // namespace

void ServeVolumes(FrameServer& server, Cluster& cluster) {
  // Takes any procedure type, as the message types differ. The templates below need their types
  // spelled out because nothing here lets the compiler deduce them.
  const auto serve = [&](const Procedures& procedures, auto procedure) {
    server.Serve(procedures, Locked(cluster, procedure));
  };
  serve(fs::VolMountProc, Mount);
  serve(fs::VolUnmountProc, RemoveLink<fs::VolUnmountRequest, fs::VolUnmountResponse>);
  serve(fs::VolLinkAddProc, AddLink<fs::VolLinkAddRequest, fs::VolLinkAddResponse>);
  serve(fs::VolLinkRemoveProc, RemoveLink<fs::VolLinkRemoveRequest, fs::VolLinkRemoveResponse>);
  serve(fs::GetPathForFidProc, GetPath);
  serve(fs::GetRootProc, GetRoot);
  serve(fs::ContainerStatProc, StatContainer);
  serve(fs::SnapVolumeV2Proc, TakeSnapshot);
}

}  // namespace vesk::standin
