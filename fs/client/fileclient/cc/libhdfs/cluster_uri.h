#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::fs::libhdfs {

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix);

// "veskfs://host:port/path", where each of the three may be missing.
struct ClusterUri {
  // Nothing for another scheme, a malformed authority or a port above 65535. The path may hold any
  // bytes.
  static std::optional<ClusterUri> Parse(std::string_view uri);

  std::string host;
  uint16_t port;          // 7222 when the URI has none, or 0.
  std::string_view path;  // Part of the text that was parsed.
};

}  // namespace vesk::fs::libhdfs
