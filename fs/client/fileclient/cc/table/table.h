#pragma once

#include <string>
#include <string_view>

#include "fs/client/fileclient/cc/core/inode.h"
#include "fs/client/fileclient/cc/core/table_hooks.h"
#include "fs/client/fileclient/cc/table/put_buffers.h"
#include "fs/client/fileclient/cc/table/schema_cache.h"
#include "fs/client/fileclient/cc/table/tablet_cache.h"

namespace vesk::fs {

// An open table: what is known of its tablets and families, and its buffered puts. It hangs on the
// table's inode, and any thread may use it while it holds a reference to that.
//
// Rows are written through puts() and row_updates.h, and read through RowGetter and Scanner.
class Table final : public InodeTableState {
 public:
  // `inode` must be that of an open table.
  static Table& Of(VesClient* client, Inode* inode);
  // For a handle that comes from a host: null unless it is an open, valid table.
  static Table* Check(VesClient* client, Inode* inode);

  // Only for Of().
  Table(VesClient* client, Inode* inode);

  VesClient* client() const { return client_; }
  Inode* inode() const { return inode_; }
  const FidMsg& fid() const { return inode_->primaryFid(); }
  // The path it was last opened by, for messages.
  std::string name() const { return inode_->name(); }

  TabletCache& tablets() { return tablets_; }
  SchemaCache& schema() { return schema_; }
  PutBuffers& puts() { return puts_; }

 private:
  int FlushPutBuffers(VesClient* client) override;
  bool HasBufferedPuts() const override { return !puts_.IsEmpty(); }
  void ResetTable() override;

  VesClient* const client_;
  Inode* const inode_;
  TabletCache tablets_;
  SchemaCache schema_;
  PutBuffers puts_;
};

// Opens the table at `file` and loads its schema. Returns 0 with `inode` set, EINVAL for a file of
// another kind, or an error of VesClient::LookupFid(), GetAttr() or SchemaCache::UpdateSchema().
[[nodiscard]] int OpenTable(VesClient* client, std::string_view file, InodeRef* inode,
                            std::string* trailpath = nullptr);

// Resolves what comes before the last "/" of `path`, which need not be a directory. EINVAL when
// there is no "/". With kErrCrossCluster, `trailpath` is that of the whole path.
[[nodiscard]] int GetParentFid(VesClient* client, std::string_view path, FidMsg* pfid,
                               VesClntFileAttr* fattr, std::string* trailpath = nullptr);

}  // namespace vesk::fs
