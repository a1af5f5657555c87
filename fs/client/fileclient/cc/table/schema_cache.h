#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "fs/common/base/keyed_hash.h"

namespace vesk::fs {

class ColumnFamilyScanResponse;
class Table;

// One table's column families, as a server last listed them. The version only ever rises.
//
// Thread-safe. The table lock guards it, and is not held while a server is asked.
class SchemaCache {
 public:
  SchemaCache(Table& table, std::mutex& tableLock) : table_(table), tableLock_(tableLock) {}

  // What data requests tell the server; 0 until a schema is loaded.
  uint64_t schemaVersion() const { return schemaVersion_; }

  // Fetches the families and keeps them if they are newer. Returns as ListColumnFamily() does.
  [[nodiscard]] int UpdateSchema();

  // These two refresh the schema once when they miss. The first returns 0, or ENOENT with an `id`
  // of 0, also for a null name.
  [[nodiscard]] int GetFamilyId(const char* name, int32_t* id);
  std::optional<std::string> GetFamilyName(int32_t id);

  // The serialized ColumnFamilyScanResponse after a refresh, or the old one if that fails.
  std::string GetSerializedSchemaBytes();
  // Asks no server: the same bytes if they are newer than `version`, else none. The version is
  // signed, as Java holds it, and a negative one is older than any schema.
  std::string GetSerializedSchemaBytes(int64_t version) const;

  void Reset();

 private:
  struct Schema {
    std::string serializedSchema;
    // The server chooses the names and the ids.
    std::unordered_map<std::string, int32_t, KeyedHasher> idByName;
    std::unordered_map<int32_t, std::string, KeyedHasher> nameById;
  };

  void Install(const ColumnFamilyScanResponse& reply);

  template <class Index>
  std::optional<typename Index::mapped_type> Find(Index Schema::*index,
                                                  const typename Index::key_type& key);

  Table& table_;
  std::mutex& tableLock_;
  Schema schema_;
  bool schemaLoaded_ = false;
  std::atomic<uint64_t> schemaVersion_ = 0;  // Written under the lock, read without.
};

// Refreshes a table's schema at the end of an operation in which some reply called it old.
class SchemaWatch {
 public:
  explicit SchemaWatch(SchemaCache& schema) : schema_(schema) {}
  SchemaWatch(const SchemaWatch&) = delete;
  SchemaWatch& operator=(const SchemaWatch&) = delete;
  ~SchemaWatch() {
    // A failure is traced, and the next reply will ask again.
    if (isOld_) static_cast<void>(schema_.UpdateSchema());
  }

  template <class Reply>
  void Note(const Reply& reply) {
    isOld_ |= reply.schemaversionold();
  }

 private:
  SchemaCache& schema_;
  bool isOld_ = false;
};

}  // namespace vesk::fs
