#pragma once

#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vesk::fs {

inline constexpr uint64_t kMillisPerSecond = 1000;
inline constexpr uint64_t kMicrosPerMilli = 1000;
inline constexpr uint64_t kMicrosPerSecond = kMillisPerSecond * kMicrosPerMilli;

// The library's one source of time and its one way to pause. This is the wall clock, counted from
// the epoch, so it can jump in either direction. Thread-safe.
class Clock {
 public:
  // What a test puts in place of the system's clock.
  class Source {
   public:
    virtual uint64_t NowMicros() = 0;
    virtual void Sleep(std::chrono::microseconds duration) = 0;

   protected:
    ~Source() = default;
  };

  static uint64_t NowMicros();
  static uint64_t NowMillis() { return NowMicros() / kMicrosPerMilli; }
  static uint64_t NowSeconds() { return NowMicros() / kMicrosPerSecond; }
  // May lag by a scheduler tick, but costs a fraction of the others. For hot paths.
  static uint64_t CoarseSeconds();
  static timeval TimeOfDay() { return ToTimeval(NowMicros()); }

  // Pauses the calling thread for the whole duration, signals or not. For back-offs.
  static void Sleep(std::chrono::microseconds duration);

  // Waits on `cond` until `done()` or until `duration` has passed on this clock; returns `done()`.
  // For periodic threads and other pauses that must be able to end early.
  template <typename Predicate>
  static bool WaitFor(std::condition_variable& cond, std::unique_lock<std::mutex>& lock,
                      std::chrono::microseconds duration, Predicate done) {
    if (!IsReplaced()) return cond.wait_for(lock, duration, done);
    // A replaced clock moves without telling anybody, so it has to be polled.
    const uint64_t deadline = NowMicros() + duration.count();
    while (!done() && NowMicros() < deadline) cond.wait_for(lock, std::chrono::milliseconds(1));
    return done();
  }

  static timeval ToTimeval(uint64_t micros) {
    return {static_cast<time_t>(micros / kMicrosPerSecond),
            static_cast<suseconds_t>(micros % kMicrosPerSecond)};
  }

  // Null restores the system's clock. Other threads may still be inside `source` afterwards, so it
  // must never be destroyed.
  static void ReplaceForTest(Source* source);

 private:
  static bool IsReplaced();
};

}  // namespace vesk::fs
