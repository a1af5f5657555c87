#include "fs/common/base/errors.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace vesk::fs {

const char* STRERROR(int err) {
  // INT_MIN has no positive counterpart, and is an unknown error with either sign.
  const int number = err == INT_MIN ? err : std::abs(err);
  switch (number) {
    case 0:
      return "Success";
    case ESTALE:
      return "Stale File handle";
    case kErrCrossCluster:
      return "Path has symlinks to another cluster";
    case kErrNoTicket:
      return "No ticket to communicate with the server";
    case kErrInvalidTicket:
      return "Invalid ticket used to communicate with the server";
    default:
      return std::strerror(number);
  }
}

}  // namespace vesk::fs
