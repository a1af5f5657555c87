#pragma once

#include <mutex>

namespace vesk::fs {

// Guards the key store, the ticket store (for the whole of a file load) and the cluster options.
// Only this folder takes it, and takes no other lock of ours while holding it.
inline constinit std::mutex security_mtx;

}  // namespace vesk::fs
