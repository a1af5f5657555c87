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

// A stamp of the time for a request to carry, by which a retry can recognise what an earlier
// attempt made. No two calls in a process get the same: while the clock stays within the unit of
// the last stamp, or goes back, each is one unit past the last. So a process that stamps more than
// 10,000 requests a second runs ahead of the clock by the surplus, and the files it makes get
// times that far ahead. Thread-safe.
FileTimeMsg GetTime();

inline bool SameTime(const FileTimeMsg& a, const FileTimeMsg& b) {
  return a.sec() == b.sec() && a.husec() == b.husec();
}

}  // namespace vesk::fs
