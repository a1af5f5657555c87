// Counts trips to the heap, to show that a hot path makes none. Link vesk_test_allocations.
#pragma once

#include <cstdint>

namespace vesk::test {

// How often the calling thread has allocated so far, by `new` or the C library, in our code or in a
// dependency's. Other threads, such as the stand-in's, do not disturb it.
uint64_t AllocationsOfThisThread();

// `EXPECT_EQ(AllocationsIn([&] { cache.Lookup(id); }), 0u)`
template <typename Work>
uint64_t AllocationsIn(Work work) {
  const uint64_t before = AllocationsOfThisThread();
  work();
  return AllocationsOfThisThread() - before;
}

}  // namespace vesk::test
