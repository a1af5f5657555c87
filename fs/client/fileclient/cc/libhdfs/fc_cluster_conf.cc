/*
 * Keeps the table of known clusters and attaches a client to an entry when one is first asked for.
 * The constructor fills the table, and its order matters because the first entry is the default
 * cluster. Host and port pairs become text lines that ClusterConfEntry parses, the same form in
 * which the clusters file is read. Lookups by name or host and all additions go through Find and
 * Add, which hold the table's mutex; the pointers they return are used after it is released.
 */
#include "fs/client/fileclient/cc/libhdfs/fc_cluster_conf.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "fs/client/fileclient/cc/libhdfs/cluster_uri.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/peer.h"

namespace vesk::fs::libhdfs {
namespace {

constexpr char kLocalVize[] = "127.0.0.1";
constexpr size_t kMaxAddedLineLength = 1023;

std::string NameFor(const std::string& host, uint16_t port) {
  return host + ':' + std::to_string(port);
}

// Builds "node1:7222 node1:7222", the cluster's name and then its one VIZE. The name stands twice,
// so it is limited to 511 bytes: 2 * 511 + 1 is 1023.
std::optional<ClusterConfEntry> LineFor(const std::string& host, uint16_t port) {
  const std::string name = NameFor(host, port);
  const std::string line = name + ' ' + name;
  if (!FCClusterConfParser::IsPlainHost(host) || line.size() > kMaxAddedLineLength) {
    return std::nullopt;
  }
  return ClusterConfEntry::Parse(line);
}

auto Named(std::string name) {
  return [name = std::move(name)](const ClusterConfEntry& entry) {
    return strcasecmp(entry.GetClusterName(), name.c_str()) == 0;
  };
}

bool IsHost(const VIZEHost& vize, const std::string& host) {
  const char* name = vize.GetHostName();
  if (name != nullptr && strcasecmp(name, host.c_str()) == 0) return true;
  uint32_t ip = 0;
  return ConvertIP(host.c_str(), &ip) && vize.ContainsIP(ip);
}

// For "node1:7000" the port in the text wins over `port`. With no digits after the colon strtol
// gives 0, which matches any port. `port` is a long so that 72758 is not cut to the 16-bit 7222.
auto WithVize(std::string host, long port) {
  if (const size_t colon = host.find(':'); colon != std::string::npos) {
    constexpr int kDecimal = 10;
    port = std::strtol(host.c_str() + colon + 1, nullptr, kDecimal);
    host.resize(colon);
  }
  return [host = std::move(host), port](const ClusterConfEntry& entry) {
    return std::ranges::any_of(entry.GetVIZEHosts(), [&](const VIZEHost& vize) {
      return (port == 0 || port == vize.GetPort()) && IsHost(vize, host);
    });
  };
}

}  // namespace

std::vector<uint64_t> FCClusterConfEntry::GetClusterHostPorts() const {
  std::vector<uint64_t> ipPorts;
  for (const VIZEHost& vize : GetVIZEHosts()) {
    ipPorts.push_back(PackPeer(vize.GetOneIP(), vize.GetPort()));
  }
  return ipPorts;
}

VesClient* FCClusterConfEntry::GetClient(bool dontCache) {
  const std::lock_guard lock(clientMutex_);
  // A failed attach leaves client_ null, so the next call tries again. Once it is set, `dontCache`
  // has no effect.
  if (!client_) {
    const std::vector<uint64_t> vizes = GetClusterHostPorts();
    client_ = VesClient::GetClient(
        {.clusterName = GetClusterName(), .vizeIps = vizes, .dontCache = dontCache});
  }
  return client_.get();
}

FCClusterConfParser::FCClusterConfParser(const std::optional<std::string>& defaultName,
                                         const std::string& clustersFile) {
  // Goes in before the file so that it becomes the default. Without a usable name the file's first
  // entry is the default.
  if (defaultName) ParseURI(*defaultName);
  ReadClustersFile(clustersFile);
}

void FCClusterConfParser::ReadClustersFile(const std::string& path) {
  const UniqueFile file(std::fopen(path.c_str(), "re"));
  if (!file) {
    if (errno == ENOENT) {
      TRACE_WARN(LibHdfsFCClusterconf, "File %s not found", path);
    } else {
      TRACE_ERROR(LibHdfsFCClusterconf, "error opening %s, err: %s", path, STRERROR(errno));
    }
    return;
  }
  constexpr auto kComments = ClusterConfEntry::Comments::kAfterLeadingSpaces;
  while (auto line = ClusterConfEntry::ReadNext(file.get(), kComments)) Add(std::move(line));
  // Last, so this node is the default only when nothing was added before it.
  AddCluster(kLocalVize, VIZEHost::kDefaultPort);
}

int FCClusterConfParser::ParseURI(std::string_view uri) {
  const std::optional<ClusterUri> parsed = ClusterUri::Parse(uri);
  if (!parsed) return EINVAL;
  AddCluster(parsed->host, parsed->port);
  return 0;
}

FCClusterConfEntry* FCClusterConfParser::AddCluster(const std::string& host, uint16_t port) {
  return Add(LineFor(host, port));
}

bool FCClusterConfParser::IsPlainHost(std::string_view host) {
  return !host.empty() && host.find_first_of(" =") == std::string_view::npos;
}

FCClusterConfEntry* FCClusterConfParser::LookupCluster(const std::string& cluster) {
  return Find(Named(cluster));
}

FCClusterConfEntry* FCClusterConfParser::LookupCluster(const std::string& host, uint16_t port) {
  return host.empty() ? nullptr : Find(WithVize(host, port));
}

FCClusterConfEntry* FCClusterConfParser::LookupOrAddCluster(const std::string& host,
                                                            uint16_t port) {
  // Spares a known cluster the building of a line. Between racing threads only the check inside
  // Add decides, since it shares one lock with the insertion.
  if (FCClusterConfEntry* known = LookupCluster(host, port)) return known;
  const auto hasVize = WithVize(host, port);
  // A host that lists several addresses does not match the VIZE that is made of it.
  const auto hasName = Named(NameFor(host, port));
  return Add(LineFor(host, port),
             [&](const ClusterConfEntry& entry) { return hasVize(entry) || hasName(entry); });
}

FCClusterConfEntry* FCClusterConfParser::GetDefaultClusterEntry() {
  const std::lock_guard lock(clusterTableMutex_);
  return clusterTable_.empty() ? nullptr : &clusterTable_.front();
}

const char* FCClusterConfParser::GetDefaultClusterName() {
  const FCClusterConfEntry* entry = GetDefaultClusterEntry();
  return entry != nullptr ? entry->GetClusterName() : nullptr;
}

FCClusterConfEntry* FCClusterConfParser::Find(const Match& match) {
  const std::lock_guard lock(clusterTableMutex_);
  const auto found = std::ranges::find_if(clusterTable_, match);
  // The pointer outlives the lock because appending to a deque does not move its elements.
  return found != clusterTable_.end() ? &*found : nullptr;
}

FCClusterConfEntry* FCClusterConfParser::Add(std::optional<ClusterConfEntry> line,
                                             const Match& unless) {
  if (!line) return nullptr;
  const std::lock_guard lock(clusterTableMutex_);
  // Without `unless` nothing is compared, so duplicates may enter; lookups return the first of
  // them.
  const auto found = unless ? std::ranges::find_if(clusterTable_, unless) : clusterTable_.end();
  return found != clusterTable_.end() ? &*found : &clusterTable_.emplace_back(std::move(*line));
}

}  // namespace vesk::fs::libhdfs
