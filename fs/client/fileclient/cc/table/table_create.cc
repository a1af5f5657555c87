#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/client/fileclient/cc/table/table_call.h"
#include "fs/common/base/errors.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {
namespace {

// What both ways of creating ask for. Fails as AddCredentials() does.
int FillCreateRequest(const NewTable& table, TableCreateRequest* request) {
  *request->mutable_parent() = table.pfid;
  *request->mutable_tattr() = table.attr;
  *request->mutable_tableaces() = table.aces;
  request->mutable_sattr()->set_mode(table.mode);
  return AddCredentials(request->mutable_creds(), table.user, request->mutable_sattr());
}

// The steps of making a table with several tablets. All go to the container of its directory.
class PreSplitCreation {
 public:
  PreSplitCreation(VesClient* client, const NewTable& table, std::span<const StringRef> splitKeys)
      : client_(client), table_(table), splitKeys_(splitKeys) {}

  int Run(FidMsg* fid) {
    if (const int err = CheckKeys()) return err;
    if (const int err = CreateNameless()) return err;
    for (size_t index = 0; index < splitKeys_.size(); ++index) {
      if (const int err = CraftTablet(index)) return err;
    }
    if (const int err = Connect()) return err;
    *fid = child_;
    return 0;
  }

 private:
  int CheckKeys() const {
    for (size_t i = 1; i < splitKeys_.size(); ++i) {
      if (splitKeys_[i] > splitKeys_[i - 1]) continue;
      TRACE_ERROR(Client,
                  "CreatePreSplitTable name %s, pfid %llu.%llu.%llu splitKeys not sorted, key at "
                  "idx %lld <= key at idx %lld",
                  table_.name, VESK_FID_ARGS(table_.pfid), i, i - 1);
      return EINVAL;
    }
    // As an end key it would mean no end, and the first two tablets would overlap.
    return !splitKeys_.empty() && splitKeys_.front().empty() ? EINVAL : 0;
  }

  int CreateNameless() {
    TableCreateRequest request;
    request.set_skipdirconnect(true);
    if (!splitKeys_.empty()) request.set_endkeyforinitialtablet(SplitKey(0));
    TableCreateResponse reply;
    int err = FillCreateRequest(table_, &request);
    if (err == 0) err = CallServer(client_, table_.pfid, DbCall(TableCreateProc), request, reply);
    if (err != 0) {
      TRACE_ERROR(Client, "CreateTable failed name %s, pfid %llu.%llu.%llu, error = %lld",
                  table_.name, VESK_FID_ARGS(table_.pfid), err);
      return err;
    }
    creds_ = request.creds();
    child_ = reply.child();
    prevCid_ = reply.tablet().cid();
    return 0;
  }

  int CraftTablet(size_t index) {
    TRACE_DEBUG(Client, "Creating tablet for split %lld", index);
    TabletCraftRequest request;
    *request.mutable_table() = child_;
    *request.mutable_creds() = creds_;
    request.set_startkey(SplitKey(index));
    if (index + 1 < splitKeys_.size()) request.set_endkey(SplitKey(index + 1));
    request.set_prevcid(prevCid_);
    TabletCraftResponse reply;
    if (const int err = CallServer(client_, table_.pfid, DbCall(TabletCraftProc), request, reply)) {
      TRACE_ERROR(Client, "CreateTablet failed name %s, pfid %llu.%llu.%llu, error = %lld",
                  table_.name, VESK_FID_ARGS(table_.pfid), err);
      return err;
    }
    prevCid_ = reply.tablet().cid();
    return 0;
  }

  int Connect() {
    DirConnectRequest request;
    *request.mutable_parent() = table_.pfid;
    *request.mutable_child() = child_;
    *request.mutable_creds() = creds_;
    request.set_name(table_.name);
    DirConnectResponse reply;
    const CallOptions options{.procedure = DirConnectProc, .access = Access::kUpdateOrReplica};
    const int err = CallServer(client_, table_.pfid, options, request, reply);
    if (err != 0) {
      TRACE_ERROR(Client, "DirConnect failed for table %s, pfid %llu.%llu.%llu, error = %lld",
                  table_.name, VESK_FID_ARGS(table_.pfid), err);
    }
    return err;
  }

  std::string SplitKey(size_t index) const { return std::string(splitKeys_[index].view()); }

  VesClient* const client_;
  const NewTable& table_;
  const std::span<const StringRef> splitKeys_;
  CredentialsMsg creds_;
  FidMsg child_;
  uint32_t prevCid_ = 0;  // The container of the tablet made last.
};

}  // namespace

int CreateTableRPC(VesClient* client, const NewTable& table, FidMsg* fid) {
  TRACE_DEBUG(Client, "-- Enter CreateTable -- table %s, pfid %llu.%llu.%llu", table.name,
              VESK_FID_ARGS(table.pfid));
  TableCreateRequest request;
  request.set_name(table.name);
  TableCreateResponse reply;
  int err = FillCreateRequest(table, &request);
  if (err == 0) err = CallServer(client, table.pfid, DbCall(TableCreateProc), request, reply);
  if (err == 0) {
    *fid = reply.child();
  } else {
    TRACE_ERROR(Client, "CreateTable failed for table %s, error %s(%lld)", table.name,
                STRERROR(err), err);
  }
  TRACE_DEBUG(Client, "-- Exit CreateTable -- table %s, pfid %llu.%llu.%llu, error = %lld",
              table.name, VESK_FID_ARGS(table.pfid), err);
  return err;
}

int CreatePreSplitTableRPC(VesClient* client, const NewTable& table,
                           std::span<const StringRef> splitKeys, FidMsg* fid) {
  TRACE_DEBUG(Client, "-- Enter CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu", table.name,
              VESK_FID_ARGS(table.pfid));
  const int err = PreSplitCreation(client, table, splitKeys).Run(fid);
  TRACE_DEBUG(Client, "-- Exit CreatePreSplitTable -- table %s, pfid %llu.%llu.%llu, error = %lld",
              table.name, VESK_FID_ARGS(table.pfid), err);
  return err;
}

}  // namespace vesk::fs
