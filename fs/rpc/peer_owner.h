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

// How many times OwnerOfPeer has asked the kernel so far, for tests and benchmarks.
uint64_t PeerOwnerLookups();

// The uid that the kernel reports for a socket whose user this process's user namespace does not
// map, as in a container that shares the machine's network. Every such user gets it, so it names
// none of them, not even when the process itself runs as it. Read from the kernel's setting at the
// first call, and the same for the process's life after that. Thread-safe.
uid_t OverflowUid();

// The overflow uid in the file at `path`, written as the kernel writes its setting: a decimal
// number of at most 16 bits and a newline. The kernel's default, 65534, when the file is missing,
// unreadable or holds anything else.
uid_t ReadOverflowUid(const char* path);

// The user of the other end of one connection, which the kernel is asked for once. A socket keeps
// its user while it is connected, and a connection that has lost its other end never finds it
// again, so the first answer holds for the connection's life, however many requests it brings.
// Not thread-safe: a Socket's is the RPC thread's.
class PeerOwner {
 public:
  // OwnerOfPeer's answer, kept once it is 0 or ENOENT. ENOENT too when `sock` is no longer
  // connected once the kernel has answered, since its addresses and ports may then have passed to
  // another socket. Any other error, such as the kernel's want of memory, is asked again next time.
  [[nodiscard]] int Find(int sock, uint64_t peer, uid_t* uid);

 private:
  static constexpr int kNotAsked = -1;

  int answer_ = kNotAsked;  // Find's result once it is final: 0 or ENOENT.
  uid_t uid_ = 0;
};

}  // namespace vesk::fs
