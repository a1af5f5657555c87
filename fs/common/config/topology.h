#pragma once

#include <span>
#include <string_view>

namespace vesk::fs {

namespace vize {
class ContainerInfo;
class ContainerRootLookupResponse;
}  // namespace vize

// Orders servers and mirrors by how near they are. A topology is a path such as /dc/rack1/node7;
// an empty one is unknown. No state: any thread may call.
class Topology {
 public:
  static constexpr int InvalDistance = 1000;

  // Far more than a record lists: a container has a handful of replicas and a volume a handful of
  // mirrors. The ordering is quadratic and runs under the container cache's lock, so the entries of
  // a longer record, which only a faulty server sends, are ignored past this many, with a trace.
  static constexpr int kMaxSortedServers = 1024;

  // The number of levels that `from` climbs to reach an ancestor of `to`, so it is not symmetric.
  // InvalDistance unless both start with '/'.
  static int GetDistance(std::string_view from, std::string_view to);

  // Sorts both arrays, of equal length, by ascending distance, then shuffles the indexes of the
  // nearest group to spread the load. The shuffle changes once a second.
  static void SortAndShuffle(std::span<int> distance, std::span<int> index);

  // Puts the nearest of the active servers first, after dropping those past kMaxSortedServers.
  static void SortActiveServers(vize::ContainerInfo* cinfo, std::string_view clientTopo);

  // Puts the nearest mirror first in both mirror lists, and drops the mirrors whose data is much
  // older than the newest one's. At least one stays. Mirrors past kMaxSortedServers are dropped
  // from both lists first, and count for nothing.
  static void SortMirrorContainers(vize::ContainerRootLookupResponse* cresp,
                                   std::string_view clientTopo);
};

}  // namespace vesk::fs
