#include "fs/client/fileclient/cc/core/file_time.h"

#include <algorithm>
#include <atomic>

namespace vesk::fs {
namespace {

// The last stamp handed out in this process, in units of 100 microseconds since the epoch.
std::atomic<uint64_t> lastStamp = 0;

}  // namespace

FileTimeMsg GetTime() {
  const uint64_t now = Clock::NowMicros() / kMicrosPerHusec;
  uint64_t last = lastStamp.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    next = std::max(now, last + 1);
  } while (!lastStamp.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return FileTimeFromMicros(next * kMicrosPerHusec);
}

}  // namespace vesk::fs
