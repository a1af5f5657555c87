// What puts, gets, scans and updates do alike when a tablet turns their request away.
#pragma once

#include <cerrno>
#include <chrono>

#include "fs/client/fileclient/cc/table/tablet_entry.h"

namespace vesk::fs {

class Table;

// The pause before a request goes once more to the same tablet: 100 ms, and 100 ms longer each
// time, up to a second. There is no last attempt.
class ResendBackoff {
 public:
  std::chrono::microseconds next() const { return next_; }
  void Sleep();

 private:
  static constexpr std::chrono::microseconds kStep = std::chrono::milliseconds(100);
  static constexpr std::chrono::microseconds kLongest = std::chrono::seconds(1);

  std::chrono::microseconds next_ = kStep;
};

// The tablet does not hold the key, or is gone.
constexpr bool IsWrongTablet(int status) { return status == ERANGE || status == ESTALE; }

// Replaces a `tablet` that has answered with such a `status` by the one that holds `key` now, and
// backs off if that is no different. Returns 0 when the request should be sent again, ESTALE when
// a tablet that is gone has no successor, or the error of the lookup.
[[nodiscard]] int FollowTablet(Table& table, int status, StringRef key, TabletEntry* tablet,
                               ResendBackoff* backoff);

}  // namespace vesk::fs
