#pragma once

// Whom the other end of a TCP connection within this machine belongs to, as the kernel's socket
// diagnostics tell it. On loopback every user's connections come from the same addresses, so that
// is the only way to tell which user a local peer acts for. Thread-safe; each call opens, asks and
// closes a netlink socket of its own, and never blocks.

#include <sys/types.h>

#include <cstdint>

namespace vesk::fs {

// The user of the socket at the other end of `sock`, our connected IPv4 TCP socket whose remote
// end is `peer` (packed as in peer.h). Returns 0 with `*uid` set, or a positive error number:
// ENOENT when no process holds that end open any more, or when it is not on this machine. The other
// end may be an IPv4 socket or a dual-stack IPv6 one.
[[nodiscard]] int OwnerOfPeer(int sock, uint64_t peer, uid_t* uid);

}  // namespace vesk::fs
