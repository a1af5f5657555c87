/*
 * Changes and reads a table's column families, attributes and schema by calls to the servers, and
 * traces how each call ended. Operations on the table as a whole go through CallTable(), which
 * puts the table's fid into the request and sends it by that same fid; SchemaRefresh() addresses a
 * single tablet instead. Results are those of the call, except that CreateColumnFamily() turns
 * E2BIG into EINVAL. RefreshSchemaOfTablets() walks the table's tablets in key order and calls
 * SchemaRefresh() for each, without reporting failures to its caller.
 */
#include <string>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_call.h"
#include "fs/common/base/errors.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

// The servers' limit, which they report as E2BIG.
constexpr int kMaxColumnFamilies = 64;

// Fills in the request's table, so callers set just the other fields. `reply` binds to a temporary
// as well as to a variable: operations that need nothing from the reply pass a temporary, which is
// gone after the call.
template <class Request, class Reply>
int CallTable(VesClient* client, const FidMsg& tFid, const CallOptions& options, Request& request,
              Reply&& reply) {
  *request.mutable_table() = tFid;
  return CallServer(client, tFid, options, request, reply);
}

}  // namespace

// The limit on families is not checked before the call. It is the server that refuses, and
// kMaxColumnFamilies merely gives the trace its number.
int CreateColumnFamily(VesClient* client, const FidMsg& tFid, const char* cfname,
                       const ColumnFamilyAttr& schFamily) {
  TRACE_DEBUG(Client, "-- Enter CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
              VESK_FID_ARGS(tFid));
  ColumnFamilyCreateRequest request;
  *request.mutable_cfattr() = schFamily;
  // Must follow the copy of the attributes, which would otherwise overwrite it. `cfname` thus wins
  // over a name in `schFamily`.
  request.mutable_cfattr()->mutable_schfamily()->set_name(cfname);
  int err = CallTable(client, tFid, DbCall(ColumnFamilyCreateProc), request,
                      ColumnFamilyCreateResponse());
  if (err == 0) {
    TRACE_DEBUG(Client, "ColumnFamilyCreate: cfname %s, success", cfname);
  } else if (err == E2BIG) {
    TRACE_ERROR(Client,
                "ColumnFamilyCreate failed for column family %s, number of column families exceeds "
                "the maximum supported value (%lld).",
                cfname, kMaxColumnFamilies);
    // Callers see the same EINVAL as for other invalid requests; only the trace tells that there
    // were too many families.
    err = EINVAL;
  } else {
    TRACE_ERROR(Client, "ColumnFamilyCreate failed for column family %s, error %s(%lld)", cfname,
                STRERROR(err), err);
  }
  TRACE_DEBUG(Client, "-- Exit CreateColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
              VESK_FID_ARGS(tFid));
  return err;
}

// Unlike in CreateColumnFamily(), `cfname` says which family is meant and does not touch the
// attributes. A name in `schFamily` is sent as it stands, even if it differs from `cfname`.
int ModifyColumnFamily(VesClient* client, const FidMsg& tFid, const char* cfname,
                       const ColumnFamilyAttr& schFamily) {
  TRACE_DEBUG(Client, "-- Enter ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
              VESK_FID_ARGS(tFid));
  ColumnFamilyModifyRequest request;
  request.set_cfname(cfname);
  *request.mutable_cfattr() = schFamily;
  const int err = CallTable(client, tFid, DbCall(ColumnFamilyModifyProc), request,
                            ColumnFamilyModifyResponse());
  if (err == 0) {
    TRACE_DEBUG(Client, "ColumnFamilyModify: cfname %s, success", cfname);
  } else {
    TRACE_ERROR(Client, "ColumnFamilyModify failed for column family %s, error %s(%lld)", cfname,
                STRERROR(err), err);
  }
  TRACE_DEBUG(Client, "-- Exit ModifyColumnFamily -- cfname %s, table %llu.%llu.%llu", cfname,
              VESK_FID_ARGS(tFid));
  return err;
}

int DeleteColumnFamily(VesClient* client, const FidMsg& tFid, const char* cfname) {
  TRACE_DEBUG(Client, "-- Enter DeleteColumnFamily name %s, table %llu.%llu.%llu", cfname,
              VESK_FID_ARGS(tFid));
  ColumnFamilyDeleteRequest request;
  request.set_cfname(cfname);
  const int err = CallTable(client, tFid, DbCall(ColumnFamilyDeleteProc), request,
                            ColumnFamilyDeleteResponse());
  if (err == 0) {
    TRACE_DEBUG(Client, "ColumnFamilyDelete: Column %s, success", cfname);
  } else {
    TRACE_ERROR(Client, "ColumnFamilyDelete failed for name %s, error %s(%lld)", cfname,
                STRERROR(err), err);
  }
  return err;
}

// The reply goes straight into `scanResp`, which callers should read only after a result of 0.
// SchemaCache loads its families through this, with `wantAces` false.
int ListColumnFamily(VesClient* client, const FidMsg& tFid, bool wantAces,
                     ColumnFamilyScanResponse* scanResp) {
  TRACE_DEBUG(Client, "-- Enter ListColumnFamily -- table %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  ColumnFamilyScanRequest request;
  request.set_wantaces(wantAces);
  const int err = CallTable(client, tFid, DbCall(ColumnFamilyScanProc), request, *scanResp);
  if (err == 0) {
    TRACE_DEBUG(Client, "ColumnFamilyScan: success");
  } else {
    TRACE_ERROR(Client, "ColumnFamilyScan failed, error %s(%lld)", STRERROR(err), err);
  }
  TRACE_DEBUG(Client, "-- Exit ListColumnFamily -- table %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  return err;
}

// `vnp` must not be null. It is written on success only, so after an error it holds what the
// caller put there.
int ModifyTableAttr(VesClient* client, const FidMsg& tFid, const TableAttr& attr,
                    const TableAces& aces, uint64_t* vnp) {
  TRACE_DEBUG(Client, "-- Enter ModifyTableAttr -- table %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  AttrModifyRequest request;
  *request.mutable_attr() = attr;
  // With both lists empty the field stays unset and the request carries attributes alone. Passing
  // empty `aces` is therefore not a way to send an empty list.
  if (!aces.aces().empty() || !aces.defaultcolumnfamilyaces().empty()) {
    *request.mutable_tableaces() = aces;
  }
  AttrModifyResponse reply;
  const int err = CallTable(client, tFid, DbCall(AttrModifyProc), request, reply);
  if (err == 0) {
    *vnp = reply.vn();
    TRACE_DEBUG(Client, "ModifyTableAttr success");
  } else {
    TRACE_ERROR(Client, "ModifyTableAttr failed, error %s(%lld)", STRERROR(err), err);
  }
  TRACE_DEBUG(Client, "-- Exit ModifyTableAttr -- table %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  return err;
}

int GetTableAttr(VesClient* client, const FidMsg& tFid, GetTableSchemaResponse* schemaResp) {
  TRACE_DEBUG(Client, "-- Enter GetTableAttr -- table %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  GetTableSchemaRequest request;
  // Families are left out of this reply; ListColumnFamily() gets those.
  request.set_wantcfs(false);
  request.set_wantattr(true);
  request.set_wantaces(true);
  const int err =
      CallTable(client, tFid, DbCall(GetTableSchemaProc, Access::kRead), request, *schemaResp);
  if (err == 0) {
    TRACE_DEBUG(Client, "GetTableAttr: success");
  } else {
    TRACE_ERROR(Client, "GetTableAttr failed for table error %s(%lld)", STRERROR(err), err);
  }
  TRACE_DEBUG(Client, "-- Exit GetTableAttr -- table %llu.%llu.%llu", VESK_FID_ARGS(tFid));
  return err;
}

int SchemaRefresh(VesClient* client, const FidMsg& tablet, uint64_t vn) {
  TRACE_DEBUG(Client, "-- Enter SchemaRefresh -- region %llu.%llu.%llu", VESK_FID_ARGS(tablet));
  SchemaRefreshRequest request;
  *request.mutable_tablet() = tablet;
  request.set_vn(vn);
  SchemaRefreshResponse reply;
  // Does not use CallTable(), since this request names a tablet and has to be sent by the tablet's
  // fid, not the table's.
  const int err = CallServer(client, tablet, DbCall(SchemaRefreshProc), request, reply);
  if (err == 0) {
    TRACE_DEBUG(Client, "SchemaRefresh: success");
  } else {
    TRACE_ERROR(Client, "SchemaRefresh failed, error %s(%lld)", STRERROR(err), err);
  }
  return err;
}

// Does what it can: a tablet that fails is traced and passed over, while a listing that fails or
// is empty ends the walk, leaving the remaining tablets without a call.
void RefreshSchemaOfTablets(Table& table, uint64_t vn) {
  std::string key;
  TabletLookupResponse listing;
  while (GetTabletsRPC(table, key, kTabletsPerListing, &listing) == 0 && !listing.desc().empty()) {
    for (const TabletDesc& tablet : listing.desc()) {
      static_cast<void>(SchemaRefresh(table.client(), tablet.fid(), vn));
    }
    // The table's end, which is empty, or a listing that gets no further.
    const std::string& endKey = listing.desc().rbegin()->endkey();
    // With tablets ending at "g", "p" and "" and two to a listing, the first listing ends at "p",
    // which is beyond the empty start key, so the next starts at "p". That one ends at "", which
    // is not beyond "p", and the walk is over. Without this test it would start again from the
    // first tablet.
    if (endKey <= key) return;
    // Has to be a copy: `endKey` refers into `listing`, which the next call fills again.
    key = endKey;
  }
}

}  // namespace vesk::fs
