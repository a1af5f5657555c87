// Apart from tcp.cc, since the kernel's own description of a TCP connection, which has what the
// C library's lacks, cannot be included beside the C library's.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "fs/rpc/tcp.h"

namespace vesk::fs {

bool GetPeersWindow(int sock, uint64_t* acked, uint32_t* window) {
  tcp_info info = {};
  socklen_t length = sizeof info;
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  if (length < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return false;
  *acked = info.tcpi_bytes_acked;
  *window = info.tcpi_snd_wnd;
  return true;
}

}  // namespace vesk::fs
