/*
 * Keeps the tables of a simulated cluster in memory and answers from them which server holds what.
 * Containers name servers by index into the server list, which only grows, so an index stays
 * valid. One mutex guards the tables; it is recursive because some functions call others that lock
 * it too, as when adding a volume adds its containers. Lookups return copies, so a change has to
 * go through an Edit function.
 */
#include "standin/locations.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "fs/proto/vize.pb.h"

namespace vesk::standin {
namespace {

constexpr int kReplicas = 3;

bool Holds(const Container& container, int server) {
  return std::ranges::count(container.servers, server) > 0;
}

void DescribeServer(const ServerRecord& record, int index, fs::Server* server) {
  // The reply counts servers from 1, the tables from 0: record 0 is reported as server 1.
  server->set_serverid(index + 1);
  if (!record.hostname.empty()) server->set_hostname(record.hostname);
  if (!record.topology.empty()) server->set_topology(record.topology);
  for (uint32_t address : record.addresses) {
    fs::IPAddress* ip = server->add_ips();
    ip->set_host(static_cast<int32_t>(address));
    ip->set_port(record.port);
    if (!record.hostname.empty()) ip->set_hostname(record.hostname);
  }
}

}  // namespace

int Locations::AddServer(ServerRecord server) {
  std::lock_guard lock(mutex_);
  servers_.push_back(std::move(server));
  return static_cast<int>(servers_.size()) - 1;
}

void Locations::EditServer(int server, const std::function<void(ServerRecord&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(servers_.at(server));
}

uint32_t Locations::AddContainer(Container container) {
  std::lock_guard lock(mutex_);
  // Containers are never erased, so the size gives an unused id: the first is 2049, the fourth
  // 2052.
  const auto cid = static_cast<uint32_t>(kFirstContainerId + containers_.size());
  containers_[cid] = std::move(container);
  return cid;
}

Container Locations::GetContainer(uint32_t cid) const {
  std::lock_guard lock(mutex_);
  return containers_.at(cid);
}

void Locations::EditContainer(uint32_t cid, const std::function<void(Container&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(containers_.at(cid));
}

void Locations::MoveMaster(uint32_t cid, int server) {
  EditContainer(cid, [server](Container& container) {
    if (!Holds(container, server)) container.servers.push_back(server);
    container.master = server;
  });
}

void Locations::DropReplica(uint32_t cid, int server) {
  EditContainer(cid, [server](Container& container) {
    // A lone replica stays, or front() would have nothing to return. With servers {0, 1, 2} and
    // master 0, dropping 0 leaves {1, 2} and master 1.
    if (container.servers.size() <= 1) return;
    std::erase(container.servers, server);
    if (container.master == server) container.master = container.servers.front();
  });
}

void Locations::DropServer(int server) {
  std::lock_guard lock(mutex_);
  // DropReplica() takes the mutex again and changes values but no keys, so the loop's iterator
  // stays valid. The server's record is kept too, or later indexes would shift.
  for (const auto& entry : containers_) DropReplica(entry.first, server);
}

// The caller must hold the lock, as servers_ is read before AddContainer() takes it. Replicas
// follow the master round the list: with four servers, master 3 gives {3, 0, 1}. Without servers
// the container has no replica and no master.
uint32_t Locations::AddReplicatedContainer(uint32_t volume_id, int master) {
  const int count = static_cast<int>(servers_.size());
  Container container{.master = count > 0 ? master : kNoMaster, .volume_id = volume_id};
  for (int i = 0; i < std::min(count, kReplicas); ++i) {
    container.servers.push_back((master + i) % count);
  }
  return AddContainer(container);
}

Volume Locations::AddVolume(const std::string& name) {
  std::lock_guard lock(mutex_);
  if (volumes_.contains(name)) throw std::invalid_argument("volume " + name + " exists");
  Volume volume;
  volume.name = name;
  volume.id = static_cast<uint32_t>(kFirstVolumeId + volumes_.size());
  volume.mounted = name == kRootVolume;
  // In a new cluster of three servers the first volume gets id 10, root container 2049 and data
  // containers 2050 to 2052, mastered by servers 0, 1 and 2. A server added later gets no data
  // container in it.
  volume.root_container = AddReplicatedContainer(volume.id, 0);
  for (int master = 0; master < std::ssize(servers_); ++master) {
    volume.data_containers.push_back(AddReplicatedContainer(volume.id, master));
  }
  return volumes_[name] = volume;
}

std::optional<Volume> Locations::FindVolume(const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = volumes_.find(name);
  if (found == volumes_.end()) return std::nullopt;
  return found->second;
}

std::optional<Volume> Locations::FindVolume(uint32_t id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, volume] : volumes_) {
    if (volume.id == id) return volume;
  }
  return std::nullopt;
}

void Locations::EditVolume(const std::string& name, const std::function<void(Volume&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(volumes_.at(name));
}

bool Locations::AddSnapshot(Snapshot* snapshot) {
  std::lock_guard lock(mutex_);
  for (const Snapshot& existing : snapshots_) {
    if (existing.volume_id == snapshot->volume_id && existing.name == snapshot->name) {
      *snapshot = existing;
      return false;
    }
  }
  // A counter, not the list's size, because snapshots can be removed and an id must not come back.
  snapshot->id = next_snapshot_id_++;
  snapshots_.push_back(*snapshot);
  return true;
}

bool Locations::RemoveSnapshot(uint32_t id) {
  std::lock_guard lock(mutex_);
  return std::erase_if(snapshots_, [id](const Snapshot& snapshot) { return snapshot.id == id; });
}

std::vector<Snapshot> Locations::snapshots() const {
  std::lock_guard lock(mutex_);
  return snapshots_;
}

VizeSettings Locations::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void Locations::EditSettings(const std::function<void(VizeSettings&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(settings_);
}

// A read is admitted at each replica, an update only at the master. With servers {0, 1} and master
// 0, server 1 gets 0 for a read and ENODEV for an update. ESRCH means that the container has no
// master at all.
int Locations::Admit(int server, uint32_t cid, Access access) const {
  std::lock_guard lock(mutex_);
  const auto found = containers_.find(cid);
  if (found == containers_.end() || !Holds(found->second, server)) return ENODEV;
  if (access == Access::kRead) return 0;
  const int master = found->second.master;
  if (master == kNoMaster) return ESRCH;
  return master == server ? 0 : ENODEV;
}

bool Locations::Describe(uint32_t cid, fs::vize::ContainerInfo* info) const {
  std::lock_guard lock(mutex_);
  const auto found = containers_.find(cid);
  if (found == containers_.end()) return false;
  const Container& container = found->second;
  info->set_containerid(static_cast<int32_t>(cid));
  info->set_volumeid(static_cast<int32_t>(container.volume_id));
  if (container.is_snapshot) info->set_snapshotid(kFirstSnapshotId);
  if (container.is_mirror) info->set_mirrorcontainer(0);
  for (int server : container.servers) {
    DescribeServer(servers_.at(server), server, info->add_aservers());
  }
  if (container.master != kNoMaster) {
    DescribeServer(servers_.at(container.master), container.master, info->mutable_mserver());
  }
  return true;
}

std::optional<int> Locations::ServerAt(uint32_t address, uint16_t port) const {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < std::ssize(servers_); ++i) {
    const ServerRecord& server = servers_[i];
    if (server.port == port && std::ranges::count(server.addresses, address) > 0) return i;
  }
  return std::nullopt;
}

}  // namespace vesk::standin
