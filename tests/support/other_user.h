#pragma once

#include <sys/types.h>

#include <cstdint>

#include "fs/common/base/unique_fd.h"

namespace vesk::test {

// The user that owns no files and no processes.
inline constexpr uid_t kNobody = 65534;

// A blocking TCP connection to `address:port` (host byte order) that a child process made after it
// had given up root for `uid`. The kernel counts the socket as that user's for as long as it is
// open, whoever holds it then. Fails the test, and returns none, when the child cannot become that
// user, as when the suite does not run as root; or when it cannot connect. A `dualStack` socket is
// an IPv6 one, as Java makes them, which reaches the IPv4 address by its IPv4-mapped form. The
// socket's port is one that no other socket uses, and that the parent may bind once it has reset
// the connection.
fs::UniqueFd ConnectionOfUser(uid_t uid, uint32_t address, uint16_t port, bool dualStack = false);

}  // namespace vesk::test
