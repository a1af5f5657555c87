#include "fs/client/fileclient/cc/table/table.h"

#include "fs/client/fileclient/cc/core/path_ops.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/table/client_put_buffers.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

// The outcome of LookupWithAttr(). The two errors are traced differently.
struct LookupErrors {
  int walk = 0;
  int getattr = 0;
};

// A path that the cache has resolved to a file that is gone is walked once more.
LookupErrors LookupWithAttr(VesClient* client, std::string_view path, FidMsg* fid,
                            VesClntFileAttr* fattr, std::string* trailpath) {
  for (StaleRetry stale(client);;) {
    *fattr = {};
    const LookupOptions options{.resolveLast = true, .fattr = fattr, .trailpath = trailpath};
    if (const int err = client->LookupFid(path, fid, options)) return {.walk = err};
    if (fattr->valid) return {};

    const int err = client->GetAttr(*fid, fattr);
    if (!stale.ShouldRetry(err, {path})) return {.getattr = err};
  }
}

int FindTable(VesClient* client, std::string_view file, FidMsg* fid, VesClntFileAttr* fattr,
              std::string* trailpath) {
  const LookupErrors errors = LookupWithAttr(client, file, fid, fattr, trailpath);
  if (errors.walk != 0) {
    TRACE_ERROR_UNLESS(errors.walk == kErrCrossCluster, Client,
                       "OpenTable failed for path %s, LookupFid error %s(%lld)", file,
                       STRERROR(errors.walk), errors.walk);
    return errors.walk;
  }
  if (errors.getattr != 0) {
    TRACE_ERROR(Client, "OpenTable failed for path %s, Gettatr failed error %s(%lld)", file,
                STRERROR(errors.getattr), errors.getattr);
    return errors.getattr;
  }
  if (!fattr->isTable()) {
    TRACE_ERROR(Client, "OpenTable failed for file %s, attempt to open a %s", file,
                FileTypeText(fattr->fileType));
    return EINVAL;
  }
  return 0;
}

}  // namespace

Table::Table(VesClient* client, Inode* inode)
    : client_(client),
      inode_(inode),
      tablets_(*this, GetTBLock(fid())),
      schema_(*this, GetTBLock(fid())),
      puts_(*this, GetFWLock(fid()), ClientPutBuffers::Of(client)) {}

Table& Table::Of(VesClient* client, Inode* inode) {
  return inode->tableState().GetOrCreate<Table>(client, inode);
}

Table* Table::Check(VesClient* client, Inode* inode) {
  if (inode == nullptr || !inode->Valid()) return nullptr;
  if (InodeTableState* state = inode->tableState().get()) return static_cast<Table*>(state);
  // It may have been opened as a file.
  return client != nullptr && inode->fattr().isTable() ? &Of(client, inode) : nullptr;
}

int Table::FlushPutBuffers(VesClient* /*client*/) { return puts_.FlushPutBuffers(); }

void Table::ResetTable() {
  // No buffer may outlive its table. A close leaves none, but a client may end with tables open.
  puts_.Drain();
  tablets_.ClearTabletCache();
  schema_.Reset();
}

int OpenTable(VesClient* client, std::string_view file, InodeRef* inode, std::string* trailpath) {
  TRACE_DEBUG(Client, "-- Enter OpenTable -- path %s", file);
  FidMsg fid;
  VesClntFileAttr fattr;
  if (const int err = FindTable(client, file, &fid, &fattr, trailpath)) return err;

  InodeRef opened = client->OpenInode(fid, fattr);
  opened->set_name(file);
  const int err = Table::Of(client, opened.get()).schema().UpdateSchema();
  if (err != 0) {
    TRACE_ERROR(Client,
                "Failed to retrieve columnfamily information for table name=%s,            fid = "
                "%llu.%llu.%llu, error = %lld",
                file, VESK_FID_ARGS(fid), err);
    opened = {};
  }
  TRACE_DEBUG(Client, "-- Exit OpenTable -- %s, allocated inode %p", file, opened.get());
  if (err == 0) *inode = std::move(opened);
  return err;
}

int GetParentFid(VesClient* client, std::string_view path, FidMsg* pfid, VesClntFileAttr* fattr,
                 std::string* trailpath) {
  TRACE_DEBUG(Client, "-- GetParentFid  %s", path);
  const std::string whole(path);
  const std::optional<SplitPath> split = SplitPath::Of(whole.c_str());
  if (!split) return EINVAL;

  const LookupErrors errors = LookupWithAttr(client, split->parent, pfid, fattr, trailpath);
  if (errors.walk == kErrCrossCluster && trailpath != nullptr && !trailpath->empty()) {
    if (!trailpath->ends_with('/')) *trailpath += '/';
    *trailpath += split->name;
  }
  if (errors.walk != 0) {
    TRACE_ERROR(Client, "GetParentFid failed for path %s, LookupFid error %s(%lld)", path,
                STRERROR(errors.walk), errors.walk);
    return errors.walk;
  }
  if (errors.getattr != 0) {
    TRACE_ERROR(Client, "GetParentFid failed for path %s, Gettatr failed error %s(%lld)", path,
                STRERROR(errors.getattr), errors.getattr);
  }
  return errors.getattr;
}

}  // namespace vesk::fs
