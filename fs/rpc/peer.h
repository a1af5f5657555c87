// A peer in one number, as RpcBinding::GetPeer() gives it and as Java passes it: the IPv4 address
// in the high 32 bits and the port in the low 16.
#pragma once

#include <cstdint>

namespace vesk::fs {

constexpr uint64_t PackPeer(uint32_t ip, uint16_t port) { return uint64_t{ip} << 32 | port; }
constexpr uint32_t PeerIp(uint64_t peer) { return static_cast<uint32_t>(peer >> 32); }
constexpr uint16_t PeerPort(uint64_t peer) { return static_cast<uint16_t>(peer); }

// Counted from the left of the dotted form.
constexpr int IpOctet(uint32_t ip, int index) {
  return static_cast<uint8_t>(ip >> (24 - 8 * index));
}

}  // namespace vesk::fs

// The int arguments for "%d.%d.%d.%d" and for "%d.%d.%d.%d:%d".
#define VESK_IP_ARGS(ip)                                                              \
  ::vesk::fs::IpOctet(ip, 0), ::vesk::fs::IpOctet(ip, 1), ::vesk::fs::IpOctet(ip, 2), \
      ::vesk::fs::IpOctet(ip, 3)
#define VESK_PEER_ARGS(peer) VESK_IP_ARGS(::vesk::fs::PeerIp(peer)), ::vesk::fs::PeerPort(peer)
