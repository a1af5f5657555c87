/*
 * Sleeps between attempts, for a time that depends on the attempt number and the mount mode. The
 * growing and the decreasing variant each work out their hard mount seconds and leave it to Pause
 * to apply or ignore them; the fast variant sleeps by itself until every VIZE has been checked.
 */
#include "fs/client/fileclient/cc/location/backoff.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "fs/common/base/clock.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

constexpr int kShortestPauseSecs = 1;
constexpr int kLongestPauseSecs = 90;
constexpr std::array kDecreasingPauseSecs{15, 5, 3};  // The last one repeats.

void Pause(int numTries, bool isHardMount, int hardMountSecs) {
  const int secs = isHardMount ? hardMountSecs : kShortestPauseSecs;
  TRACE_DEBUG(Client, "VizeBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds",
              numTries, isHardMount, secs);
  Clock::Sleep(std::chrono::seconds(secs));
}

}  // namespace

void VizeBackoff(int numTries, bool isHardMount) {
  Pause(numTries, isHardMount, std::min(numTries, kLongestPauseSecs));
}

void VizeBackoffDecreasing(int numTries, bool isHardMount) {
  // Attempts 1, 2 and 3 give steps 0, 1 and 2; attempt 7 is clamped to 3 and so to step 2. An
  // attempt below 1 counts as the first.
  const int step = std::clamp<int>(numTries, 1, kDecreasingPauseSecs.size()) - 1;
  Pause(numTries, isHardMount, kDecreasingPauseSecs[step]);
}

void VizeFastBackoff(bool allVizesChecked, int numTries, bool isHardMount) {
  if (allVizesChecked) {
    TRACE_DEBUG(Cidcache, "VizeFastBackoff: doing regular backoff");
    VizeBackoff(numTries, isHardMount);
    return;
  }
  TRACE_DEBUG(Cidcache,
              "VizeFastBackoff: numTries: %lld, isHardMount: %lld, Sleeping for %lld seconds",
              numTries, isHardMount, kShortestPauseSecs);
  Clock::Sleep(std::chrono::seconds(kShortestPauseSecs));
}

}  // namespace vesk::fs
