#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

struct ifaddrs;

namespace vesk::fs {

// All addresses here are IPv4, in host byte order.

constexpr bool IsLoopback(uint32_t ip) { return ip >> 24 == 127; }

class SubnetList {
 public:
  struct Subnet {
    uint32_t prefix;  // What is left of a member's address after the shift.
    uint8_t shift;
    bool operator==(const Subnet&) const = default;
  };

  // Reads up to `max` entries of a text like "10/8,192.168.1.0/24". A malformed entry ends the
  // list, and so does one with an all-zero prefix, except that a width of 0 matches everything.
  static SubnetList ExtractSubnets(std::string_view text, size_t max);

  // An empty list contains every address.
  bool Contains(uint32_t ip) const;

  std::span<const Subnet> subnets() const { return subnets_; }

 private:
  std::vector<Subnet> subnets_;
};

// The addresses by which this host is known. Immutable, so any thread may use it.
class LocalAddresses {
 public:
  static constexpr size_t kMaxAddresses = 5;
  static constexpr size_t MaxSubnets = 4;

  // The host's, read on first use and limited to the subnets in VESK_SUBNETS.
  static const LocalAddresses& Get();

  LocalAddresses(const ifaddrs* interfaces, const SubnetList& allowed);

  std::span<const uint32_t> all() const { return all_; }
  // Without the loopback ones. Every frame header carries these.
  std::span<const uint32_t> advertised() const { return advertised_; }
  bool IsLocalIP(uint32_t ip) const;

 private:
  std::vector<uint32_t> all_;
  std::vector<uint32_t> advertised_;
};

}  // namespace vesk::fs
