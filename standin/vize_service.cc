/*
 * Answers the cluster-wide questions of clients: where containers and volumes are, what the
 * cluster looks like and which server key to use. ServeVize ties the procedures to a server. Most
 * are plain functions that Over wraps into handlers; the server key has a handler of its own
 * because it needs the caller's identity. Facts about volumes, containers and settings come from
 * Locations, where failure reports and snapshot removals also make their changes. A function
 * returns 0 or an errno value as the status.
 */
#include "standin/vize_service.h"

#include <cerrno>

#include "fs/proto/vize.pb.h"
#include "standin/frame_server.h"
#include "standin/locations.h"

namespace vesk::standin {
namespace {

namespace vize = fs::vize;

// All or nothing: one unknown container empties the response, including the entries already filled
// in. An empty request succeeds with an empty list.
int LookUpContainers(Locations& locations, const vize::ContainerLookupRequest& request,
                     vize::ContainerLookupResponse& response) {
  for (int32_t cid : request.containerid()) {
    if (!locations.Describe(cid, response.add_containers())) {
      response.clear_containers();
      return ENOENT;
    }
  }
  return 0;
}

// Adds just what the request asks for. A server with several addresses becomes one entry with one
// port and several hosts.
void AddClusterFacts(const VizeSettings& settings, const vize::ContainerRootLookupRequest& request,
                     vize::ContainerRootLookupResponse& response) {
  if (request.needzkinfo()) response.set_zkconnectstring(settings.connect_string);
  if (request.wantclienttopo()) response.set_clienttopo(settings.client_topology);
  if (!request.wantvizeips()) return;
  for (const ServerRecord& record : settings.vizes) {
    fs::IPPort* entry = response.add_ipports();
    entry->set_port(record.port);
    for (uint32_t address : record.addresses) entry->add_hosts(static_cast<int32_t>(address));
  }
}

int LookUpRoot(Locations& locations, const vize::ContainerRootLookupRequest& request,
               vize::ContainerRootLookupResponse& response) {
  const std::optional<Volume> volume = locations.FindVolume(request.rootpath());
  if (!volume) return ENOENT;
  AddClusterFacts(locations.settings(), request, response);
  if (!volume->source_cluster.empty()) {
    response.set_ismirror(true);
    response.set_srcclustername(volume->source_cluster);
  }
  // Mirrors are given only when the client wants them and the volume has some; otherwise the
  // answer is the volume's own root container.
  if (!request.wantmirror() || volume->mirrors.empty()) {
    return locations.Describe(volume->root_container, response.mutable_container()) ? 0 : ENOENT;
  }
  // The two lists run in parallel: the properties at index i belong to the container at index i,
  // so both must grow in the same round.
  for (const Mirror& mirror : volume->mirrors) {
    if (!locations.Describe(mirror.root_container, response.add_mirrorcontainers())) return ENOENT;
    vize::VolumeProperties* properties = response.add_mirrorvolprops();
    properties->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(mirror.synced_ms);
    if (!mirror.topology.empty()) {
      properties->mutable_topology()->set_topologyrestricted(mirror.topology);
    }
  }
  return 0;
}

// Drops the replica that a client could not reach and answers with the container as it is
// afterwards, so the client learns which servers are left. An address that matches no server
// changes nothing and still gets the present state.
int TakeFailureReport(Locations& locations, const vize::ContainerOnFileServerFailRequest& request,
                      vize::ContainerOnFileServerFailResponse& response) {
  const uint32_t cid = request.containerid();
  // Serves only to find out whether the container exists, before anything is changed.
  vize::ContainerInfo before;
  if (!locations.Describe(cid, &before)) return ENOENT;
  const fs::IPAddress& failed = request.fileserver();
  if (const auto server = locations.ServerAt(failed.host(), static_cast<uint16_t>(failed.port()))) {
    locations.DropReplica(cid, *server);
  }
  locations.Describe(cid, response.mutable_container());
  return 0;
}

int LookUpVolume(Locations& locations, const vize::VolumePropertiesLookupRequest& request,
                 vize::VolumePropertiesLookupResponse& response) {
  const std::optional<Volume> volume = locations.FindVolume(request.volumeid());
  if (!volume) return ENOENT;
  vize::VolumeProperties* properties = response.mutable_volproperties();
  properties->set_volumename(volume->name);
  properties->set_volumeid(request.volumeid());
  properties->set_rootcontainerid(static_cast<int32_t>(volume->root_container));
  properties->set_mounted(volume->mounted);
  // A volume that is not mounted has no valid mount point to report, so the field stays unset.
  if (volume->mounted) *properties->mutable_mountdirfid() = volume->mount_point;
  return 0;
}

int RemoveSnapshot(Locations& locations, const vize::SnapshotRemoveRequest& request,
                   vize::SnapshotRemoveResponse&) {
  return locations.RemoveSnapshot(request.snapshotid()) ? 0 : ENOENT;
}

int DescribeCluster(Locations& locations, const vize::ClusterInfoRequest&,
                    vize::ClusterInfoResponse& response) {
  // Taken once, so that the three sizes fit together: a capacity of 1000 with 300 used gives 700
  // free.
  const VizeSettings settings = locations.settings();
  response.set_clustercapacitysizemb(settings.capacity_mb);
  response.set_clusteroccupiedsizemb(settings.used_mb);
  response.set_clusterfreesizemb(settings.capacity_mb - settings.used_mb);
  response.set_zkconnectstring(settings.connect_string);
  return 0;
}

Handler ServerKeyHandler(const Locations& locations, const Authority& authority) {
  return TypedHandler<vize::GetServerKeyRequest, vize::GetServerKeyResponse>(
      [&](const Call& call, const auto& request, auto& response, Reply&) {
        // Tested before the response is touched, so that the key goes only to callers whose
        // identity has the VIZE key type. A call without an identity is refused too.
        if (call.identity == nullptr || call.identity->key_type != fs::VizeKey) return EPERM;
        response.mutable_serverkey()->set_key(authority.key(fs::ServerKey));
        // The key alone is a full answer; the blacklist comes only on request.
        if (!request.sendblacklistinfo()) return 0;
        for (const auto& [uid, since] : locations.settings().blacklist) {
          vize::BlacklistedAeMsg* entry = response.add_blacklistedaes();
          entry->set_id(uid);
          entry->set_blacklisttime(since);
        }
        return 0;
      });
}

// Adapts a function that needs just Locations to the handler's form; the message types follow from
// the function's signature. `serve` is captured by value because the parameter is gone when the
// handler runs, while `locations` is kept by reference.
template <typename Request, typename Response>
Handler Over(Locations& locations, int (*serve)(Locations&, const Request&, Response&)) {
  return TypedHandler<Request, Response>(
      [&locations, serve](const Call&, const Request& request, Response& response, Reply&) {
        return serve(locations, request, response);
      });
}

}  // namespace

void ServeVize(FrameServer& server, Locations& locations, const Authority& authority) {
  server.Serve(vize::ContainerLookupProc, Over(locations, LookUpContainers));
  server.Serve(vize::ContainerRootLookupProc, Over(locations, LookUpRoot));
  server.Serve(vize::ContainerOnFileServerFailProc, Over(locations, TakeFailureReport));
  server.Serve(vize::VolumePropertiesLookupProc, Over(locations, LookUpVolume));
  server.Serve(vize::SnapshotRemoveProc, Over(locations, RemoveSnapshot));
  server.Serve(vize::ClusterInfoProc, Over(locations, DescribeCluster));
  server.Serve(vize::GetServerKeyProc, ServerKeyHandler(locations, authority));
}

}  // namespace vesk::standin
