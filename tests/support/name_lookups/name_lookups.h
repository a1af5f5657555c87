// Counts the questions put to the system's user and group databases, to show that a cache answers
// in their place, and can script their answers: make them fail, as a database does that cannot be
// reached for a while; rename an id; or hold a lookup that has found its answer, as a slow database
// does, and end it by an exception or a cancellation. Link vesk_test_name_lookups.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vesk::test {

// How often any thread has asked for the name of a user id or a group id so far.
uint64_t SystemNameLookups();

// While it lives, every question for the name of an id fails with `err`, for every thread, each
// once `delay` of real time has passed.
class FailingNameLookups {
 public:
  explicit FailingNameLookups(int err, std::chrono::microseconds delay = {});
  ~FailingNameLookups();
  FailingNameLookups(const FailingNameLookups&) = delete;
  FailingNameLookups& operator=(const FailingNameLookups&) = delete;
};

// While it lives, the user and the group whose id is `id` are named `name`, whatever the system's
// databases say. One at a time.
class ScriptedName {
 public:
  ScriptedName(uint32_t id, std::string name);
  ~ScriptedName();
  ScriptedName(const ScriptedName&) = delete;
  ScriptedName& operator=(const ScriptedName&) = delete;

  // Their name in the lookups that begin from now on.
  void Rename(std::string name);
};

// Holds the next lookup of a name, of any id, once it has found its answer, until it is let go.
// One at a time.
class HeldNameLookup {
 public:
  HeldNameLookup();
  // Lets go, if that has not been done.
  ~HeldNameLookup();
  HeldNameLookup(const HeldNameLookup&) = delete;
  HeldNameLookup& operator=(const HeldNameLookup&) = delete;

  // Until a lookup is held.
  [[nodiscard]] bool WaitUntilHeld();

  // Each returns at once. The held lookup, and any later one, go on: this one by returning its
  // answer; by throwing std::bad_alloc, as one does that cannot grow its buffer; or by cancelling
  // its thread, which the cancellation unwinds from there, as from a lookup that waits for a
  // database.
  void LetGo();
  void Throw();
  void Cancel();
};

}  // namespace vesk::test
