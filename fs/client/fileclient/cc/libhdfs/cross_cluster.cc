/*
 * Runs a step on the cluster where a path starts and repeats it on the next one for as long as
 * symbolic links lead out of the current cluster.
 */
#include "fs/client/fileclient/cc/libhdfs/cross_cluster.h"

#include <cstdlib>
#include <utility>

#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/common/base/errors.h"

namespace vesk::fs::libhdfs {
namespace {

constexpr int kMaxHops = 31;

}  // namespace

std::optional<Place> PlaceOf(void* fs, const char* path) {
  std::optional<std::string> absolute = ResolveArgument(path);
  if (!absolute) return std::nullopt;
  return Place{static_cast<VesClient*>(fs), std::move(*absolute)};
}

PathResult FollowClusters(Place* place, const PathStep& step) {
  for (int hops = 0;; ++hops) {
    PathResult result = step(place->client, place->path.c_str());
    result.error = std::abs(result.error);
    if (result.error != kErrCrossCluster || result.trailpath.empty()) return result;
    // Checked after the step, so up to 32 steps run: the first and one after each of 31 crossings.
    if (hops == kMaxHops) return {ELOOP, result.step};

    std::optional<Place> next = hdfsConnectPath(result.trailpath);
    if (!next) return result;
    // `place` is replaced only after this check, so on an error it still names where the last step
    // ran.
    if (next->path.size() >= PathNameMaxLen) return {ENAMETOOLONG, result.step};
    *place = std::move(*next);
  }
}

int OpenAcrossClusters(const Place& place, bool failIfNotRegular, InodeRef* inode) {
  const PathResult result = AcrossClusters(place, [&](VesClient* client, const char* path) {
    PathResult step;
    step.error = client->Open(path, failIfNotRegular, inode, &step.trailpath);
    return step;
  });
  return result.error;
}

}  // namespace vesk::fs::libhdfs
