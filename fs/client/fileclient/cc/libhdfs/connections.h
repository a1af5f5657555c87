// Start-up of the C API, and the choice of a client. Thread-safe. Clients last as long as the
// process; null means that there is none to be had, and that the reason has been traced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/libhdfs/options.h"

namespace vesk::fs::libhdfs {

// The options that the first successful connect has read; until then the defaults.
const Options& ConfiguredOptions();

// For hdfsSetThreads(). Returns the previous number.
int ChooseWriterThreads(int threads);
// For hdfsSetRpcTimeout(). False for a time that is out of range.
[[nodiscard]] bool ChooseRpcTimeout(int seconds);

// As hdfsConnect(), errno included.
VesClient* connectCluster(const char* host, uint16_t port);

// An absolute path, and the client of the cluster on which it starts.
struct Place {
  VesClient* client;
  std::string path;
};

// Connects to the cluster that "/vesk/<cluster>/path" or "veskfs://host:port/path" names, or for
// any other absolute path to the default cluster. The result's path is without that prefix.
std::optional<Place> hdfsConnectPath(std::string_view uri);

}  // namespace vesk::fs::libhdfs
