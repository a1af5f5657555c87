#pragma once

#include <atomic>
#include <cstdint>

// Makes every binding that names a cluster secure, whatever that cluster's options say. Exported
// for the host to set before it makes a binding.
extern "C" [[gnu::visibility("default")]] bool isSecurityEnabled;

namespace vesk::fs {

// The first port on which the process's RPC server listened, or 0 before that.
inline std::atomic<uint16_t> ListenPort = 0;

// The RPC server was started for a secure cluster. This decides the frame prefix of peers that have
// no binding yet, and of bindings that name no cluster.
inline std::atomic<bool> partOfSecureCluster = false;

}  // namespace vesk::fs
