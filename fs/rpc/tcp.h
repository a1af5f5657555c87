#pragma once

// The system calls that make and tune TCP sockets. Thread-safe. Every descriptor is close-on-exec,
// and errors are positive numbers and printed too.

#include <cstdint>

#include "fs/common/base/unique_fd.h"

namespace vesk::fs {

// With `dontBlock` the socket is non-blocking and the connect may still be in progress.
[[nodiscard]] int ConnectTo(uint32_t ip, uint16_t port, UniqueFd* sock, bool dontBlock);

// A non-blocking socket that listens on all addresses. A `*port` of 0 becomes the chosen one.
[[nodiscard]] int OpenListener(uint16_t* port, UniqueFd* sock);

// The room that a socket's kernel keeps for what its peer has sent and we have yet to read.
inline constexpr int kReceiveBuffer = 4 << 20;

// Sizes the buffers, and turns keep-alive on when calls may take 100 seconds or more.
void StartKeepalive(int sock, int receiveBuffer = kReceiveBuffer);
void SetReceiveBuffer(int sock, int bytes);

bool SetSocketOption(int sock, int level, int option, int value);

// The remote end, packed as in peer.h; 0 when there is none.
uint64_t GetPeer(int sock);
// The same for our own end.
uint64_t GetOwnEnd(int sock);

// The error that a connect ended with, or 0.
int TakeSocketError(int sock);

// What the peer's kernel has acknowledged of all that was sent on `sock`, and the window that it
// offers now, after scaling: its room for more, which its reading makes and what it takes fills.
// False where the kernel does not say.
[[nodiscard]] bool GetPeersWindow(int sock, uint64_t* acked, uint32_t* window);

}  // namespace vesk::fs
