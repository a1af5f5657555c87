#include <string>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_call.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/printable.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

template <class Request, class Reply>
int CallTablet(VesClient* client, const FidMsg& tFid, DBProg procedure, Request request,
               Reply&& reply) {
  *request.mutable_tablet() = tFid;
  return CallServer(client, tFid, DbCall(procedure), request, reply);
}

void TraceRegionOutcome(const char* operation, const FidMsg& tFid, int err) {
  if (err == 0) {
    TRACE_DEBUG(Client, "%s success", operation);
  } else {
    TRACE_ERROR(Client, "%s failed with error %s(%lld) for region %llu.%llu.%llu", operation,
                STRERROR(err), err, VESK_FID_ARGS(tFid));
  }
}

}  // namespace

int GetTabletsRPC(Table& table, StringRef key, int numFids, TabletLookupResponse* lookupResp) {
  TRACE_DEBUG(Client,
              " -- Enter GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu",
              Printable(key.view()).c_str(), table.name(), VESK_FID_ARGS(table.fid()));
  TabletLookupRequest request;
  *request.mutable_table() = table.fid();
  request.set_key(std::string(key.view()));
  request.set_numfids(numFids);
  const int err = CallServer(table.client(), table.fid(), DbCall(TabletLookupProc, Access::kRead),
                             request, *lookupResp);
  if (err != 0) {
    TRACE_ERROR(Client,
                "GetTabletsRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, "
                "error = %lld",
                Printable(key.view()).c_str(), table.name(), VESK_FID_ARGS(table.fid()), err);
  }
  TRACE_DEBUG(
      Client,
      " -- Exit GetTablets RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, error = %lld",
      Printable(key.view()).c_str(), table.name(), VESK_FID_ARGS(table.fid()), err);
  return err;
}

int SplitTableRegion(VesClient* client, const FidMsg& tFid, bool ignoreRegionTooSmallError) {
  TRACE_DEBUG(Client, "-- Enter SplitTableRegion -- region %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  TabletSplitResponse reply;
  int err = CallTablet(client, tFid, TabletSplitProc, TabletSplitRequest(), reply);
  if (err == EINVAL && ignoreRegionTooSmallError && reply.regiontoosmall()) {
    TRACE_DEBUG(Client,
                "SplitTableRegion failed because region is too small for region %llu.%llu.%llu. "
                "Ignoring the error as caller passed flag to ignore region too small error.",
                VESK_FID_ARGS(tFid));
    err = 0;
  } else {
    TraceRegionOutcome("SplitTableRegion", tFid, err);
  }
  TRACE_DEBUG(Client, "-- Exit SplitTableRegion -- region %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  return err;
}

int MergeTableRegion(VesClient* client, const FidMsg& tFid) {
  TRACE_DEBUG(Client, "-- Enter MergeTableRegion -- region %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  const int err =
      CallTablet(client, tFid, TabletMergeProc, TabletMergeRequest(), TabletMergeResponse());
  TraceRegionOutcome("MergeTableRegion", tFid, err);
  TRACE_DEBUG(Client, "-- Exit MergeTableRegion -- region %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  return err;
}

int PackTableRegion(VesClient* client, const FidMsg& tFid, int comtype) {
  TRACE_DEBUG(Client, "-- Enter PackTableRegion -- region %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  int err = EINVAL;
  if (ForcedCompactionType_IsValid(comtype)) {
    TabletCompactRequest request;
    request.set_type(static_cast<ForcedCompactionType>(comtype));
    err = CallTablet(client, tFid, TabletCompactProc, std::move(request), TabletCompactResponse());
  }
  TraceRegionOutcome("PackTableRegion", tFid, err);
  TRACE_DEBUG(Client, "-- Exit PackTableRegion -- region %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  return err;
}

int TabletStat(VesClient* client, const FidMsg& tFid, TabletStatResponse* statResp) {
  TRACE_DEBUG(Client, "-- Enter TabletStat -- table %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  const int err = CallTablet(client, tFid, TabletStatProc, TabletStatRequest(), *statResp);
  if (err == 0) {
    TRACE_DEBUG(Client, "TabletStat: success");
  } else {
    TRACE_ERROR(Client, "TabletStat failed, error %s(%lld)", STRERROR(err), err);
  }
  TRACE_DEBUG(Client, "-- Exit TabletStat -- table %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  return err;
}

}  // namespace vesk::fs
