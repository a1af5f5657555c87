/*
 * Tells the time and pauses through a replacement source while one is installed, and through the
 * system otherwise, deciding anew at each call from one atomic pointer.
 */
#include "fs/common/base/clock.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace vesk::fs {
namespace {

constinit std::atomic<Clock::Source*> replacement{nullptr};

}  // namespace

uint64_t Clock::NowMicros() {
  if (Source* source = replacement.load(std::memory_order_acquire)) return source->NowMicros();
  timeval now;
  gettimeofday(&now, nullptr);
  return now.tv_sec * kMicrosPerSecond + now.tv_usec;
}

uint64_t Clock::CoarseSeconds() { return IsReplaced() ? NowSeconds() : std::time(nullptr); }

void Clock::Sleep(std::chrono::microseconds duration) {
  if (Source* source = replacement.load(std::memory_order_acquire)) {
    source->Sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void Clock::ReplaceForTest(Source* source) { replacement.store(source, std::memory_order_release); }

// Relaxed is enough, as the pointer is only compared with null here; the code that calls through
// it loads it again with acquire.
bool Clock::IsReplaced() { return replacement.load(std::memory_order_relaxed) != nullptr; }

}  // namespace vesk::fs
