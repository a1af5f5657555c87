// The VIZE requests whose answers are not kept.

#include <cerrno>

#include "fs/client/fileclient/cc/location/cid_cache.h"
#include "fs/client/fileclient/cc/location/vize_call.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/vize.pb.h"
#include "fs/rpc/peer.h"

namespace vesk::fs {
namespace {

using enum VizePolicy::SoftFailover;
using enum VizePolicy::Wait;

// Apart from name and procedure this equals kSnapshotRemovePolicy, so container lookups and
// snapshot removals are retried alike. A setting that a policy leaves out, such as waitsWhileBusy
// in the two further down, has the default of VizePolicy.
constexpr VizePolicy kContainerInfoPolicy{.name = "GetContainerInfo",
                                          .procedure = vize::ContainerLookupProc,
                                          .softFailover = kPauseAndFail,
                                          .wait = kAtSameVize,
                                          .waitsWhileBusy = true};

constexpr VizePolicy kSnapshotRemovePolicy{.name = "SnapshotRemove",
                                           .procedure = vize::SnapshotRemoveProc,
                                           .softFailover = kPauseAndFail,
                                           .wait = kAtSameVize,
                                           .waitsWhileBusy = true};

constexpr VizePolicy kVolumePropertiesPolicy{.name = "VolumePropertiesLookupRequest",
                                             .procedure = vize::VolumePropertiesLookupProc,
                                             .softFailover = kTryEachAtOnce,
                                             .wait = kAtEachVize};

constexpr VizePolicy kClusterInfoPolicy{.name = "ClusterInfoRequest RPC",
                                        .procedure = vize::ClusterInfoProc,
                                        .softFailover = kPauseIfUntriedAndFail,
                                        .wait = kAsFailover,
                                        .rereadsSlotAfterTransportFailure = true};

// Being 64 bits wide, it makes the products in getDiskStatus() 64-bit as well: 5000 MB gives
// 5242880000 bytes, which 32 bits could not hold.
constexpr uint64_t kBytesPerMB = 1 << 20;

// Runs the attempts until the call allows no more. The outcome stays in `call`, where the caller
// reads error(), and `reply` is worth reading only if that is 0.
void SendVolumeLookup(VizeCall& call, uint32_t volId,
                      const vize::VolumePropertiesLookupRequest& request,
                      vize::VolumePropertiesLookupResponse* reply) {
  while (call.NextAttempt()) {
    // Reached only when another attempt follows, so outside hard-mount mode a failure that ends
    // the loop is not traced as backing off. TraceFailedVolumeLookup() reports that one.
    if (call.NeedsAnotherVize() && !call.isHardMount()) {
      TRACE_ERROR(Cidcache,
                  "VolumePropertiesLookupRequest failed err=%s, %lld, volId=%llu, VIZE: "
                  "%lld.%lld.%lld.%lld:%lld backing off ...",
                  STRERROR(call.error()), call.error(), volId, VESK_PEER_ARGS(call.peer()));
    }
    call.Send(request, reply);
    TRACE_DEBUG(Cidcache, "GetVolMntPnt returns: %lld, numTries:%lld", call.rpcError(),
                call.numTries());
    // The counterpart for hard-mount mode, traced straight after the attempt. The two conditions
    // differ in isHardMount(), so neither mode prints both messages.
    if (call.NeedsAnotherVize() && call.isHardMount()) {
      TRACE_ERROR(Cidcache,
                  "VolumePropertiesLookupRequest failed err=%s, %lld, volId=%lluVIZE: "
                  "%lld.%lld.%lld.%lld:%lld backing off ...",
                  STRERROR(call.error()), call.error(), volId, VESK_PEER_ARGS(call.peer()));
    }
  }
}

// Expects a call that ended in an error. error() carries either the VIZE's status or the
// transport's error, and only WasAnswered() tells which, hence the two texts.
void TraceFailedVolumeLookup(const VizeCall& call) {
  if (call.WasAnswered()) {
    TRACE_ERROR(Cidcache,
                "VolumePropertiesLookupRequest failed, vize returned err %s(%lld), VIZE: "
                "%lld.%lld.%lld.%lld:%lld",
                STRERROR(call.error()), call.error(), VESK_PEER_ARGS(call.peer()));
  } else {
    TRACE_ERROR(Cidcache,
                "VolumePropertiesLookupRequest failed, RPC returned err %s(%lld), VIZE: "
                "%lld.%lld.%lld.%lld:%lld",
                STRERROR(call.error()), call.error(), VESK_PEER_ARGS(call.peer()));
  }
}

}  // namespace

// Sends the whole list as one request: with ids {5, 9} and `cidLen` 2 it holds two container ids.
// `resp` must not be null.
int CidCache::getContainerInfo(const uint32_t* cidList, uint32_t cidLen,
                               vize::ContainerLookupResponse* resp) {
  // Cleared before the first attempt, so that what the caller left in it cannot pass for an answer
  // when the request fails.
  resp->Clear();
  vize::ContainerLookupRequest request;
  request.mutable_containerid()->Add(cidList, cidList + cidLen);
  // Filled in once, before the loop, so that each attempt carries the same identity, that of the
  // calling thread.
  client_->AddVizeCredentials(request.mutable_creds());

  VizeCall call(*vize_, kContainerInfoPolicy);
  while (call.NextAttempt()) {
    call.Send(request, resp);
    // Only transport failures and deferrals are traced. Any other error status reaches the caller
    // through the result alone.
    if (call.FailedInTransport()) {
      TRACE_ERROR(Cidcache,
                  "ContainerLookupProc failed, error %s(%lld)  VIZE: %lld.%lld.%lld.%lld:%lld",
                  STRERROR(call.error()), call.error(), VESK_PEER_ARGS(call.peer()));
    } else if (call.WasDeferred()) {
      TRACE_DEBUG(Cidcache,
                  "GetContainerInfo, vize %lld.%lld.%lld.%lld:%lld says try-again with errno %lld",
                  VESK_PEER_ARGS(call.peer()), call.status());
    }
  }
  return call.error();
}

// Writes both outputs only on success. A failed lookup gives a positive error but an unmounted
// volume a negative one, so a caller has to compare with 0 and not test for a positive result. The
// cluster root is recognized by its name, not by its id.
int CidCache::GetVolumeMountPoint(uint32_t volId, FidMsg* mntPnt, bool* isClusterRoot) {
  vize::VolumePropertiesLookupRequest request;
  // The cast keeps the 32 bits of the id: 4294967295 is sent as -1.
  request.set_volumeid(static_cast<int32_t>(volId));
  client_->AddVizeCredentials(request.mutable_creds());

  vize::VolumePropertiesLookupResponse reply;
  VizeCall call(*vize_, kVolumePropertiesPolicy);
  SendVolumeLookup(call, volId, request, &reply);
  if (call.error() != 0) {
    TraceFailedVolumeLookup(call);
    return call.error();
  }

  const vize::VolumeProperties& volume = reply.volproperties();
  // For the VIZE this is a successful lookup, so error() does not show it. The mount directory is
  // read only past this check.
  if (!volume.mounted()) {
    TRACE_ERROR(Cidcache, "VolumePropertiesLookupRequest: volume %llu is not mounted", volId);
    return -ENOENT;
  }
  *mntPnt = volume.mountdirfid();
  *isClusterRoot = VeskClusterDefaults().clusterrootname() == volume.volumename().c_str();
  return 0;
}

// Acts with the identity in `userCreds`, which must not be null, and not with that of the calling
// thread as the other requests here do.
int CidCache::DeleteSnapshot(uint32_t snapshotId, const CredentialsMsg* userCreds,
                             bool* unsettled) {
  vize::SnapshotRemoveRequest request;
  request.set_snapshotid(static_cast<int32_t>(snapshotId));
  *request.mutable_creds() = *userCreds;

  vize::SnapshotRemoveResponse reply;
  VizeCall call(*vize_, kSnapshotRemovePolicy);
  while (call.NextAttempt()) {
    call.Send(request, &reply);
    if (call.FailedInTransport()) {
      TRACE_ERROR(Cidcache,
                  "SnapshotRemove failed, error %s(%lld) for snapshotId %llu, VIZE: "
                  "%lld.%lld.%lld.%lld:%lld",
                  STRERROR(call.error()), call.error(), snapshotId, VESK_PEER_ARGS(call.peer()));
    } else if (call.WasDeferred()) {
      TRACE_DEBUG(Cidcache,
                  "SnapshotRemove: snapshotId %llu, vize %lld.%lld.%lld.%lld:%lld says try-again "
                  "with errno %lld",
                  snapshotId, VESK_PEER_ARGS(call.peer()), call.status());
    }
  }
  // Written on success too, so the caller need not preset it. A transport failure or a final
  // kVizeBusy gives true; status 0 or any other status from the VIZE gives false, because then the
  // outcome is known.
  if (unsettled != nullptr) *unsettled = call.FailedInTransport() || call.status() == kVizeBusy;
  return call.error();
}

// Each call asks a VIZE anew, also when it comes from getDiskStatus() or getZkConnectString(). A
// null `resp` is refused before anything is sent.
int CidCache::getClusterInfo(vize::ClusterInfoResponse* resp) {
  if (resp == nullptr) return EINVAL;
  vize::ClusterInfoRequest request;
  client_->AddVizeCredentials(request.mutable_creds());

  VizeCall call(*vize_, kClusterInfoPolicy);
  while (call.NextAttempt()) {
    call.Send(request, resp);
    TRACE_DEBUG(Cidcache, "ClusterInfoRequest to VIZE %lld.%lld.%lld.%lld:%lld, return %lld",
                VESK_PEER_ARGS(call.peer()), call.rpcError());
    if (call.FailedInTransport()) {
      TRACE_ERROR(Cidcache,
                  "ClusterInfoRequest RPC error %s(%lld) for VIZE %lld.%lld.%lld.%lld:%lld",
                  STRERROR(call.error()), call.error(), VESK_PEER_ARGS(call.peer()));
    } else if (call.WasAnswered() && call.status() != 0) {
      TRACE_ERROR(Cidcache,
                  "ClusterInfoRequest failed, vize returned error %s(%lld), VIZE: "
                  "%lld.%lld.%lld.%lld:%lld",
                  STRERROR(call.error()), call.error(), VESK_PEER_ARGS(call.peer()));
    }
  }
  return call.error();
}

void CidCache::getDiskStatus(uint64_t* capacity, uint64_t* used) {
  // Spares a request that nobody would read, and that could block for as long as an outage lasts
  // in hard-mount mode.
  if (capacity == nullptr && used == nullptr) return;
  vize::ClusterInfoResponse info;
  // The caller is not told of the failure. To notice it, it has to preset the figures to a value
  // it can recognize.
  if (getClusterInfo(&info) != 0) return;
  // An absent field would read as 0 and look like a cluster without any capacity. The two figures
  // are checked apart, so one can be set without the other.
  if (capacity != nullptr && info.has_clustercapacitysizemb()) {
    *capacity = info.clustercapacitysizemb() * kBytesPerMB;
  }
  if (used != nullptr && info.has_clusteroccupiedsizemb()) {
    *used = info.clusteroccupiedsizemb() * kBytesPerMB;
  }
}

// A failed request and an answer without the string both give nullopt. The string is only
// returned; the copy that the owner keeps is not updated here.
std::optional<std::string> CidCache::getZkConnectString() {
  vize::ClusterInfoResponse info;
  if (getClusterInfo(&info) != 0 || !info.has_zkconnectstring()) return std::nullopt;
  return info.zkconnectstring();
}

}  // namespace vesk::fs
