/*
 * Answers lookups of column families by name and by id from a copy of the server's list, which it
 * replaces as a whole when a newer one arrives. A lookup that misses goes from Find() to
 * UpdateSchema(), which asks the server without the lock and then lets Install() swap the new
 * schema in under it. The lock is not recursive, so no caller may hold it when calling in here.
 */
#include "fs/client/fileclient/cc/table/schema_cache.h"

#include <cerrno>
#include <utility>

#include "fs/client/fileclient/cc/table/table.h"
#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {

int SchemaCache::UpdateSchema() {
  ColumnFamilyScanResponse reply;
  if (const int err = ListColumnFamily(table_.client(), table_.fid(), /*wantAces=*/false, &reply)) {
    TRACE_ERROR(Client,
                "Failed to get recent schema for table %s, fid = %llu.%llu.%llu, schemaVersion = "
                "%lld, error = %lld",
                table_.name(), VESK_FID_ARGS(table_.fid()), schemaVersion(), err);
    return err;
  }
  TRACE_DEBUG(Client, "UpdateSchema: table %s, schema version from rpc = %llu, on inode = %llu",
              table_.name(), reply.version(), schemaVersion());

  std::lock_guard lock(tableLock_);
  // Threads may ask at the same time and get their replies in any order: if version 7 is installed
  // first, a late 6 is dropped, still with a result of 0. `schemaLoaded_` lets a first schema in
  // even if its version is 0.
  if (!schemaLoaded_ || reply.version() > schemaVersion_) Install(reply);
  return 0;
}

// The caller holds the table lock.
void SchemaCache::Install(const ColumnFamilyScanResponse& reply) {
  TRACE_DEBUG(Client, "UpdateSchema: table %s, numCfs = %lld", table_.name(),
              reply.cfattrlist_size());
  // Made aside and swapped in, so that one that runs out of memory leaves the old one whole.
  Schema fresh;
  fresh.serializedSchema = reply.SerializePartialAsString();
  for (const ColumnFamilyAttr& attr : reply.cfattrlist()) {
    const SchemaFamily& family = attr.schfamily();
    TRACE_DEBUG(Client, "UpdateSchema: Table %s, adding cf = %s and id = %lld", table_.name(),
                family.name(), family.id());
    fresh.idByName[family.name()] = family.id();
    fresh.nameById[family.id()] = family.name();
  }
  schema_.serializedSchema.swap(fresh.serializedSchema);
  schema_.idByName.swap(fresh.idByName);
  schema_.nameById.swap(fresh.nameById);
  schemaLoaded_ = true;
  schemaVersion_ = reply.version();
}

template <class Index>
std::optional<typename Index::mapped_type> SchemaCache::Find(Index Schema::*index,
                                                             const typename Index::key_type& key) {
  using Value = typename Index::mapped_type;
  const auto findCached = [&]() -> std::optional<Value> {
    std::lock_guard lock(tableLock_);
    const auto found = (schema_.*index).find(key);
    if (found == (schema_.*index).end()) return std::nullopt;
    // Returned by value, because the maps may be swapped as soon as the lock is released.
    return found->second;
  };
  if (std::optional<Value> value = findCached()) return value;
  // Misses are not remembered, so each lookup of an unknown family costs a call. If that fails,
  // the second search decides.
  static_cast<void>(UpdateSchema());
  return findCached();
}

int SchemaCache::GetFamilyId(const char* name, int32_t* id) {
  *id = 0;
  // Has to come first, as a std::string cannot be made from a null pointer.
  if (name == nullptr) return ENOENT;
  const std::optional<int32_t> found = Find(&Schema::idByName, std::string(name));
  if (!found) return ENOENT;
  *id = *found;
  return 0;
}

std::optional<std::string> SchemaCache::GetFamilyName(int32_t id) {
  return Find(&Schema::nameById, id);
}

std::string SchemaCache::GetSerializedSchemaBytes() {
  static_cast<void>(UpdateSchema());
  std::lock_guard lock(tableLock_);
  return schema_.serializedSchema;
}

std::string SchemaCache::GetSerializedSchemaBytes(int64_t version) const {
  // A plain `<` would turn -1 into the largest unsigned value and find it newer than any schema.
  if (!std::cmp_less(version, schemaVersion_.load())) return {};
  std::lock_guard lock(tableLock_);
  return schema_.serializedSchema;
}

void SchemaCache::Reset() {
  std::lock_guard lock(tableLock_);
  schema_ = {};
  // Makes UpdateSchema() accept the next reply whatever its version.
  schemaLoaded_ = false;
  schemaVersion_ = 0;
}

}  // namespace vesk::fs
