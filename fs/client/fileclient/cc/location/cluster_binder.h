#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vesk::fs {

class IPPort;
class RpcBinding;
class Server;

// Gets the transport's bindings to servers of one cluster, so that they present that cluster's
// ticket. Immutable. A server must have at least one address; the result is never null.
class ClusterBinder {
 public:
  // Direct-mode clients have no cluster name, and pass null.
  explicit ClusterBinder(const char* clusterName);

  RpcBinding* GetBindingTo(std::span<const uint32_t> ips, uint16_t port) const;
  RpcBinding* GetBindingTo(uint32_t ip, uint16_t port) const {
    return GetBindingTo({&ip, 1}, port);
  }
  RpcBinding* GetBindingTo(const Server& server) const;
  RpcBinding* GetBindingTo(const IPPort& server) const;

 private:
  std::optional<std::string> clusterName_;
};

}  // namespace vesk::fs
