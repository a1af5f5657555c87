/*
 * Gives the names of user and group ids, remembering each for a short time so that listing many
 * files does not ask the system for every one. Each kind has its own locked table. A caller looks
 * in the table first, asks the system without holding the lock on a miss, and then inserts the
 * answer.
 */
#include "fs/client/fileclient/cc/jni/id_names.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/client/fileclient/cc/hash_table.h"
#include "fs/common/base/clock.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

class IdTable {
 public:
  // `kind` is for traces.
  explicit IdTable(const char* kind) : kind_(kind) {}

  std::optional<std::string> IdLookup(int id) {
    const std::lock_guard lock(mutex_);
    const IdEntry entry = table_.Lookup(id);
    // An id that is not in the table yields an entry with an empty name, so an empty name counts
    // as a miss even if it was inserted. Age runs from insertion, not from last use: a name stored
    // at second 1000 serves through 1029 and is dropped at 1030.
    if (entry.name_.empty() || Clock::NowSeconds() >= entry.lastTouched_ + kLifetimeSecs) {
      table_.Remove(id);
      return std::nullopt;
    }
    TRACE_DEBUG(JniCommon, "IdLookup: Found %s: %s, id: %lld", kind_, entry.name_, id);
    return entry.name_;
  }

  void IdInsert(int id, const std::string& name) {
    const std::lock_guard lock(mutex_);
    table_.Remove(id);  // Another thread may have missed at the same time.
    table_.Insert(id, {name, Clock::NowSeconds()});
    TRACE_DEBUG(JniCommon, "IdInsert: Inserted %s, %lld", name, id);
  }

 private:
  static constexpr uint32_t kBuckets = 513;
  static constexpr uint64_t kLifetimeSecs = 30;

  struct IdEntry {
    std::string name_;
    uint64_t lastTouched_ = 0;
  };

  static uint64_t IntHash(int id) { return static_cast<uint32_t>(id); }
  static bool eqint(int a, int b) { return a == b; }

  const char* const kind_;
  std::mutex mutex_;  // Guards the table; never held while the system is asked.
  HashTable<int, IdEntry> table_{kBuckets, IntHash, eqint};
};

}  // namespace

std::string CachedUserName(int uid) {
  // Allocated once and never deleted, so that threads still running while the process exits do not
  // meet a destroyed table.
  static IdTable& uidToNameTable = *new IdTable("user");
  if (std::optional<std::string> cached = uidToNameTable.IdLookup(uid)) return *cached;
  std::string name = GetUserName(uid);
  uidToNameTable.IdInsert(uid, name);
  TRACE_DEBUG(JniCommon, "GetUserName: Inserting to uid-table %s, %lld", name, uid);
  return name;
}

std::string CachedGroupName(int gid) {
  static IdTable& gidToNameTable = *new IdTable("group");
  if (std::optional<std::string> cached = gidToNameTable.IdLookup(gid)) return *cached;
  std::string name = GetGroupName(gid);
  gidToNameTable.IdInsert(gid, name);
  TRACE_DEBUG(JniCommon, "GetGroupName: Inserting to gid-table %s, %lld", name, gid);
  return name;
}

}  // namespace vesk::fs
