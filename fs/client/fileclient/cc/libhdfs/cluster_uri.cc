/*
 * Splits a cluster URI into host, port and path, giving uriparser only the text before the path.
 * ClusterUri::Parse cuts the URI at PathStart, has the head parsed, then checks its scheme and
 * port. The host is copied, but the path remains a view into the caller's text, which must outlive
 * the result.
 */
#include "fs/client/fileclient/cc/libhdfs/cluster_uri.h"

#include <strings.h>
#include <uriparser/Uri.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "fs/common/config/vize_host.h"

namespace vesk::fs::libhdfs {
namespace {

constexpr std::string_view kScheme = "veskfs";

std::string_view TextOf(const UriTextRangeA& range) { return {range.first, range.afterLast}; }

size_t PathStart(std::string_view uri) {
  constexpr std::string_view kAuthorityMark = "://";
  const size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return 0;
  if (!uri.substr(colon).starts_with(kAuthorityMark)) return colon + 1;
  return std::min(uri.find('/', colon + kAuthorityMark.size()), uri.size());
}

// Missing digits leave port at 0, which becomes the default; 65536 is out of range and gives
// nothing.
std::optional<uint16_t> PortOf(std::string_view digits) {
  uint16_t port = 0;
  if (std::from_chars(digits.begin(), digits.end(), port).ec == std::errc::result_out_of_range) {
    return std::nullopt;
  }
  return port != 0 ? port : VIZEHost::kDefaultPort;
}

}  // namespace

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::optional<ClusterUri> ClusterUri::Parse(std::string_view uri) {
  // The parser never sees the path: it would refuse many names that files can have.
  const std::string head(uri.substr(0, PathStart(uri)));
  UriUriA parsed;
  if (uriParseSingleUriA(&parsed, head.c_str(), nullptr) != URI_SUCCESS) return std::nullopt;
  const std::unique_ptr<UriUriA, void (*)(UriUriA*)> members(&parsed, uriFreeUriMembersA);

  const std::optional<uint16_t> port = PortOf(TextOf(parsed.portText));
  if (!StartsWithIgnoringCase(TextOf(parsed.scheme), kScheme) || !port) return std::nullopt;
  return ClusterUri{std::string(TextOf(parsed.hostText)), *port, uri.substr(head.size())};
}

}  // namespace vesk::fs::libhdfs
