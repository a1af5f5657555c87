#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/location/cid_cache_owner.h"
#include "fs/client/fileclient/cc/location/cluster_binder.h"

namespace vesk::fs {

class ContainerTable;
class FidMsg;
class RpcBinding;
class VizeChannel;
class VolumeNameTable;
enum VolLinkAttributeType : int;

namespace vize {
class ClusterInfoResponse;
class ContainerInfo;
class ContainerLookupResponse;
class ContainerRootLookupRequest;
class ContainerRootLookupResponse;
}  // namespace vize

// Knows where things are in one cluster: which file servers hold a container, and which container
// is the root of a volume. What it does not know it asks the cluster's VIZEs, and it makes the
// client's other requests to them as well.
//
// Each client owns one and calls one of the two Init()s before anything else. From then on it is
// thread-safe and takes its own locks. It has no thread: a VIZE request blocks its caller, in
// hard-mount mode until some VIZE answers, so never call it on the RPC thread.
//
// An int result is 0 or a positive error number (the transport's, or the VIZE's status) unless
// said otherwise. Bindings belong to the transport and live as long as the process.
class CidCache {
 public:
  // `clusterName` is copied, and may be null.
  explicit CidCache(const char* clusterName);
  ~CidCache();

  // Cluster mode: resolves the root volume at the first 7 of `vizeIps` (address in the high 32
  // bits, port in the low 16), then turns to the VIZEs that the cluster itself lists. Fails when
  // none answers. With `dontCache`, volume names are resolved afresh every time.
  [[nodiscard]] int Init(const char* rootVolName, std::span<const uint64_t> vizeIps,
                         uint32_t* rootVolCid, CidCacheOwner* client, bool dontCache);

  // Direct mode: knows that one server holds `rootCid`, and has no VIZE; requests for one fail with
  // ECONNRESET. `hostname` may be null. Stores `rootCid` in `cidp` and returns 0.
  int Init(uint32_t rootCid, uint32_t ip, uint16_t port, const char* hostname, uint32_t* cidp,
           CidCacheOwner* client, bool dontCache);

  // In hard-mount mode requests outlast an outage instead of failing.
  bool isHardMount() const;

  // ---- Containers

  // The container's master for an update, otherwise its nearest server; null when there is none.
  // `serverId` names that server for RemoveServer() and ReportNodeFailure().
  [[nodiscard]] RpcBinding* GetBinding(uint32_t cid, bool isUpdate, int* serverId);

  // These replace what is known of `cid` and return what GetBinding() would. A record in which no
  // server has an address gives null and changes nothing. The first address is the master. Servers
  // past Topology::kMaxSortedServers are ignored, as no real record has so many.
  RpcBinding* AddContainerInfo(uint32_t cid, const vize::ContainerInfo& cinfo, bool isUpdate,
                               const char* srcClusterName);
  RpcBinding* AddEntriesForCid(uint32_t cid, int numServers, const uint32_t* ip,
                               const uint16_t* port, bool isUpdate);
  RpcBinding* AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, const char* hostname,
                             bool isUpdate);

  // These ask no VIZE: 0, false and no effect for a container that is not cached.
  int NumFileServers(uint32_t cid);
  bool IsSnapOrMirror(uint32_t cid);
  // A pinned location does not expire and ignores the two removals below.
  void setNoDelete(uint32_t cid, bool flag);

  // Stops using one server for `cid`. Forgets the container when that was its last server, or its
  // master and `isUpdate` is set.
  void RemoveServer(uint32_t cid, RpcBinding* binding, bool isUpdate, int serverId);
  // Forgets the container and the volume names that lead to it.
  void RemoveEntryForCid(uint32_t cid);

  // Tells the VIZE that a server of `cid` does not answer, stops using that server and stores the
  // new location. Also 0, with nothing changed, when the VIZE wants the server tried again.
  [[nodiscard]] int ReportNodeFailure(uint32_t cid, RpcBinding* binding, int serverId);

  // Appends the container's servers, nearest first, packed like `vizeIps`. 0 or -1.
  [[nodiscard]] int GetIpPortsForCid(uint32_t cid, std::vector<uint64_t>* ipPorts);
  // Appends the servers that have a host name, if both vectors are given. Sets `master` (valid as
  // long as the cache) and `masterPort` if they are given and known. 0 or -1.
  [[nodiscard]] int GetHostsPortsForCid(uint32_t cid, std::vector<std::string>* hostnames,
                                        std::vector<uint16_t>* ports, const char** master,
                                        uint16_t* masterPort);

  // ---- Volumes

  // The root container of the volume that a link names. `pfid`, which may be null, is the link's
  // directory: below a mirror, links lead to mirrors of the same source cluster. Only Init() sets
  // the last two flags.
  [[nodiscard]] int GetCidForVolume(const char* volname, VolLinkAttributeType vtype,
                                    uint32_t* volcid, const FidMsg* pfid, bool needZkInfo = false,
                                    bool needVizeInfo = false);
  void AddVolumeEntry(const char* volname, uint32_t cid);
  void RemoveVolume(const char* volname);
  void RemoveVolumeEntryForCid(uint32_t cid);

  // ---- Questions whose answers are never cached

  [[nodiscard]] int getContainerInfo(const uint32_t* cidList, uint32_t cidLen,
                                     vize::ContainerLookupResponse* resp);
  // -ENOENT when the volume is not mounted.
  [[nodiscard]] int GetVolumeMountPoint(uint32_t volId, FidMsg* mntPnt, bool* isClusterRoot);
  // `*unsettled`, if given, becomes true when the VIZE may have removed the snapshot without saying
  // so: no answer came, or it put the removal off.
  [[nodiscard]] int DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg* userCreds,
                                   bool* unsettled = nullptr);
  // The fields of `resp` mean something only when the result is 0.
  [[nodiscard]] int getClusterInfo(vize::ClusterInfoResponse* resp);
  // In bytes. Either pointer may be null; a figure that cannot be had is left as it was.
  void getDiskStatus(uint64_t* capacity, uint64_t* used);
  std::optional<std::string> getZkConnectString();

 private:
  bool FetchContainer(uint32_t cid, bool isUpdate, vize::ContainerInfo* cinfo);
  int SendRootLookup(const vize::ContainerRootLookupRequest& request, VolLinkAttributeType vtype,
                     vize::ContainerRootLookupResponse* reply);
  int StoreRootReply(bool wantMirror, vize::ContainerRootLookupResponse* reply, uint32_t* volcid);

  const ClusterBinder binder_;
  // Each of these three has its own lock, and no two are ever held together.
  const std::unique_ptr<VizeChannel> vize_;
  const std::unique_ptr<ContainerTable> containers_;
  const std::unique_ptr<VolumeNameTable> volumes_;
  CidCacheOwner* client_ = nullptr;
  bool dontCache_ = false;
};

}  // namespace vesk::fs
