// Counts the questions put to the system's user and group databases, to show that a cache answers
// in their place, and can make them fail, as a database does that cannot be reached for a while.
// Link vesk_test_name_lookups.
#pragma once

#include <cstdint>

namespace vesk::test {

// How often any thread has asked for the name of a user id or a group id so far.
uint64_t SystemNameLookups();

// While it lives, every question for the name of an id fails with `err`, for every thread.
class FailingNameLookups {
 public:
  explicit FailingNameLookups(int err);
  ~FailingNameLookups();
  FailingNameLookups(const FailingNameLookups&) = delete;
  FailingNameLookups& operator=(const FailingNameLookups&) = delete;
};

}  // namespace vesk::test
