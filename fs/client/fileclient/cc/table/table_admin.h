// Making tables, and looking after their families, attributes and tablets.
//
// Any thread may call; each function blocks until the servers have answered, and acts for the
// calling thread. Results are 0, a positive error number, or -2 when no server is known.
#pragma once

#include <cstdint>
#include <span>

#include "fs/server/common/string_ref.h"

namespace vesk::fs {

class ColumnFamilyAttr;
class ColumnFamilyScanResponse;
class FidMsg;
class GetTableSchemaResponse;
class Table;
class TableAces;
class TableAttr;
class TabletLookupResponse;
class TabletStatResponse;
class VesClient;

// ---- Creating (table_create.cc). `fid` is set on success. -1: the owner is unknown.

struct NewTable {
  const char* name;
  const FidMsg& pfid;  // Its directory.
  const char* user;    // Its owner; null for the calling thread's user.
  int mode;
  const TableAttr& attr;
  const TableAces& aces;
};

[[nodiscard]] int CreateTableRPC(VesClient* client, const NewTable& table, FidMsg* fid);

// With one tablet more than there are keys. EINVAL, with nothing sent, unless the keys rise and
// none is empty. The table gets its name last; what a failure leaves before that is not removed.
[[nodiscard]] int CreatePreSplitTableRPC(VesClient* client, const NewTable& table,
                                         std::span<const StringRef> splitKeys, FidMsg* fid);

// ---- Families and attributes (schema_admin.cc)

// EINVAL when the table has as many families as it may.
[[nodiscard]] int CreateColumnFamily(VesClient* client, const FidMsg& tFid, const char* cfname,
                                     const ColumnFamilyAttr& schFamily);
[[nodiscard]] int ModifyColumnFamily(VesClient* client, const FidMsg& tFid, const char* cfname,
                                     const ColumnFamilyAttr& schFamily);
[[nodiscard]] int DeleteColumnFamily(VesClient* client, const FidMsg& tFid, const char* cfname);
[[nodiscard]] int ListColumnFamily(VesClient* client, const FidMsg& tFid, bool wantAces,
                                   ColumnFamilyScanResponse* scanResp);

// Empty `aces` leave the table's as they are. On success `vnp` is the new schema version, to be
// passed to RefreshSchemaOfTablets().
[[nodiscard]] int ModifyTableAttr(VesClient* client, const FidMsg& tFid, const TableAttr& attr,
                                  const TableAces& aces, uint64_t* vnp);
[[nodiscard]] int GetTableAttr(VesClient* client, const FidMsg& tFid,
                               GetTableSchemaResponse* schemaResp);

// Tells one tablet that its table's schema has version `vn`.
[[nodiscard]] int SchemaRefresh(VesClient* client, const FidMsg& tablet, uint64_t vn);
// Tells all that can be listed. Failures are only traced.
void RefreshSchemaOfTablets(Table& table, uint64_t vn);

// ---- Tablets (tablet_admin.cc). Here `tFid` is a tablet's.

// How many tablets hosts list at a time.
inline constexpr int kTabletsPerListing = 50;

// Up to `numFids` tablets, from the one that holds `key` on.
[[nodiscard]] int GetTabletsRPC(Table& table, StringRef key, int numFids,
                                TabletLookupResponse* lookupResp);
[[nodiscard]] int SplitTableRegion(VesClient* client, const FidMsg& tFid,
                                   bool ignoreRegionTooSmallError);
[[nodiscard]] int MergeTableRegion(VesClient* client, const FidMsg& tFid);
// EINVAL, with nothing sent, unless `comtype` is a ForcedCompactionType.
[[nodiscard]] int PackTableRegion(VesClient* client, const FidMsg& tFid, int comtype);
[[nodiscard]] int TabletStat(VesClient* client, const FidMsg& tFid, TabletStatResponse* statResp);

}  // namespace vesk::fs
