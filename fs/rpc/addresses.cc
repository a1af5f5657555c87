/*
 * Turns comma-separated subnet text into prefix and shift pairs, and matches IPv4 addresses in
 * host byte order against them. The same matching filters the host's own interfaces: on first use
 * they are read once, narrowed by the subnets from the environment, and kept as the process's
 * local addresses. Interfaces that come up later are therefore not seen.
 */
#include "fs/rpc/addresses.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "fs/rpc/diagnostics.h"

namespace vesk::fs {
namespace {

constexpr int kAddressBits = 32;
constexpr int kOctets = 4;

// Removes the text up to the separator, and the separator, from `text`.
std::string_view TakeField(std::string_view& text, char separator) {
  const std::string_view field = text.substr(0, text.find(separator));
  // Without a separator the field is all of the text, and the clamp leaves `text` empty rather
  // than running past its end.
  text.remove_prefix(std::min(field.size() + 1, text.size()));
  return field;
}

long ToNumber(std::string_view text) { return std::strtol(std::string(text).c_str(), nullptr, 10); }

// Shifting a 32-bit value by 32 is undefined, so width 0 gets its prefix of 0 here and matches
// every address.
uint32_t PrefixOf(uint32_t ip, uint8_t shift) { return shift == kAddressBits ? 0 : ip >> shift; }

std::optional<SubnetList::Subnet> ParseSubnet(std::string_view entry) {
  std::string_view address = TakeField(entry, '/');
  // A width of 0 opens the list to everybody, so it must be written, not just be missing.
  if (entry.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  const long width = ToNumber(entry);
  if (width < 0 || width > kAddressBits) return std::nullopt;

  uint32_t ip = 0;
  for (int i = 0; i < kOctets; ++i) {
    // Octets left out count as 0: "10.1/16" gives 0x0A010000, shift 16 and prefix 0x0A01.
    ip = (ip << 8) + static_cast<uint32_t>(ToNumber(TakeField(address, '.')));
  }
  const auto shift = static_cast<uint8_t>(kAddressBits - width);
  // An address without digits parses as 0, so a zero prefix is accepted only with an explicit
  // width of 0.
  if (width != 0 && PrefixOf(ip, shift) == 0) return std::nullopt;
  return SubnetList::Subnet{PrefixOf(ip, shift), shift};
}

SubnetList AllowedSubnets() {
  const char* text = std::getenv("VESK_SUBNETS");
  SubnetList allowed = SubnetList::ExtractSubnets(text ? text : "", LocalAddresses::MaxSubnets);
  for (const SubnetList::Subnet& subnet : allowed.subnets()) {
    RPC_TRACE(kTraceCalls, "SUBNET: prefix %x, shift %d\n", subnet.prefix, subnet.shift);
  }
  return allowed;
}

LocalAddresses ReadHostAddresses() {
  ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) std::perror("getifaddrs");
  LocalAddresses addresses(interfaces, AllowedSubnets());
  if (interfaces != nullptr) freeifaddrs(interfaces);
  return addresses;
}

std::optional<uint32_t> UsableAddress(const ifaddrs& interface) {
  // Aliases with this mark are virtual addresses, which move from host to host.
  constexpr char kMovableAlias[] = ":~m";
  if ((interface.ifa_flags & IFF_UP) == 0 || interface.ifa_addr == nullptr ||
      interface.ifa_addr->sa_family != AF_INET || std::strstr(interface.ifa_name, kMovableAlias)) {
    return std::nullopt;
  }
  return ntohl(reinterpret_cast<const sockaddr_in*>(interface.ifa_addr)->sin_addr.s_addr);
}

}  // namespace

SubnetList SubnetList::ExtractSubnets(std::string_view text, size_t max) {
  SubnetList list;
  while (list.subnets_.size() < max) {
    const std::optional<Subnet> subnet = ParseSubnet(TakeField(text, ','));
    // The first entry that does not parse ends the list, and so does the empty one left when the
    // text runs out.
    if (!subnet) break;
    list.subnets_.push_back(*subnet);
  }
  return list;
}

bool SubnetList::Contains(uint32_t ip) const {
  // An empty list admits every address.
  return subnets_.empty() || std::any_of(subnets_.begin(), subnets_.end(), [ip](Subnet subnet) {
           return PrefixOf(ip, subnet.shift) == subnet.prefix;
         });
}

const LocalAddresses& LocalAddresses::Get() {
  // Never destroyed, so the reference stays valid during static destruction.
  static const auto& addresses = *new LocalAddresses(ReadHostAddresses());
  return addresses;
}

LocalAddresses::LocalAddresses(const ifaddrs* interfaces, const SubnetList& allowed) {
  for (; interfaces != nullptr && all_.size() < kMaxAddresses; interfaces = interfaces->ifa_next) {
    const std::optional<uint32_t> ip = UsableAddress(*interfaces);
    // Loopback is kept whatever the subnets say, but is not advertised.
    if (!ip || !(IsLoopback(*ip) || allowed.Contains(*ip))) continue;
    all_.push_back(*ip);
    if (!IsLoopback(*ip)) advertised_.push_back(*ip);
  }
}

bool LocalAddresses::IsLocalIP(uint32_t ip) const {
  return std::find(all_.begin(), all_.end(), ip) != all_.end();
}

}  // namespace vesk::fs
