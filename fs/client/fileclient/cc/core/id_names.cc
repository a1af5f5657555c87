#include "fs/client/fileclient/cc/core/id_names.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/client/fileclient/cc/hash_table.h"
#include "fs/common/base/clock.h"
#include "fs/common/base/fill_waiters.h"
#include "fs/common/base/intrusive_list.h"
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

  // What the system says of `id`: the table's word while it is recent, or else that of `ask`, which
  // is called as AskUserName() is, without the table's lock. Nothing when the system has no name
  // for the id, or could not say.
  Answer Find(int id, const auto& ask) {
    std::unique_lock lock(mutex_);
    for (;;) {
      const uint64_t now = Clock::NowMillis();
      const IdEntry entry = table_.Lookup(id);
      if (IsRecent(entry, now)) return Told(id, entry);
      Flight* flight = RecentFlight(id, now);
      if (flight == nullptr) break;
      // Until it counts as hung at the latest. It may end with no answer, or with one that is not
      // kept when a later lookup has already found one; the table says.
      flight->waiters.WaitFor(lock, MillisLeft(flight->startedMillis_, now, kFailureLifeMillis));
    }
    return Fly(id, ask, lock);
  }

  // How many callers wait for another's lookup.
  size_t Waiters() {
    const std::lock_guard lock(mutex_);
    size_t count = 0;
    for (const Flight* flight : flights_) count += flight->waiters.Count();
    return count;
  }

 private:
  static constexpr uint32_t kBuckets = 513;
  static constexpr uint64_t kAnswerLifeMillis = 30 * kMillisPerSecond;
  static constexpr uint64_t kFailureLifeMillis = kMillisPerSecond;

  struct IdEntry {
    Answer name_;
    uint64_t answeredMillis_ = 0;
    uint64_t ticket_ = 0;   // That of the lookup that found it.
    bool failed_ = false;   // The system could not say, so `name_` means nothing.
    bool present_ = false;  // False only in what the table gives for an id that it lacks.
  };

  // A lookup under way, on the stack of the thread that makes it, with the callers that wait for
  // it. It is among the table's lookups under way while it lives, so that they are woken however
  // the thread leaves it: an exception or a cancellation unwinds it too, with the mutex or without.
  // Guarded by the mutex, which it takes when it ends unless `lock` holds it already.
  struct Flight : ListEntry<> {
    Flight(IdTable& owner, int id, std::unique_lock<std::mutex>& lock)
        : owner_(owner), lock_(lock), id_(id), ticket_(++owner.lastTicket_) {
      owner_.flights_.insertLast(this);
    }
    Flight(const Flight&) = delete;
    Flight& operator=(const Flight&) = delete;
    ~Flight() {
      if (!lock_.owns_lock()) lock_.lock();
      owner_.Land(*this);
    }

    IdTable& owner_;
    std::unique_lock<std::mutex>& lock_;
    const int id_;
    const uint64_t ticket_;
    const uint64_t startedMillis_ = Clock::NowMillis();
    FillWaiters waiters;
  };

  using Table = HashTable<int, IdEntry>;

  static uint64_t IntHash(int id) { return static_cast<uint32_t>(id); }  // The table hashes it.
  static bool eqint(int a, int b) { return a == b; }
  static Table NewTable() { return Table(kBuckets, IntHash, eqint); }

  // A clock that has gone back makes everything look old.
  static bool IsWithin(uint64_t since, uint64_t now, uint64_t life) {
    return now >= since && now - since < life;
  }

  // Of a life that IsWithin().
  static std::chrono::milliseconds MillisLeft(uint64_t since, uint64_t now, uint64_t life) {
    return std::chrono::milliseconds(since + life - now);
  }

  static bool IsRecent(const IdEntry& entry, uint64_t now) {
    const uint64_t life = entry.failed_ ? kFailureLifeMillis : kAnswerLifeMillis;
    return entry.present_ && IsWithin(entry.answeredMillis_, now, life);
  }

  Answer Told(int id, const IdEntry& entry) const {
    TRACE_DEBUG(Client, "IdLookup: Found %s: %s, id: %lld, failed: %lld", kind_,
                NameOrNil(entry.name_), id, entry.failed_);
    return entry.failed_ ? std::nullopt : entry.name_;
  }

  // A lookup that has gone on for as long as a failure is kept is taken to hang: the caller asks
  // again rather than wait for it, and so do those that waited for it, so that a database that
  // hangs is asked about once a second too. There are only as many as threads that ask at once.
  Flight* RecentFlight(int id, uint64_t now) const {
    for (Flight* flight : flights_) {
      if (flight->id_ == id && IsWithin(flight->startedMillis_, now, kFailureLifeMillis)) {
        return flight;
      }
    }
    return nullptr;
  }

  // Asks the system for the callers that wait meanwhile, and keeps its word.
  Answer Fly(int id, const auto& ask, std::unique_lock<std::mutex>& lock) {
    const Flight flight(*this, id, lock);
    lock.unlock();
    Answer name;
    const int err = ask(&name);
    lock.lock();
    if (err != 0) TRACE_DEBUG(Client, "IdLookup: No answer for id %lld, error %lld", id, err);
    Keep(id, {name, Clock::NowMillis(), flight.ticket_, err != 0, true});
    return name;
  }

  // Those that wait for it find its answer in the table, or ask again when it has none.
  void Land(Flight& flight) {
    IntrusiveList<Flight>::Remove(&flight);
    flight.waiters.WakeAll();
    // Those that wait for an older lookup of the id, which hangs, need not wait for it any more.
    for (Flight* older : flights_) {
      if (older->id_ == flight.id_) older->waiters.WakeAll();
    }
  }

  // Unless a lookup that began later has found something already: it may have seen a rename.
  void Keep(int id, const IdEntry& found) {
    if (const IdEntry kept = table_.Lookup(id); kept.present_) {
      if (kept.ticket_ > found.ticket_) return;
      table_.Remove(id);
    } else if (table_.Entries() >= kMostCachedNames) {
      StartAfresh();
    }
    table_.Insert(id, found);
    TRACE_DEBUG(Client, "IdInsert: Inserted %s, %lld", NameOrNil(found.name_), id);
  }

  // Entries leave only when they are replaced, and servers may name any number of ids. A full table
  // starts afresh, which costs each id in use one more question of the system. It keeps what it
  // says of the ids that are being looked up, though: a lookup may have begun before that answer.
  void StartAfresh() {
    Table fresh = NewTable();
    for (const Flight* flight : flights_) {
      const int id = flight->id_;
      const IdEntry kept = table_.Lookup(id);
      if (kept.present_ && !fresh.Lookup(id).present_) fresh.Insert(id, kept);
    }
    table_ = std::move(fresh);
  }

  const char* const kind_;
  std::mutex mutex_;  // Guards the rest; never held while the system is asked.
  Table table_ = NewTable();
  IntrusiveList<Flight> flights_;
  uint64_t lastTicket_ = 0;  // Counts the lookups, in the order in which they began.
};

IdTable& UidToNameTable() {
  static IdTable& table = *new IdTable("user");
  return table;
}

IdTable& GidToNameTable() {
  static IdTable& table = *new IdTable("group");
  return table;
}

}  // namespace

std::optional<std::string> CachedFindUserName(uid_t uid) {
  return UidToNameTable().Find(static_cast<int>(uid),
                               [uid](Answer* answer) { return AskUserName(uid, answer); });
}

size_t UserNameWaitersForTest() { return UidToNameTable().Waiters(); }

std::string CachedUserName(int uid) {
  return CachedFindUserName(static_cast<uid_t>(uid)).value_or(std::to_string(uid));
}

std::string CachedGroupName(int gid) {
  const Answer name = GidToNameTable().Find(
      gid, [gid](Answer* answer) { return AskGroupName(static_cast<gid_t>(gid), answer); });
  return name.value_or(std::to_string(gid));
}

}  // namespace vesk::fs
