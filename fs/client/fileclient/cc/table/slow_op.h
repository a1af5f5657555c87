#pragma once

#include <cstdint>
#include <optional>

#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/common/base/clock.h"

namespace vesk::fs {

// Times an operation for the reports of slow ones. Reads no clock while those are turned off.
//
//   if (const auto ms = timer.Slow()) TRACE_ERROR(Client, "... took %lld ms", *ms);
class SlowOpTimer {
 public:
  // The milliseconds since construction, if they reach the threshold.
  std::optional<int64_t> Slow() const {
    if (threshold_ <= 0) return std::nullopt;
    const auto elapsed = static_cast<int64_t>(Clock::NowMillis() - start_);
    return elapsed >= threshold_ ? std::optional(elapsed) : std::nullopt;
  }

 private:
  const int threshold_ = slowOpsTraceThreshold.load(std::memory_order_relaxed);
  const uint64_t start_ = threshold_ > 0 ? Clock::NowMillis() : 0;
};

}  // namespace vesk::fs
