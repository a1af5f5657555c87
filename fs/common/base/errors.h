#pragma once

#include <cerrno>

namespace vesk::fs {

// Error numbers are the platform's errno values plus these three.

// A path leads into another cluster; the caller gets the rest of it back and retries there.
inline constexpr int kErrCrossCluster = 136;
// A secure call found no ticket for its cluster.
inline constexpr int kErrNoTicket = 20020;
// The server rejected our ticket during authentication.
inline constexpr int kErrInvalidTicket = 20021;

// The text of an error number of either sign. Thread-safe. The text is never freed; that of a
// number unknown to the platform lasts until the thread asks for another such number.
const char* STRERROR(int err);

// Puts errno back at the end of its scope.
class ErrnoKeeper {
 public:
  ~ErrnoKeeper() { errno = saved_; }

 private:
  const int saved_ = errno;
};

}  // namespace vesk::fs
