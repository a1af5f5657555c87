// Start-up, and the operations on containers.

#include "fs/client/fileclient/cc/location/cid_cache.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <utility>

#include "fs/client/fileclient/cc/location/cluster_binder.h"
#include "fs/client/fileclient/cc/location/container_table.h"
#include "fs/client/fileclient/cc/location/vize_call.h"
#include "fs/client/fileclient/cc/location/vize_channel.h"
#include "fs/client/fileclient/cc/location/volume_name_table.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/vize.pb.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/peer.h"

namespace vesk::fs {
namespace {

constexpr VizePolicy kFillPolicy{.name = "ContainerLookup RPC",
                                 .procedure = vize::ContainerLookupProc,
                                 .softFailover = VizePolicy::SoftFailover::kPauseIfUntriedAndFail,
                                 .wait = VizePolicy::Wait::kAtSameVize};

// Differs from kFillPolicy only in its name and procedure.
constexpr VizePolicy kReportPolicy{.name = "ReportNodeFailure RPC",
                                   .procedure = vize::ContainerOnFileServerFailProc,
                                   .softFailover = VizePolicy::SoftFailover::kPauseIfUntriedAndFail,
                                   .wait = VizePolicy::Wait::kAtSameVize};

// The first server of a record becomes its master.
void AppendServer(vize::ContainerInfo* cinfo, uint32_t ip, uint16_t port, const char* hostname) {
  Server* server = cinfo->add_aservers();
  IPAddress* address = server->add_ips();
  // The message field is signed. The cast keeps the bits, so 0xC0A80001 is stored as -1062731775
  // and casting back to uint32_t restores it.
  address->set_host(static_cast<int32_t>(ip));
  address->set_port(port);
  if (hostname != nullptr && *hostname != '\0') address->set_hostname(hostname);
  // Has to come after the address is filled in, because the master is a copy and would not see
  // later changes to `server`.
  if (!cinfo->has_mserver()) *cinfo->mutable_mserver() = *server;
}

// Repeats the request until `call` allows no further attempt. The outcome stays in `call`, where
// FetchContainer reads it. Only transport failures are traced as errors here; a refusal by the
// VIZE is left to TraceRefusedLookup.
void SendLookup(VizeCall& call, uint32_t cid, const vize::ContainerLookupRequest& request,
                vize::ContainerLookupResponse* reply) {
  while (call.NextAttempt()) {
    TRACE_DEBUG(Cidcache, "Sending rpc to fill new entry, cid %llu, vize %lld.%lld.%lld.%lld:%lld",
                cid, VESK_PEER_ARGS(call.nextPeer()));
    call.Send(request, reply);
    TRACE_DEBUG(Cidcache,
                "lookup cid %llu, at VIZE %lld.%lld.%lld.%lld:%lld, hardmnt %lld, return %lld", cid,
                VESK_PEER_ARGS(call.peer()), call.isHardMount(), call.rpcError());
    if (call.FailedInTransport()) {
      TRACE_ERROR(Cidcache,
                  "ContainerLookup RPC error %s(%lld) to VIZE %lld.%lld.%lld.%lld:%lld for cid "
                  "%llu failed",
                  STRERROR(call.error()), call.error(), VESK_PEER_ARGS(call.peer()), cid);
    }
  }
}

// Called once the lookup has ended in an error. Without an answer from a VIZE it stays silent, as
// SendLookup has already traced transport failures.
void TraceRefusedLookup(const VizeCall& call, uint32_t cid) {
  if (call.status() == ENOENT) {
    TRACE_ERROR(Cidcache,
                "ContainerLookup failed, %s(%lld), No servers found for cid %llu at VIZE: "
                "%lld.%lld.%lld.%lld:%lld",
                STRERROR(ENOENT), ENOENT, cid, VESK_PEER_ARGS(call.peer()));
  } else if (call.WasAnswered()) {
    TRACE_ERROR(Cidcache,
                "ContainerLookup failed, vize returned error %s(%lld) for cid %llu, VIZE: "
                "%lld.%lld.%lld.%lld:%lld",
                STRERROR(call.status()), call.status(), cid, VESK_PEER_ARGS(call.peer()));
  }
}

// Decides whether the first record of an answer may go into the cache. An update needs a master as
// well as an addressed server; a plain lookup makes do with the server. A record with one
// addressed server and no master thus passes with `isUpdate` false and fails with it true.
bool HasUsableRecord(const vize::ContainerLookupResponse& reply, uint32_t cid, bool isUpdate,
                     uint64_t vize) {
  const bool hasRecord = !reply.containers().empty();
  if (hasRecord && isUpdate && !reply.containers(0).has_mserver()) {
    TRACE_ERROR(Cidcache, "ContainerLookup failed, No master found for cid %llu, VIZE: ", cid);
    return false;
  }
  // The test for a record comes first, since containers(0) must not be read from an empty list.
  if (!hasRecord || !HasAddressedServer(reply.containers(0))) {
    TRACE_ERROR(Cidcache,
                "ContainerLookup failed, vize returned empty list, no servers found for cid %llu, "
                "VIZE: %lld.%lld.%lld.%lld:%lld",
                cid, VESK_PEER_ARGS(vize));
    return false;
  }
  TRACE_DEBUG(Cidcache, "ContainerLookup: VIZE returned %llu servers for cid %llu",
              reply.containers(0).aservers_size(), cid);
  return true;
}

// Runs after each attempt of ReportNodeFailure. The cases are tried in this order and the first
// that fits is traced; an attempt that fits none leaves no trace here.
void TraceReportAttempt(const VizeCall& call, uint32_t cid, uint64_t server) {
  if (call.NeedsAnotherVize()) {
    TRACE_ERROR(Cidcache,
                "ReportNodeFailure failed, error %s(%lld) for cid %llu, server: "
                "%lld.%lld.%lld.%lld:%lldVIZE: %lld.%lld.%lld.%lld:%lld",
                STRERROR(call.error()), call.error(), cid, VESK_PEER_ARGS(server),
                VESK_PEER_ARGS(call.peer()));
  } else if (call.WasDeferred()) {
    TRACE_DEBUG(Cidcache,
                "ReportNodeFailure: cid: %llu, server: %lld.%lld.%lld.%lld:%lld, VIZE: "
                "%lld.%lld.%lld.%lld:%lld, error: ESRCH ",
                cid, VESK_PEER_ARGS(server), VESK_PEER_ARGS(call.peer()));
  } else if (call.WasAnswered()) {
    TRACE_DEBUG(Cidcache,
                "ReportNodeFailure: cid: %llu, server: %lld.%lld.%lld.%lld:%lld, VIZE: "
                "%lld.%lld.%lld.%lld:%lld, error: ",
                cid, VESK_PEER_ARGS(server), VESK_PEER_ARGS(call.peer()));
  }
}

// `master` is null when the answer names no master with an address; the trace then shows peer 0 in
// its place.
void TraceNewMaster(const RpcBinding* master, uint32_t cid, uint64_t server, uint64_t vize) {
  if (master != nullptr) {
    TRACE_DEBUG(Cidcache,
                "ReportNodeFailure: cid: %llu, server: %lld.%lld.%lld.%lld:%lld, VIZE: "
                "%lld.%lld.%lld.%lld:%lld, allocated new master: %lld.%lld.%lld.%lld:%lld",
                cid, VESK_PEER_ARGS(server), VESK_PEER_ARGS(vize),
                VESK_PEER_ARGS(master->GetPeer()));
  } else {
    TRACE_DEBUG(Cidcache,
                "ReportNodeFailure: cid: %llu, server: %lld.%lld.%lld.%lld:%lld, VIZE: "
                "%lld.%lld.%lld.%lld:%lld, cannot parse new master %lld.%lld.%lld.%lld:%lld",
                cid, VESK_PEER_ARGS(server), VESK_PEER_ARGS(vize), VESK_PEER_ARGS(0));
  }
}

}  // namespace

// The container table gets a callback to FetchContainer bound to this object's address, so the
// cache must stay where it was built for as long as the table can call it. The callback uses
// `client_`, which only the Init methods set here, so one of them has to run before the first
// lookup.
CidCache::CidCache(const char* clusterName)
    : binder_(clusterName),
      vize_(std::make_unique<VizeChannel>()),
      containers_(std::make_unique<ContainerTable>(
          binder_, std::bind_front(&CidCache::FetchContainer, this))),
      volumes_(std::make_unique<VolumeNameTable>()) {}

// Defined here because std::unique_ptr can delete only complete types, and the includes above
// supply those of the channel and the two tables.
CidCache::~CidCache() = default;

// Starts from a list of VIZEs and finds the root container by looking up the volume's name. An
// empty list is refused before anything is stored.
int CidCache::Init(const char* rootVolName, std::span<const uint64_t> vizeIps, uint32_t* rootVolCid,
                   CidCacheOwner* client, bool dontCache) {
  if (vizeIps.empty()) {
    TRACE_ERROR(Cidcache, "Cluster's VIZE ip/port not provided, error EAGAIN");
    return EAGAIN;
  }
  client_ = client;
  dontCache_ = dontCache;

  std::vector<RpcBinding*> vizes;
  // Addresses beyond VizeTabSz are dropped without an error, so the order of `vizeIps` decides
  // which are used.
  for (const uint64_t peer : vizeIps.first(std::min(vizeIps.size(), VizeChannel::VizeTabSz))) {
    vizes.push_back(binder_.GetBindingTo(PeerIp(peer), PeerPort(peer)));
  }
  // Comes before the lookup, whose failure trace reads the current VIZE's binding from the
  // channel.
  vize_->SetVizes(std::move(vizes));

  // Still soft here, so that a wrong address fails the start instead of hanging it.
  const int err = GetCidForVolume(rootVolName, VolLinkAttrTypeMirror, rootVolCid, nullptr,
                                  /*needZkInfo=*/true, /*needVizeInfo=*/true);
  if (err != 0) {
    TRACE_DEBUG(Cidcache,
                "Lookup of volume %s failed, error %s(%lld), VIZE: %lld.%lld.%lld.%lld:%lld",
                rootVolName, STRERROR(err), err,
                VESK_PEER_ARGS(vize_->BindingAt(vize_->CurrentVize())->GetPeer()));
    return err;
  }
  // Reached only when the root volume was found; a failed start returns above with this step not
  // taken.
  vize_->HardMountUnlessDisabled();
  return 0;
}

// Starts from a root container and server that are already known. No VIZE list is set and no
// volume is looked up: the given server goes straight into the container table as the root
// container's only server and its master.
int CidCache::Init(uint32_t rootCid, uint32_t ip, uint16_t port, const char* hostname,
                   uint32_t* cidp, CidCacheOwner* client, bool dontCache) {
  client_ = client;
  dontCache_ = dontCache;
  vize_->ForceHardMount();
  *cidp = rootCid;
  const RpcBinding* binding = AddEntryForCid(rootCid, ip, port, hostname, /*isUpdate=*/false);
  TRACE_INFO(Cidcache, " vsk binding (%lld.%lld.%lld.%lld:%lld) ",
             VESK_PEER_ARGS(binding->GetPeer()));
  return 0;
}

bool CidCache::isHardMount() const { return vize_->isHardMount(); }

// Container 0 is refused here, so it never reaches the table. For any other cid the table answers,
// and it holds FetchContainer as its means to ask a VIZE.
RpcBinding* CidCache::GetBinding(uint32_t cid, bool isUpdate, int* serverId) {
  TRACE_DEBUG(Cidcache, "GetBinding: for cid %lld", cid);
  if (cid == 0) {
    TRACE_ERROR(Cidcache, "GetBinding failed, req for invalid cid 0");
    return nullptr;
  }
  return containers_->GetBinding(cid, isUpdate, serverId);
}

// The container table's way to a VIZE: asks for one container and hands back its record. It does
// not store the record itself. On false, `cinfo` is left as it was.
bool CidCache::FetchContainer(uint32_t cid, bool isUpdate, vize::ContainerInfo* cinfo) {
  vize::ContainerLookupRequest request;
  request.add_containerid(static_cast<int32_t>(cid));
  client_->AddVizeCredentials(request.mutable_creds());

  vize::ContainerLookupResponse reply;
  VizeCall call(*vize_, kFillPolicy);
  SendLookup(call, cid, request, &reply);
  if (call.error() != 0) {
    TraceRefusedLookup(call, cid);
    // The VIZE knows no such container, so the volume entry that leads to it is dropped too;
    // otherwise the name would go on resolving to this cid. Other errors say nothing about the
    // container and leave the entry alone.
    if (call.status() == ENOENT) RemoveVolumeEntryForCid(cid);
    return false;
  }
  if (!HasUsableRecord(reply, cid, isUpdate, call.peer())) return false;
  // Whatever `cinfo` held before ends up in `reply`, which is discarded on return.
  cinfo->Swap(reply.mutable_containers(0));
  return true;
}

// The records given by callers and those from failure reports pass through here on their way to
// the table. One without an addressed server is refused with null before Store is called, so it
// cannot replace what is cached.
RpcBinding* CidCache::AddContainerInfo(uint32_t cid, const vize::ContainerInfo& cinfo,
                                       bool isUpdate, const char* srcClusterName) {
  if (!HasAddressedServer(cinfo)) {
    TRACE_ERROR(Cidcache, "AddContainerInfo failed, no servers found for cid %lld", cid);
    return nullptr;
  }
  return containers_->Store(cid, cinfo, isUpdate, srcClusterName);
}

// `ip` and `port` run in parallel and must hold at least `numServers` elements each. The server at
// index 0 becomes the master, so the order matters. With no servers the record stays empty and the
// result is null.
RpcBinding* CidCache::AddEntriesForCid(uint32_t cid, int numServers, const uint32_t* ip,
                                       const uint16_t* port, bool isUpdate) {
  vize::ContainerInfo cinfo;
  for (int i = 0; i < numServers; ++i) {
    TRACE_DEBUG(Cidcache, "AddEntriesForCid: cid %lld, ip %lld, port %lld", cid, ip[i], port[i]);
    AppendServer(&cinfo, ip[i], port[i], nullptr);
  }
  return AddContainerInfo(cid, cinfo, isUpdate, nullptr);
}

// The one server is also the master. `hostname` may be null or empty; the record then carries
// none.
RpcBinding* CidCache::AddEntryForCid(uint32_t cid, uint32_t ip, uint16_t port, const char* hostname,
                                     bool isUpdate) {
  TRACE_DEBUG(Cidcache, "AddEntryForCid: cid %lld, ip:%lld, port: %lld", cid, ip, port);
  vize::ContainerInfo cinfo;
  AppendServer(&cinfo, ip, port, hostname);
  return AddContainerInfo(cid, cinfo, isUpdate, nullptr);
}

int CidCache::NumFileServers(uint32_t cid) { return containers_->NumFileServers(cid); }

bool CidCache::IsSnapOrMirror(uint32_t cid) { return containers_->IsSnapOrMirror(cid); }

void CidCache::setNoDelete(uint32_t cid, bool flag) { containers_->setNoDelete(cid, flag); }

// The server is chosen by `serverId` alone; the binding plays no part.
void CidCache::RemoveServer(uint32_t cid, RpcBinding* /*binding*/, bool isUpdate, int serverId) {
  containers_->RemoveServer(cid, isUpdate, serverId);
}

// The volume entry goes only if the table reports that it removed the container.
void CidCache::RemoveEntryForCid(uint32_t cid) {
  if (containers_->Remove(cid)) RemoveVolumeEntryForCid(cid);
}

// Tells a VIZE that a server failed for this container, then updates the cache by the answer:
// EAGAIN changes nothing, an error only removes the server, and success removes it and offers the
// returned record to the table. `binding` must not be null.
int CidCache::ReportNodeFailure(uint32_t cid, RpcBinding* binding, int serverId) {
  // Taken as a value up front, so that the traces after the removal need not go through the
  // binding.
  const uint64_t server = binding->GetPeer();
  TRACE_DEBUG(Cidcache, "ReportNodeFailure: for cid: %llu, server: %lld.%lld.%lld.%lld:%lld", cid,
              VESK_PEER_ARGS(server));
  vize::ContainerOnFileServerFailRequest request;
  request.set_containerid(static_cast<int32_t>(cid));
  request.mutable_fileserver()->set_host(static_cast<int32_t>(PeerIp(server)));
  request.mutable_fileserver()->set_port(PeerPort(server));
  client_->AddVizeCredentials(request.mutable_creds());

  vize::ContainerOnFileServerFailResponse reply;
  VizeCall call(*vize_, kReportPolicy);
  while (call.NextAttempt()) {
    call.Send(request, &reply);
    TraceReportAttempt(call, cid, server);
  }
  if (call.status() == EAGAIN) return 0;  // The VIZE still believes in that server.

  // Done even if the report failed, so that the cache stops offering the server. It also has to
  // precede AddContainerInfo below, because `serverId` refers to the record cached so far, not to
  // the new one.
  RemoveServer(cid, binding, /*isUpdate=*/true, serverId);
  if (call.error() != 0) {
    TRACE_ERROR(Cidcache,
                "ReportNodeFailure failed, error %s(%lld),Could not allocate new master for cid "
                "%llu, VIZE: %lld.%lld.%lld.%lld:%lld",
                STRERROR(call.error()), call.error(), cid, VESK_PEER_ARGS(call.peer()));
    return call.error();
  }
  // The master is named even if the record then turns out to be of no use.
  const vize::ContainerInfo& record = reply.container();
  TraceNewMaster(HasAddress(record.mserver()) ? binder_.GetBindingTo(record.mserver()) : nullptr,
                 cid, server, call.peer());
  // The result is ignored: 0 means that the VIZE accepted the report, not that a new record was
  // stored. A record without an addressed server is refused, and the cache then merely lacks the
  // failed server.
  AddContainerInfo(cid, record, /*isUpdate=*/false, nullptr);
  return 0;
}

// Appends to `ipPorts` without clearing it. Returns -1 and adds nothing if the table has no
// location for the container.
int CidCache::GetIpPortsForCid(uint32_t cid, std::vector<uint64_t>* ipPorts) {
  const auto location = containers_->GetLocation(cid);
  if (!location) return -1;
  for (const FServer& server : location->servers) ipPorts->push_back(server.binding->GetPeer());
  return 0;
}

// Each output may be null if it is not wanted, but host names and ports are filled only when both
// vectors are given. Both are appended to, not cleared.
int CidCache::GetHostsPortsForCid(uint32_t cid, std::vector<std::string>* hostnames,
                                  std::vector<uint16_t>* ports, const char** master,
                                  uint16_t* masterPort) {
  const auto location = containers_->GetLocation(cid);
  if (!location) return -1;
  for (const FServer& server : location->servers) {
    // A server without a host name is skipped in both vectors, which keeps their indexes matched:
    // if the second of three has none, index 1 holds the third server's name and port.
    if (hostnames == nullptr || ports == nullptr || server.hostname == nullptr) continue;
    hostnames->emplace_back(server.hostname);
    ports->push_back(server.binding->port());
  }
  // An unknown master leaves the outputs untouched and still returns 0, so the caller should
  // preset them. Name and port are set independently: a master without a host name still yields
  // its port.
  if (master != nullptr && location->master.hostname != nullptr) {
    *master = location->master.hostname;
  }
  if (masterPort != nullptr && location->master.binding != nullptr) {
    *masterPort = location->master.binding->port();
  }
  return 0;
}

}  // namespace vesk::fs
