#pragma once

#include <chrono>
#include <thread>

namespace vesk::test {

// Polls until `condition()` holds: `ASSERT_TRUE(WaitUntil([&] { return done.load(); }))`. The limit
// is real time, held clock or not, and only there to turn a hang into a failure: far more than the
// slowest wait takes on a machine that runs all the sanitizers' tests at once.
template <typename Condition>
[[nodiscard]] bool WaitUntil(Condition condition,
                             std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vesk::test
