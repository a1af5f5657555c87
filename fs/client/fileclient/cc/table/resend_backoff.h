#pragma once

#include <algorithm>
#include <chrono>

#include "fs/common/base/clock.h"

namespace vesk::fs {

// The pause before a request goes once more to a tablet that has just turned it away: 100 ms, and
// 100 ms longer each time, up to a second. There is no last attempt.
class ResendBackoff {
 public:
  std::chrono::microseconds next() const { return next_; }

  void Sleep() {
    Clock::Sleep(next_);
    next_ = std::min(next_ + kStep, kLongest);
  }

 private:
  static constexpr std::chrono::microseconds kStep = std::chrono::milliseconds(100);
  static constexpr std::chrono::microseconds kLongest = std::chrono::seconds(1);

  std::chrono::microseconds next_ = kStep;
};

}  // namespace vesk::fs
