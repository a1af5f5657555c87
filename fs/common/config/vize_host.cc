#include "fs/common/config/vize_host.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "fs/common/config/tokens.h"

namespace vesk::fs {
namespace {

constexpr int kDecimal = 10;
constexpr int kOctets = 4;
constexpr size_t kFirstResolverBufferSize = 1024;

// The first IPv4 address of `name` in host byte order, or 0. The one place where a text becomes an
// address by way of the system's resolver.
uint32_t Resolve(const std::string& name) {
  if (IsNumericHost(name)) return 0;
  std::vector<char> buffer(kFirstResolverBufferSize);
  hostent storage;
  hostent* host = nullptr;
  int reason = 0;
  while (gethostbyname_r(name.c_str(), &storage, buffer.data(), buffer.size(), &host, &reason) ==
         ERANGE) {
    buffer.resize(2 * buffer.size());
  }
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_addr_list[0] == nullptr) return 0;
  in_addr address;
  std::memcpy(&address, host->h_addr_list[0], sizeof(address));
  return ntohl(address.s_addr);
}

// Removes ":port" from `address` and returns the number, or 0 if there is none.
long TakePort(std::string* address) {
  const size_t colon = address->find(':');
  if (colon == std::string::npos) return 0;
  const long port = std::strtol(address->c_str() + colon + 1, nullptr, kDecimal);
  address->resize(colon);
  return port;
}

}  // namespace

bool ConvertIP(const char* text, uint32_t* ip) {
  *ip = 0;
  uint32_t address = 0;
  for (int i = 0; i < kOctets; ++i) {
    if (i > 0 && *text++ != '.') return false;
    char* end = nullptr;
    const long octet = std::strtol(text, &end, kDecimal);
    if (end == text || !std::in_range<uint8_t>(octet)) return false;
    address = address << 8 | static_cast<uint32_t>(octet);
    text = end;
  }
  // A quad followed by more is another text, which names no host that this quad could stand for.
  if (*text != '\0') return false;
  *ip = address;
  return true;
}

bool IsNumericHost(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789.") == std::string_view::npos;
}

VIZEHost::VIZEHost(std::string_view token) {
  while (ips_.size() < kMaxIps) {
    const std::string_view alternative = TakeToken(&token, ';');
    if (alternative.empty()) break;
    AddAlternative(alternative);
  }
}

bool VIZEHost::ContainsIP(uint32_t ip) const {
  return std::find(ips_.begin(), ips_.end(), ip) != ips_.end();
}

void VIZEHost::AddAlternative(std::string_view alternative) {
  const size_t comma = alternative.find(',');
  const bool isNamed = comma != std::string_view::npos;
  std::string address(isNamed ? alternative.substr(comma + 1) : alternative);

  const long port = TakePort(&address);
  if (port > std::numeric_limits<uint16_t>::max()) return;  // Cut short, it would be another peer.
  if (port > 0) port_ = static_cast<uint16_t>(port);

  uint32_t ip = 0;
  if (!ConvertIP(address.c_str(), &ip)) {
    host_ = address;
    ip = Resolve(address);
  } else if (isNamed) {
    host_ = alternative.substr(0, comma);
  }
  if (ip != 0) ips_.push_back(ip);
}

}  // namespace vesk::fs
