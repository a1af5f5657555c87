// The work of the functions on names and attributes, for paths that have passed their checks. Each
// follows links into other clusters and traces its failure. An int result is 0 or a positive error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/client/fileclient/cc/libhdfs/connections.h"

namespace vesk::fs::libhdfs {

// The attributes of a new file or directory. A `chunkSize` of 0 stands for the configured one.
VesClntFileAttr NewAttributes(uint64_t chunkSize = 0);

// These three act on a final symbolic link itself.
[[nodiscard]] int lookupattr(const Place& place, VesClntFileAttr* fattr);
uint64_t getNameContainerSize(const Place& place);  // 0 on failure.
std::optional<std::string> readlink(const Place& place);

[[nodiscard]] int readdirplus(const Place& place, std::vector<VesClntFileAttr>* entries);

// `nameSizeInBytes` may be null.
[[nodiscard]] int mkdirs(const Place& place, const VesClntFileAttr& fattr,
                         uint64_t* nameSizeInBytes);

[[nodiscard]] int remove(const Place& place, bool recursive);

// Both paths start on the same cluster; EXDEV if they do not end on one.
[[nodiscard]] int rename(Place src, Place dst);

// Follows a final symbolic link only to set a mode.
[[nodiscard]] int setattr(const Place& place, const VesClntFileAttr& change);

// The host names of each block that a range touches. Empty on failure.
using BlockHosts = std::vector<std::vector<std::string>>;
BlockHosts getBlockInfo(const Place& place, uint64_t start, uint64_t len, bool usePrimaryFid);

}  // namespace vesk::fs::libhdfs
