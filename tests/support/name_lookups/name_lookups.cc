#include "tests/support/name_lookups/name_lookups.h"

#include <dlfcn.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Only there to turn a hang into a failure.
constexpr auto kLongestHoldWait = 30s;

std::atomic<uint64_t> lookups = 0;
std::atomic<int> failure = 0;  // The error that lookups give instead of asking, or 0.
std::atomic<int64_t> failureDelayMicros = 0;

// What the scripts that take more than a word keep.
struct Script {
  enum Hold { kNone, kArmed, kHeld };
  enum Ending { kReturns, kThrows, kCancels };  // How a held lookup goes on.

  std::mutex mutex;  // Guards the rest.
  std::condition_variable changed;
  std::optional<uint32_t> namedId;
  std::string name;
  Hold hold = kNone;
  Ending ending = kReturns;
};

// Lookups may come from the library's threads after a test has ended.
Script& Scripted() {
  static auto& script = *new Script;
  return script;
}

// The definition that ours hides: the C library's, or a sanitizer's in front of it.
template <typename Function>
Function* Hidden(const char* name) {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

// The error that a lookup is to give now instead of asking, with nothing found, or 0.
template <typename Entry>
int ScriptedFailure(Entry** found) {
  const int err = failure;
  if (err == 0) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(failureDelayMicros));
  *found = nullptr;
  return err;
}

// What a scripted entry says besides its name. The entries' fields are not const.
char noText[] = "";
char* noMembers[] = {nullptr};

void Fill(passwd* entry, uint32_t id, char* name) {
  *entry = {.pw_name = name,
            .pw_passwd = noText,
            .pw_uid = id,
            .pw_gid = id,
            .pw_gecos = noText,
            .pw_dir = noText,
            .pw_shell = noText};
}

void Fill(group* entry, uint32_t id, char* name) {
  *entry = {.gr_name = name, .gr_passwd = noText, .gr_gid = id, .gr_mem = noMembers};
}

// The scripted name of `id`, as the C library gives an entry; nothing when `id` has none.
template <typename Entry>
std::optional<int> ScriptedEntry(uint32_t id, Entry* entry, char* buffer, size_t size,
                                 Entry** found) {
  Script& script = Scripted();
  const std::lock_guard lock(script.mutex);
  if (script.namedId != id) return std::nullopt;
  *found = nullptr;
  if (script.name.size() >= size) return ERANGE;
  std::memcpy(buffer, script.name.c_str(), script.name.size() + 1);
  Fill(entry, id, buffer);
  *found = entry;
  return 0;
}

void HoldIfAsked() {
  Script& script = Scripted();
  std::unique_lock lock(script.mutex);
  if (script.hold != Script::kArmed) return;
  script.hold = Script::kHeld;
  script.changed.notify_all();
  script.changed.wait(lock, [&script] { return script.hold != Script::kHeld; });
  const Script::Ending ending = script.ending;
  lock.unlock();
  if (ending == Script::kThrows) throw std::bad_alloc();
  if (ending == Script::kCancels) {
    pthread_cancel(pthread_self());
    pthread_testcancel();
  }
}

template <typename Entry, typename Id>
int Ask(int (*hidden)(Id, Entry*, char*, size_t, Entry**), Id id, Entry* entry, char* buffer,
        size_t size, Entry** found) {
  ++lookups;
  int err = ScriptedFailure(found);
  if (err == 0) {
    const std::optional<int> scripted = ScriptedEntry(id, entry, buffer, size, found);
    err = scripted ? *scripted : hidden(id, entry, buffer, size, found);
  }
  HoldIfAsked();
  return err;
}

}  // namespace

uint64_t vesk::test::SystemNameLookups() { return lookups; }

vesk::test::FailingNameLookups::FailingNameLookups(int err, std::chrono::microseconds delay) {
  failureDelayMicros = delay.count();
  failure = err;
}

vesk::test::FailingNameLookups::~FailingNameLookups() { failure = 0; }

vesk::test::ScriptedName::ScriptedName(uint32_t id, std::string name) {
  Script& script = Scripted();
  const std::lock_guard lock(script.mutex);
  script.namedId = id;
  script.name = std::move(name);
}

vesk::test::ScriptedName::~ScriptedName() {
  Script& script = Scripted();
  const std::lock_guard lock(script.mutex);
  script.namedId.reset();
}

void vesk::test::ScriptedName::Rename(std::string name) {
  Script& script = Scripted();
  const std::lock_guard lock(script.mutex);
  script.name = std::move(name);
}

vesk::test::HeldNameLookup::HeldNameLookup() {
  Script& script = Scripted();
  const std::lock_guard lock(script.mutex);
  script.hold = Script::kArmed;
  script.ending = Script::kReturns;
}

vesk::test::HeldNameLookup::~HeldNameLookup() { LetGo(); }

bool vesk::test::HeldNameLookup::WaitUntilHeld() {
  Script& script = Scripted();
  std::unique_lock lock(script.mutex);
  return script.changed.wait_for(lock, kLongestHoldWait,
                                 [&script] { return script.hold == Script::kHeld; });
}

namespace {

void LetGoBy(Script::Ending ending) {
  Script& script = Scripted();
  const std::lock_guard lock(script.mutex);
  if (script.hold == Script::kHeld) script.ending = ending;
  script.hold = Script::kNone;
  script.changed.notify_all();
}

}  // namespace

void vesk::test::HeldNameLookup::LetGo() { LetGoBy(Script::kReturns); }
void vesk::test::HeldNameLookup::Throw() { LetGoBy(Script::kThrows); }
void vesk::test::HeldNameLookup::Cancel() { LetGoBy(Script::kCancels); }

// A program's own definitions take the place of the C library's, for shared libraries too.
extern "C" {

int getpwuid_r(uid_t uid, passwd* entry, char* buffer, size_t size, passwd** found) {
  static auto* const hidden = Hidden<decltype(getpwuid_r)>("getpwuid_r");
  return Ask(hidden, uid, entry, buffer, size, found);
}

int getgrgid_r(gid_t gid, group* entry, char* buffer, size_t size, group** found) {
  static auto* const hidden = Hidden<decltype(getgrgid_r)>("getgrgid_r");
  return Ask(hidden, gid, entry, buffer, size, found);
}
}
