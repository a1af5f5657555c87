// What a cluster's VIZEs know: servers, containers, volumes and snapshots. Thread-safe; the
// callbacks of the Edit functions run under its lock. Naming something that does not exist throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fs/proto/common.pb.h"

namespace vesk::fs::vize {
class ContainerInfo;
}

namespace vesk::standin {

inline constexpr char kRootVolume[] = "vesk.cluster.root";
inline constexpr int kNoMaster = -1;

struct ServerRecord {
  std::vector<uint32_t> addresses = {};
  uint16_t port = 0;
  std::string hostname = {};
  std::string topology = {};
};

struct Container {
  std::vector<int> servers = {};  // indexes of server records, in the order reported
  int master = kNoMaster;
  uint32_t volume_id = 0;
  bool is_snapshot = false;
  bool is_mirror = false;
};

struct Mirror {
  uint32_t root_container = 0;
  uint64_t synced_ms = 0;
  std::string topology = {};
};

struct Volume {
  std::string name;
  uint32_t id = 0;
  uint32_t root_container = 0;
  std::vector<uint32_t> data_containers;  // one mastered by each server
  bool mounted = false;
  fs::FidMsg mount_point;
  std::vector<Mirror> mirrors;
  std::string source_cluster;  // not empty: the volume is a mirror of one in that cluster
};

struct Snapshot {
  std::string name = {};
  uint32_t volume_id = 0;
  uint64_t verifier = 0;
  bool in_progress = false;
  uint32_t id = 0;
};

struct VizeSettings {
  // Reported to a client that asks. The client shuffles them; empty keeps its configured order.
  std::vector<ServerRecord> vizes;
  std::string client_topology = "/data/rack0/client";
  std::string connect_string = "127.0.0.1:5181";
  uint64_t capacity_mb = 1 << 20;
  uint64_t used_mb = 1 << 10;
  std::map<uint32_t, uint64_t> blacklist;  // uid to milliseconds
};

enum class Access { kRead, kUpdate };

class Locations {
 public:
  // The index of the new record. Nothing has to listen there unless a client is to connect.
  int AddServer(ServerRecord server);
  void EditServer(int server, const std::function<void(ServerRecord&)>& edit);

  // The id of the new container. Ids are the same in every cluster that is built the same way.
  uint32_t AddContainer(Container container);
  Container GetContainer(uint32_t cid) const;
  void EditContainer(uint32_t cid, const std::function<void(Container&)>& edit);
  // Also makes `server` a replica, if it was none.
  void MoveMaster(uint32_t cid, int server);
  // Takes `server` off the container, unless it is the last one, and finds another master.
  void DropReplica(uint32_t cid, int server);
  void DropServer(int server);

  // With its containers, on up to three servers each. Files::MakeVolume() adds a root directory.
  Volume AddVolume(const std::string& name);
  std::optional<Volume> FindVolume(const std::string& name) const;
  std::optional<Volume> FindVolume(uint32_t id) const;
  void EditVolume(const std::string& name, const std::function<void(Volume&)>& edit);

  // False when the name is taken. Either way `snapshot` becomes the one that now has the name.
  bool AddSnapshot(Snapshot* snapshot);
  bool RemoveSnapshot(uint32_t id);
  std::vector<Snapshot> snapshots() const;

  VizeSettings settings() const;
  void EditSettings(const std::function<void(VizeSettings&)>& edit);

  // For services. 0 when `server` may do that to the container, else the status to answer with.
  int Admit(int server, uint32_t cid, Access access) const;
  // False for an unknown container.
  bool Describe(uint32_t cid, fs::vize::ContainerInfo* info) const;
  std::optional<int> ServerAt(uint32_t address, uint16_t port) const;

 private:
  uint32_t AddReplicatedContainer(uint32_t volume_id, int master);

  static constexpr uint32_t kFirstContainerId = 2049;
  static constexpr uint32_t kFirstVolumeId = 10;
  static constexpr uint32_t kFirstSnapshotId = 256'000'048;

  mutable std::recursive_mutex mutex_;
  std::vector<ServerRecord> servers_;
  std::map<uint32_t, Container> containers_;
  std::map<std::string, Volume> volumes_;
  std::vector<Snapshot> snapshots_;
  uint32_t next_snapshot_id_ = kFirstSnapshotId;
  VizeSettings settings_;
};

}  // namespace vesk::standin
