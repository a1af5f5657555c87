#include "fs/client/fileclient/cc/core/id_names.h"

#include <cstdint>
#include <mutex>
#include <optional>

#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/client/fileclient/cc/hash_table.h"
#include "fs/common/base/clock.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

// What the system said of an id: its name, or for a user, that it has none.
using Answer = std::optional<std::string>;

const char* NameOrNil(const Answer& name) { return name ? name->c_str() : "(nil)"; }

class IdTable {
 public:
  // `kind` is for traces.
  explicit IdTable(const char* kind) : kind_(kind) {}

  // True, with the answer in `answer`, while the system's answer is recent.
  bool IdLookup(int id, Answer* answer) {
    const std::lock_guard lock(mutex_);
    const uint64_t now = Clock::NowSeconds();
    const auto usable = [now](const IdEntry& entry) {
      return !(entry.name_ && entry.name_->empty()) && now < entry.lastTouched_ + kLifetimeSecs;
    };
    const IdEntry entry = table_.LookupUsable(id, usable);
    if (!entry.present_) return false;
    TRACE_DEBUG(Client, "IdLookup: Found %s: %s, id: %lld", kind_, NameOrNil(entry.name_), id);
    *answer = entry.name_;
    return true;
  }

  void IdInsert(int id, const Answer& name) {
    const std::lock_guard lock(mutex_);
    // Entries leave only when their id is asked for again, and servers may name any number of ids.
    // A full table starts afresh, which costs each id in use one more question of the system.
    if (table_.Entries() >= kMostCachedNames) table_ = NewTable();
    // Threads that missed at once each add an entry. The newest hides the others, and once it goes
    // stale the next lookup takes them all away.
    table_.Insert(id, {name, Clock::NowSeconds(), true});
    TRACE_DEBUG(Client, "IdInsert: Inserted %s, %lld", NameOrNil(name), id);
  }

 private:
  static constexpr uint32_t kBuckets = 513;
  static constexpr uint64_t kLifetimeSecs = 30;

  struct IdEntry {
    Answer name_;
    uint64_t lastTouched_ = 0;
    bool present_ = false;  // False only in what the table gives for an id that it lacks.
  };

  using Table = HashTable<int, IdEntry>;

  static uint64_t IntHash(int id) { return static_cast<uint32_t>(id); }  // The table hashes it.
  static bool eqint(int a, int b) { return a == b; }
  static Table NewTable() { return Table(kBuckets, IntHash, eqint); }

  const char* const kind_;
  std::mutex mutex_;  // Guards the table; never held while the system is asked.
  Table table_ = NewTable();
};

IdTable& UidToNameTable() {
  static IdTable& table = *new IdTable("user");
  return table;
}

}  // namespace

std::optional<std::string> CachedFindUserName(uid_t uid) {
  const int id = static_cast<int>(uid);
  Answer name;
  if (UidToNameTable().IdLookup(id, &name)) return name;
  name = FindUserName(uid);
  UidToNameTable().IdInsert(id, name);
  TRACE_DEBUG(Client, "GetUserName: Inserting to uid-table %s, %lld", NameOrNil(name), id);
  return name;
}

std::string CachedUserName(int uid) {
  return CachedFindUserName(static_cast<uid_t>(uid)).value_or(std::to_string(uid));
}

std::string CachedGroupName(int gid) {
  static IdTable& gidToNameTable = *new IdTable("group");
  Answer cached;
  if (gidToNameTable.IdLookup(gid, &cached)) return *cached;
  std::string name = GetGroupName(gid);
  gidToNameTable.IdInsert(gid, name);
  TRACE_DEBUG(Client, "GetGroupName: Inserting to gid-table %s, %lld", name, gid);
  return name;
}

}  // namespace vesk::fs
