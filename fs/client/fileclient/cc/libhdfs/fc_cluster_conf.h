// The clusters that the C API knows, and its one client for each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/config/cluster_conf.h"

namespace vesk::fs::libhdfs {

// One cluster. Thread-safe.
class FCClusterConfEntry : public ClusterConfEntry {
 public:
  explicit FCClusterConfEntry(ClusterConfEntry line) : ClusterConfEntry(std::move(line)) {}

  // The first address and the port of each VIZE, as ClientOptions::vizeIps takes them.
  std::vector<uint64_t> GetClusterHostPorts() const;

  // The entry's own client, attached by the first call that succeeds. Null, after a trace, when the
  // cluster cannot be attached.
  VesClient* GetClient(bool dontCache);

 private:
  // Held while attaching: two clients of one cluster would not see each other's pending writes.
  std::mutex clientMutex_;
  std::unique_ptr<VesClient> client_;
};

// Entries are only ever appended, and live as long as the table. The first is the default cluster.
// A result of null means that there is no such entry, or that none was added.
//
// Thread-safe. Its mutex is a leaf, and is not held while a name is resolved.
class FCClusterConfParser {
 public:
  // Adds the cluster of the URI `defaultName`, those of the clusters file and, if that file could
  // be opened, the VIZE of this node.
  FCClusterConfParser(const std::optional<std::string>& defaultName,
                      const std::string& clustersFile);

  // Adds the cluster that `uri` names, if it has a host. 0, or EINVAL for an unusable URI.
  int ParseURI(std::string_view uri);
  // Adds a cluster named "host:port" with that one VIZE.
  FCClusterConfEntry* AddCluster(const std::string& host, uint16_t port);
  // False for a host that would make more of a line of the clusters file than a name and a VIZE.
  static bool IsPlainHost(std::string_view host);

  // The first entry of that name, in any case.
  FCClusterConfEntry* LookupCluster(const std::string& cluster);
  // The first entry with a VIZE of that name or address; nothing is resolved. Port 0 matches any,
  // and a port that follows the host after a colon counts instead of `port`.
  FCClusterConfEntry* LookupCluster(const std::string& host, uint16_t port);
  // The same, or else AddCluster(). Threads that race get the same entry.
  FCClusterConfEntry* LookupOrAddCluster(const std::string& host, uint16_t port);

  FCClusterConfEntry* GetDefaultClusterEntry();
  const char* GetDefaultClusterName();

 private:
  using Match = std::function<bool(const ClusterConfEntry&)>;

  void ReadClustersFile(const std::string& path);
  FCClusterConfEntry* Find(const Match& match);
  // With `unless`, returns an entry that matches it instead of adding another.
  FCClusterConfEntry* Add(std::optional<ClusterConfEntry> line, const Match& unless = nullptr);

  std::mutex clusterTableMutex_;
  std::deque<FCClusterConfEntry> clusterTable_;
};

}  // namespace vesk::fs::libhdfs
