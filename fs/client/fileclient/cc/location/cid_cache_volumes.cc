// From the name of a volume to its root container.

#include <cerrno>
#include <utility>

#include "fs/client/fileclient/cc/location/cid_cache.h"
#include "fs/client/fileclient/cc/location/container_table.h"
#include "fs/client/fileclient/cc/location/vize_call.h"
#include "fs/client/fileclient/cc/location/vize_channel.h"
#include "fs/client/fileclient/cc/location/volume_name_table.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/fill_waiters.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/vize.pb.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/peer.h"

namespace vesk::fs {
namespace {

using RootRequest = vize::ContainerRootLookupRequest;
using RootReply = vize::ContainerRootLookupResponse;

// SendRootLookup() takes start-up from needzkinfo(), which only Init() asks for. The flag changes
// nothing but how the call waits.
VizePolicy RootLookupPolicy(bool isStartUp) {
  return {.name = "Lookup of volume ",
          .procedure = vize::ContainerRootLookupProc,
          .softFailover = VizePolicy::SoftFailover::kTryEachAtOnce,
          .wait = isStartUp ? VizePolicy::Wait::kWithoutLimit : VizePolicy::Wait::kAtEachVize};
}

// Empty when the reply lists no VIZE with an address.
std::vector<RpcBinding*> BindReportedVizes(const ClusterBinder& binder, const RootReply& reply,
                                           uint64_t reporter) {
  std::vector<RpcBinding*> vizes;
  if (reply.ipports().empty()) return vizes;
  TRACE_DEBUG(Cidcache, "Received Vize Ips from %lld.%lld.%lld.%lld:%lld",
              VESK_PEER_ARGS(reporter));
  for (const IPPort& vize : reply.ipports()) {
    // ClusterBinder needs at least one address. A VIZE skipped here does not count towards the
    // limit below, so later ones can still fill the table.
    if (vize.hosts().empty()) continue;
    vizes.push_back(binder.GetBindingTo(vize));
    TRACE_DEBUG(Cidcache, "Received Vize Ip : %lld.%lld.%lld.%lld:%lld",
                VESK_PEER_ARGS(vizes.back()->GetPeer()));
    if (vizes.size() == VizeChannel::VizeTabSz) break;
  }
  return vizes;
}

// Called before an attempt is sent, to report the one before it. Hard-mount failures are left to
// TraceFailedAttempt().
void TraceSoftFailover(const VizeCall& call, const RootRequest& request) {
  if (!call.NeedsAnotherVize() || call.isHardMount()) return;
  TRACE_INFO(Cidcache,
             "Lookup of volume %s failed, error %s(%lld), VIZE: %lld.%lld.%lld.%lld:%lld trying "
             "another VIZE",
             request.rootpath(), STRERROR(call.error()), call.error(), VESK_PEER_ARGS(call.peer()));
}

// Called after an attempt that ended in an error. Outside hard-mount mode a transport failure
// matches neither branch, and TraceSoftFailover() reports it if another attempt follows.
void TraceFailedAttempt(const VizeCall& call, const RootRequest& request,
                        VolLinkAttributeType vtype) {
  if (call.NeedsAnotherVize() && call.isHardMount()) {
    TRACE_ERROR(Cidcache,
                "Lookup of volume %s failed, error %s(%lld), VIZE: %lld.%lld.%lld.%lld:%lld "
                "backing off ...",
                request.rootpath(), STRERROR(call.error()), call.error(),
                VESK_PEER_ARGS(call.peer()));
  } else if (call.WasAnswered()) {
    TRACE_ERROR(Cidcache,
                "Lookup of volume %s failed, error %s(%lld) vtype %lld wantMirror %lld , VIZE: "
                "%lld.%lld.%lld.%lld:%lld",
                request.rootpath(), STRERROR(call.error()), call.error(), vtype,
                request.wantmirror(), VESK_PEER_ARGS(call.peer()));
  }
}

}  // namespace

// Answers from the name table or claims the key there, asks a VIZE and settles the claim. Once
// FindOrClaim() has returned nothing, every way out must settle the key, with the container or
// with nullopt.
int CidCache::GetCidForVolume(const char* volname, VolLinkAttributeType vtype, uint32_t* volcid,
                              const FidMsg* pfid, bool needZkInfo, bool needVizeInfo) {
  // Checked before the key is claimed, so that this return leaves nothing to settle.
  if (!VolLinkAttributeType_IsValid(vtype)) {
    TRACE_ERROR(Cidcache,
                "Volume Link to %s, failing with error %s(%lld), has unknown vollink type %lld",
                volname, STRERROR(ENOENT), ENOENT, vtype);
    return ENOENT;
  }

  std::optional<std::string> source;
  // SourceCluster() looks only at cached containers and asks no VIZE. A writable link skips it, so
  // it leads to the writable volume even from below a mirror.
  if (pfid != nullptr && vtype != VolLinkAttrTypeWritable) {
    source = containers_->SourceCluster(pfid->cid());
  }
  // A link that does not ask for a mirror still gets one when its directory lies below a mirror
  // with a known source.
  const bool wantMirror = vtype == VolLinkAttrTypeMirror || source.has_value();
  // Keeps the possible answers for one name apart. Without a mirror the second part is nullopt,
  // for a mirror of unknown source it is an empty string, and below a mirror of "c1" it is "c1".
  const VolumeKey key{volname, wantMirror ? source.value_or("") : source};
  if (const std::optional<uint32_t> cid = volumes_->FindOrClaim(key)) {
    *volcid = *cid;
    return 0;
  }
  // Ends the claim without a container if an exception leaves the function before Finish(). It
  // refers to `key`, which is declared earlier and therefore outlives it.
  FillGuard unsettled([this, &key] { volumes_->Settle(key, std::nullopt); });

  RootRequest request;
  request.set_rootpath(volname);
  request.set_wantmirror(wantMirror);
  // Left unset for a mirror of unknown source, although the key has an empty string there.
  if (source) request.set_srcclustername(*source);
  if (containers_->myTopologyNeedsRefresh()) request.set_wantclienttopo(true);
  if (needZkInfo) request.set_needzkinfo(true);
  if (needVizeInfo) request.set_wantvizeips(true);
  client_->AddVizeCredentials(request.mutable_creds());

  RootReply reply;
  int err = SendRootLookup(request, vtype, &reply);
  // Can still turn a good exchange into EPROTO. It runs before the key is settled, so that the
  // container's record is handled before others can find the name. With `dontCache_` the caller
  // gets its container but the name is settled without one, so the next lookup asks again.
  if (err == 0) err = StoreRootReply(wantMirror, &reply, volcid);
  // Settling may fail in an allocation, which leaves the entry as it was, for the guard to end.
  volumes_->Settle(key, err == 0 && !dontCache_ ? std::optional(*volcid) : std::nullopt);
  // Without this the guard would settle the key a second time, with no container.
  unsettled.Finish();
  return err;
}

int CidCache::SendRootLookup(const RootRequest& request, VolLinkAttributeType vtype,
                             RootReply* reply) {
  TRACE_DEBUG(Cidcache, "Requesting Volume %s srcCluster %s vtype %lld wantMirror %lld",
              request.rootpath(),
              request.has_srcclustername() ? request.srcclustername().c_str() : "null", vtype,
              request.wantmirror());
  if (request.wantvizeips()) TRACE_DEBUG(Cidcache, "Requesting for vize information");

  VizeCall call(*vize_, RootLookupPolicy(request.needzkinfo()), request.rootpath().c_str());
  while (call.NextAttempt()) {
    TraceSoftFailover(call, request);
    call.Send(request, reply);
    if (call.error() != 0) {
      TraceFailedAttempt(call, request, vtype);
    } else if (request.wantvizeips()) {
      // Replaces the VIZEs only if the reply lists a usable one; otherwise the present ones stay,
      // as there would be none left to ask.
      std::vector<RpcBinding*> vizes = BindReportedVizes(binder_, *reply, call.peer());
      if (!vizes.empty()) call.ReplaceVizes(std::move(vizes));
    }
  }
  return call.error();
}

// Changes `reply` by sorting its mirrors. `*volcid` is written only when the result is 0.
int CidCache::StoreRootReply(bool wantMirror, RootReply* reply, uint32_t* volcid) {
  // First, because it decides which mirror and which server are nearest.
  if (reply->has_clienttopo()) containers_->setMyTopology(reply->clienttopo());

  // A mirror that is wanted but not listed is no error: the volume's own container is used
  // instead.
  const bool useMirror = wantMirror && !reply->mirrorcontainers().empty();
  // Must come before `root` is bound, because it decides which mirror is at index 0.
  if (useMirror) containers_->SortMirrorContainers(reply);
  const vize::ContainerInfo& root = useMirror ? reply->mirrorcontainers(0) : reply->container();
  // An absent container also reads as id 0, so this catches a reply that names none.
  if (root.containerid() == 0) return EPROTO;
  *volcid = root.containerid();

  // The name is resolved even if this record is of no use; the container is then looked up later.
  const bool hasSource = reply->ismirror() && reply->has_srcclustername();
  // The source is passed on only if the reply both calls the volume a mirror and names its
  // cluster.
  AddContainerInfo(*volcid, root, /*isUpdate=*/false,
                   hasSource ? reply->srcclustername().c_str() : nullptr);
  // Taken from any reply that has it, whether or not this request asked for it.
  if (reply->has_zkconnectstring()) client_->SetZkConnectString(reply->zkconnectstring());
  return 0;
}

// This and the two removals below go to the name table alone and leave the records in
// `containers_` as they are.
void CidCache::AddVolumeEntry(const char* volname, uint32_t cid) {
  volumes_->AddVolumeEntry(volname, cid);
}

void CidCache::RemoveVolume(const char* volname) { volumes_->RemoveVolume(volname); }

void CidCache::RemoveVolumeEntryForCid(uint32_t cid) { volumes_->RemoveVolumeEntryForCid(cid); }

}  // namespace vesk::fs
