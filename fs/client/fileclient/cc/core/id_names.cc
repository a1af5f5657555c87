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

// What the system said of an id: its name, or that it has none.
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

IdTable& GidToNameTable() {
  static IdTable& table = *new IdTable("group");
  return table;
}

// The table's recent answer, or the system's through `ask`. Only an answer is kept: a database that
// failed has said nothing of the id, and may be back by the next call.
Answer CachedAnswer(IdTable& table, int id, const auto& ask) {
  Answer name;
  if (table.IdLookup(id, &name)) return name;
  if (const int err = ask(&name)) {
    TRACE_DEBUG(Client, "CachedAnswer: No answer for id %lld, error %lld", id, err);
    return std::nullopt;
  }
  table.IdInsert(id, name);
  return name;
}

}  // namespace

std::optional<std::string> CachedFindUserName(uid_t uid) {
  return CachedAnswer(UidToNameTable(), static_cast<int>(uid),
                      [uid](Answer* answer) { return AskUserName(uid, answer); });
}

std::string CachedUserName(int uid) {
  return CachedFindUserName(static_cast<uid_t>(uid)).value_or(std::to_string(uid));
}

std::string CachedGroupName(int gid) {
  const Answer name = CachedAnswer(GidToNameTable(), gid, [gid](Answer* answer) {
    return AskGroupName(static_cast<gid_t>(gid), answer);
  });
  return name.value_or(std::to_string(gid));
}

}  // namespace vesk::fs
