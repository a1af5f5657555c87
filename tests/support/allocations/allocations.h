// Counts trips to the heap, to show that a hot path makes none, and makes one of them fail, to show
// that a thread that runs out of memory anywhere leaves nothing broken behind. Link
// vesk_test_allocations.
#pragma once

#include <cstdint>
#include <functional>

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

// How many blocks the calling thread has taken by plain operator new, and not given back by
// operator delete; arrays too, but in a sanitizer's builds, whose new[] and delete[] are its own. A
// block given back on another thread counts there, so this tells of work that keeps to one thread:
// `EXPECT_EQ(BlocksHeldByThisThread(), before)` once it is undone.
int64_t BlocksHeldByThisThread();

// While it lives, the `nth` allocation by `operator new`, of an object or an array, plain or
// aligned, that the calling thread makes from now on throws std::bad_alloc, as when memory runs
// out; those before and after it, and those of other threads, succeed. One at a time on a thread;
// one for the calling thread is ended there. LeakSanitizer reports nothing that the thread
// allocates meanwhile as leaked: the Protocol Buffers runtime, built for programs that end when
// memory runs out, leaks the part of a message that it had built then.
//
//   for (uint64_t n = 1;; ++n) {
//     test::FailingAllocation failing(n);
//     ... if (!failing.Failed()) break;  // The work ran through.
//   }
class FailingAllocation {
 public:
  // Runs what it is given on another thread, and returns once that has run.
  using OnThread = std::function<void(const std::function<void()>&)>;

  explicit FailingAllocation(uint64_t nth);
  // The same for the thread on which `onThread` runs what it is given, such as the RPC thread: its
  // nth allocation from now fails, whatever it serves. Made and ended on any other thread.
  FailingAllocation(uint64_t nth, OnThread onThread);
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // Whether the allocation that was to fail has been made.
  bool Failed() const;

 private:
  void OnItsThread(const std::function<void()>& step) const;

  const OnThread onThread_;
};

}  // namespace vesk::test
