// A client of the library on a stand-in cluster. Tests that use it link vesk_core and vesk_standin.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/config/cluster_conf.h"
#include "fs/common/security/security.h"
#include "fs/rpc/peer.h"
#include "tests/support/test_cluster.h"

namespace vesk::test {

// Attaches to a cluster of the installation as a host does, from its line of the clusters file.
// The process must have been started. Null when the attempt fails.
inline std::unique_ptr<fs::VesClient> Attach(const std::string& cluster, bool dontCache = false) {
  fs::ClusterConfParser parser;
  const fs::ClusterConfEntry* entry = parser.FindEntry(cluster.c_str());
  if (entry == nullptr) throw std::runtime_error("the clusters file lacks " + cluster);
  fs::Security::GetSecurityInstance()->SetParsingDone();
  std::vector<uint64_t> vizes;
  for (const fs::VIZEHost& host : entry->GetVIZEHosts()) {
    vizes.push_back(fs::PackPeer(host.GetOneIP(), host.GetPort()));
  }
  return fs::VesClient::GetClient(
      {.clusterName = cluster.c_str(), .vizeIps = vizes, .dontCache = dontCache});
}

struct ClientSetup {
  standin::ClusterOptions cluster = {};
  fs::HostOptions host = {};  // By default there is no shared memory, so all data is remote.
  bool hardMount = false;     // Off, so that a fault ends in an error instead of a hang.
};

// A cluster, a started process and an attached client. Start-up happens once in a process, so only
// the first one's `host` counts. Throws when anything fails.
//
//   struct Reading : testing::Test, AttachedClient {};
//   TEST_F(Reading, ...) {
//     cluster.files().MakeFile("/f", "contents");
//     fs::InodeRef file = Open("/f");
class AttachedClient {
 public:
  explicit AttachedClient(const ClientSetup& setup = {}) : cluster(setup.cluster) {
    if (fs::common_init() != 0 || fs::hadoop_common_init(setup.host) != 0) {
      throw std::runtime_error("start-up failed");
    }
    fs::DisableHardMount(!setup.hardMount);
    client = NewClient();
    cluster.log().Clear();
  }

  // Lets held calls go, since destroying the client waits for its writes.
  ~AttachedClient() { cluster.script().Clear(); }

  // Another client, with caches of its own.
  std::unique_ptr<fs::VesClient> NewClient(bool dontCache = false) const {
    std::unique_ptr<fs::VesClient> another = Attach(cluster.name(), dontCache);
    if (another == nullptr) throw std::runtime_error("cannot attach to " + cluster.name());
    return another;
  }

  // Opens anything, through `by` or else through `client`.
  fs::InodeRef Open(const std::string& path, fs::VesClient* by = nullptr) const {
    fs::InodeRef inode;
    if (const int err = (by != nullptr ? by : client.get())->Open(path, false, &inode)) {
      throw std::runtime_error("cannot open " + path + ": error " + std::to_string(err));
    }
    return inode;
  }

  TestCluster cluster;
  std::unique_ptr<fs::VesClient> client;
};

}  // namespace vesk::test
