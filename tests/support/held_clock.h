#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace vesk::test {

// Stops the library's clock while it lives. Time then moves only by Advance and by Clock::Sleep,
// which is recorded, moves the clock on by its duration and returns at once. Clock::WaitFor is not
// recorded and waits for the clock to be moved. Thread-safe; one at a time.
class HeldClock {
 public:
  // Holds the clock at the start of the current second, or at a given time since the epoch.
  HeldClock();
  explicit HeldClock(std::chrono::microseconds start);
  HeldClock(const HeldClock&) = delete;
  HeldClock& operator=(const HeldClock&) = delete;
  ~HeldClock();

  // A negative step sets the clock back.
  void Advance(std::chrono::microseconds step);

  // The sleeps of all threads so far, in order, in whole milliseconds.
  std::vector<int64_t> SleepsMillis() const;
  void ClearSleeps();
};

}  // namespace vesk::test
