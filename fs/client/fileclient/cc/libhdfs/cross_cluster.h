#pragma once

#include <functional>
#include <optional>

#include "fs/client/fileclient/cc/core/path_ops.h"
#include "fs/client/fileclient/cc/libhdfs/connections.h"
#include "fs/common/trace/modules.h"

namespace vesk::fs::libhdfs {

// Where a path argument of an exported function starts. Nothing, with errno set, if it is unusable.
std::optional<Place> PlaceOf(void* fs, const char* path);

inline PathOps OpsOn(VesClient* client) { return {client, Module::LibHdfsApiSupport}; }

using PathStep = std::function<PathResult(VesClient* client, const char* path)>;

// Runs `step` at `place`, and again wherever a symbolic link says that the path goes on. Leaves
// `place` where the last step ran. The error is positive: ELOOP for too many clusters, and still
// kErrCrossCluster when the next one cannot be had.
PathResult FollowClusters(Place* place, const PathStep& step);

inline PathResult AcrossClusters(Place place, const PathStep& step) {
  return FollowClusters(&place, step);
}

// VesClient::Open() on the cluster where the path ends. 0 or a positive error number.
[[nodiscard]] int OpenAcrossClusters(const Place& place, bool failIfNotRegular, InodeRef* inode);

}  // namespace vesk::fs::libhdfs
