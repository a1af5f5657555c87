// The stamps by which a retried request recognises what its earlier attempt made.

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/file_time.h"
#include "tests/support/held_clock.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;

// In units of 100 microseconds since the epoch, so that stamps compare as numbers.
uint64_t Units(const FileTimeMsg& time) {
  return uint64_t{time.sec()} * (kMicrosPerSecond / kMicrosPerHusec) + time.husec();
}

TEST(Stamps, NoTwoThreadsGetTheSameWhileTheClockStandsStill) {
  constexpr int kThreads = 4;
  constexpr int kStampsEach = 500;
  const test::HeldClock clock;
  std::array<std::vector<uint64_t>, kThreads> taken;
  std::atomic<int> ready = 0;
  std::vector<std::thread> threads;
  for (std::vector<uint64_t>& stamps : taken) {
    threads.emplace_back([&] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      for (int i = 0; i < kStampsEach; ++i) stamps.push_back(Units(GetTime()));
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<uint64_t> all;
  for (const std::vector<uint64_t>& stamps : taken) {
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end(), std::less_equal<>()));
    all.insert(all.end(), stamps.begin(), stamps.end());
  }
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.front(), Clock::NowMicros() / kMicrosPerHusec);
}

TEST(Stamps, FollowTheClockOnceItPassesThemAndNeverGoBack) {
  // A tenth of a millisecond before a whole second, so that the units overflow into the seconds.
  test::HeldClock clock(1'700'000'000s - 100us);
  const auto stamp = [] {
    const FileTimeMsg time = GetTime();
    return std::pair(time.sec(), time.husec());
  };
  EXPECT_EQ(stamp(), std::pair(1'699'999'999u, 9999u));
  EXPECT_EQ(stamp(), std::pair(1'700'000'000u, 0u));
  EXPECT_EQ(stamp(), std::pair(1'700'000'000u, 1u));

  clock.Advance(250us);  // Within the unit of the last stamp.
  EXPECT_EQ(stamp(), std::pair(1'700'000'000u, 2u));
  clock.Advance(1s);
  EXPECT_EQ(stamp(), std::pair(1'700'000'001u, 1u));
  clock.Advance(-1min);
  EXPECT_EQ(stamp(), std::pair(1'700'000'001u, 2u));
}

}  // namespace
}  // namespace vesk::fs
