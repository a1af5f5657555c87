#include "fs/client/fileclient/cc/location/server_table.h"

#include <cstdint>
#include <new>

#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/peer.h"

namespace vesk::fs {
namespace {

// The first name that is not empty; failing that an empty one; failing that null.
const std::string* HostnameOf(const Server& server) {
  const std::string* hostname = nullptr;
  for (const IPAddress& address : server.ips()) {
    if (!address.has_hostname()) continue;
    hostname = &address.hostname();
    if (!hostname->empty()) break;
  }
  return hostname;
}

void TraceNewServer(const RpcBinding* binding, int index, const Server& server) {
  TRACE_DEBUG(Cidcache,
              "PopulateEntry: Adding binding %p with server index %lld for peer with %lld IPs:",
              binding, index, server.ips_size());
  for (const IPAddress& address : server.ips()) {
    TRACE_DEBUG(Cidcache, "PopulateEntry: binding <%p> IP address: %lld.%lld.%lld.%lld:%lld",
                binding, VESK_IP_ARGS(address.host()), binding->port());
  }
}

}  // namespace

int ServerTable::Find(RpcBinding* binding) const {
  const uint32_t remembered = binding->serverIdx;
  if (Holds(remembered, binding)) {
    TRACE_DEBUG(Cidcache,
                "PopulateEntry: Matched binding %p with index %lld and host IP "
                "%lld.%lld.%lld.%lld:%lld",
                binding, remembered, VESK_PEER_ARGS(binding->GetPeer()));
    return static_cast<int>(remembered);
  }
  TRACE_DEBUG(Cidcache,
              "PopulateEntry: Mismatch of server index %lld of binding %p, for peer "
              "%lld.%lld.%lld.%lld:%lld",
              remembered, binding, VESK_PEER_ARGS(binding->GetPeer()));

  const auto found = indexOf_.find(binding);
  if (found == indexOf_.end()) return kNoServer;
  const int index = found->second;
  binding->serverIdx = index;
  TRACE_DEBUG(Cidcache,
              "PopulateEntry: Found binding %p with index %lldand host IP "
              "%lld.%lld.%lld.%lld:%lld",
              binding, index, VESK_PEER_ARGS(binding->GetPeer()));
  return index;
}

int ServerTable::AddServer(RpcBinding* binding, const Server& server) {
  int index = Find(binding);
  if (index == kNoServer) {
    index = static_cast<int>(serverTab_.size());
    // The index first, and taken back if the list cannot grow: a server in the list that the index
    // lacks would be added again beside itself.
    const auto indexed = indexOf_.emplace(binding, index).first;
    try {
      serverTab_.push_back({.binding = binding});
    } catch (const std::bad_alloc&) {
      indexOf_.erase(indexed);
      throw;
    }
    binding->serverIdx = index;
    TraceNewServer(binding, index, server);
  }
  if (const std::string* hostname = HostnameOf(server)) {
    serverTab_[index].hostname = hostnames_.insert(*hostname).first->c_str();
  }
  return index;
}

bool ServerTable::Holds(size_t index, const RpcBinding* binding) const {
  return index < serverTab_.size() && serverTab_[index].binding == binding;
}

}  // namespace vesk::fs
