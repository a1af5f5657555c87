// Counts the questions put to the system's user and group databases, to show that a cache answers
// in their place. Link vesk_test_name_lookups.
#pragma once

#include <cstdint>

namespace vesk::test {

// How often any thread has asked for the name of a user id or a group id so far.
uint64_t SystemNameLookups();

}  // namespace vesk::test
