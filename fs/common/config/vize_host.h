#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::fs {

// True, with the address in host byte order, when `text` is a dotted quad and nothing more, so
// that "10.0.0.1.2.3" never stands for 10.0.0.1. Otherwise false and 0. Resolves no names.
[[nodiscard]] bool ConvertIP(const char* text, uint32_t* ip);

// True when `text` is digits and dots alone. The system's resolver reads such a text as a number
// in one of its short forms, "127.0.300" as 127.0.1.44 and "167772161" as 10.0.0.1, so it names no
// host: unless ConvertIP takes it, it is no address at all.
[[nodiscard]] bool IsNumericHost(std::string_view text);

// One VIZE server as the clusters file names it: "[name,]address[:port]", with further addresses
// of the same server after ';'. A plain value.
class VIZEHost {
 public:
  static constexpr size_t kMaxIps = 5;
  static constexpr uint16_t kDefaultPort = 7222;

  // Blocks while host names are resolved. An alternative that gives no usable address is left out.
  explicit VIZEHost(std::string_view token);

  // The first address, or 0 when there is none.
  uint32_t GetOneIP() const { return ips_.empty() ? 0 : ips_.front(); }
  std::span<const uint32_t> GetIPs() const { return ips_; }
  int GetNumIps() const { return static_cast<int>(ips_.size()); }
  bool ContainsIP(uint32_t ip) const;
  // Null when the token holds only addresses.
  const char* GetHostName() const { return host_ ? host_->c_str() : nullptr; }
  uint16_t GetPort() const { return port_; }

 private:
  void AddAlternative(std::string_view alternative);

  std::optional<std::string> host_;
  std::vector<uint32_t> ips_;  // Host byte order.
  uint16_t port_ = kDefaultPort;
};

}  // namespace vesk::fs
