#include "tests/support/held_clock.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "fs/common/base/clock.h"

namespace vesk::test {
namespace {

using std::chrono::microseconds;

struct HeldTime final : fs::Clock::Source {
  uint64_t NowMicros() override { return now; }

  void Sleep(microseconds duration) override {
    {
      std::lock_guard lock(mutex);
      sleepsMillis.push_back(duration / std::chrono::milliseconds(1));
      now += duration.count();
    }
    // The sleeper is often waiting for another thread to get something done.
    std::this_thread::yield();
  }

  std::atomic<uint64_t> now = 0;
  std::mutex mutex;  // Guards sleepsMillis.
  std::vector<int64_t> sleepsMillis;
};

// The library's threads may be reading it when the test ends.
HeldTime& Held() {
  static auto& held = *new HeldTime;
  return held;
}

}  // namespace

HeldClock::HeldClock() : HeldClock(std::chrono::seconds(fs::Clock::NowSeconds())) {}

HeldClock::HeldClock(microseconds start) {
  Held().now = start.count();
  ClearSleeps();
  fs::Clock::ReplaceForTest(&Held());
}

HeldClock::~HeldClock() { fs::Clock::ReplaceForTest(nullptr); }

void HeldClock::Advance(microseconds step) { Held().now += step.count(); }

std::vector<int64_t> HeldClock::SleepsMillis() const {
  std::lock_guard lock(Held().mutex);
  return Held().sleepsMillis;
}

void HeldClock::ClearSleeps() {
  std::lock_guard lock(Held().mutex);
  Held().sleepsMillis.clear();
}

}  // namespace vesk::test
