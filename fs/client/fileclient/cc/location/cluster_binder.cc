/*
 * Reduces each form of server description to a list of addresses and one port, and passes them to
 * the transport from a single place, which adds the cluster's name and the server key.
 */
#include "fs/client/fileclient/cc/location/cluster_binder.h"

#include <vector>

#include "fs/proto/common.pb.h"
#include "fs/rpc/binding.h"

namespace vesk::fs {

ClusterBinder::ClusterBinder(const char* clusterName) {
  if (clusterName != nullptr) clusterName_ = clusterName;
}

RpcBinding* ClusterBinder::GetBindingTo(std::span<const uint32_t> ips, uint16_t port) const {
  return RpcBinding::GetBindingTo(ips, port, ListenPort, /*isAnon=*/false,
                                  clusterName_ ? clusterName_->c_str() : nullptr, ServerKey);
}

RpcBinding* ClusterBinder::GetBindingTo(const Server& server) const {
  std::vector<uint32_t> ips;
  for (const IPAddress& address : server.ips()) ips.push_back(address.host());
  // The first address supplies the port for all of them, so the list must not be empty.
  return GetBindingTo(ips, static_cast<uint16_t>(server.ips(0).port()));
}

RpcBinding* ClusterBinder::GetBindingTo(const IPPort& server) const {
  const std::vector<uint32_t> ips(server.hosts().begin(), server.hosts().end());
  return GetBindingTo(ips, static_cast<uint16_t>(server.port()));
}

}  // namespace vesk::fs
