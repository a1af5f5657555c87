// Times as the servers keep them: seconds, and units of 100 microseconds.
#pragma once

#include <cstdint>

#include "fs/common/base/clock.h"
#include "fs/proto/common.pb.h"

namespace vesk::fs {

inline constexpr uint64_t kMicrosPerHusec = 100;

inline uint64_t ToMillis(const FileTimeMsg& time) {
  return time.sec() * kMillisPerSecond + time.husec() * kMicrosPerHusec / kMicrosPerMilli;
}

inline FileTimeMsg FileTimeFromMicros(uint64_t micros) {
  FileTimeMsg time;
  time.set_sec(micros / kMicrosPerSecond);
  time.set_husec(micros % kMicrosPerSecond / kMicrosPerHusec);
  return time;
}

inline FileTimeMsg FileTimeFromMillis(uint64_t millis) {
  return FileTimeFromMicros(millis * kMicrosPerMilli);
}

inline FileTimeMsg GetTime() { return FileTimeFromMicros(Clock::NowMicros()); }

inline bool SameTime(const FileTimeMsg& a, const FileTimeMsg& b) {
  return a.sec() == b.sec() && a.husec() == b.husec();
}

}  // namespace vesk::fs
