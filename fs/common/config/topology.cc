/*
 * Ranks servers and mirrors by their distance from the client and rewrites the protobuf lists in
 * that order. Both entry points first shorten an overlong list, then compute one distance per
 * entry, let NearestFirst turn the distances into a list of positions, and have Reorder apply it.
 * A mirror that lags too far gets a distance beyond all others, which is how NearestFirst knows to
 * leave it out.
 */
#include "fs/common/config/topology.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <utility>
#include <vector>

#include "fs/common/base/clock.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"
#include "fs/proto/vize.pb.h"

namespace vesk::fs {
namespace {

// Sorts behind every mirror that may be used.
constexpr int kStaleDistance = Topology::InvalDistance + 1;

// Capped, so that no path from a peer can pass for kStaleDistance.
int CountLevels(std::string_view path) {
  const auto levels = std::count(path.begin(), path.end(), '/');
  return static_cast<int>(std::min<ptrdiff_t>(levels, Topology::InvalDistance));
}

bool IsAtOrBelow(std::string_view path, std::string_view ancestor) {
  // The character after the prefix must end a level, or /dc/rack10 would count as below /dc/rack1.
  return path.starts_with(ancestor) &&
         (path.size() == ancestor.size() || path[ancestor.size()] == '/');
}

// Not std::sort: which of two equally distant servers is tried first must not depend on the
// standard library.
void ExchangeSort(std::span<int> distance, std::span<int> index) {
  for (size_t j = 0; j < distance.size(); ++j) {
    for (size_t i = j + 1; i < distance.size(); ++i) {
      // Equal distances are not swapped with each other, yet they may change order: distances {1,
      // 1, 0} leave the indexes as {2, 1, 0}.
      if (distance[i] < distance[j]) {
        std::swap(distance[i], distance[j]);
        std::swap(index[i], index[j]);
      }
    }
  }
}

// The generator is private, so that the host program's own sequence is left alone.
void Shuffle(std::span<int> group) {
  drand48_data generator;
  // Within one second, groups of equal size get the same permutation.
  srand48_r(static_cast<long>(Clock::NowSeconds()), &generator);
  // Tests before decrementing, so the unsigned index never wraps and an empty group never reaches
  // the modulo below.
  for (size_t i = group.size(); i-- > 0;) {
    long draw = 0;
    lrand48_r(&generator, &draw);
    std::swap(group[i], group[static_cast<size_t>(draw) % group.size()]);
  }
}

// The positions in `distance`, nearest first, without the stale ones.
std::vector<int> NearestFirst(std::vector<int> distance) {
  std::vector<int> index(distance.size());
  std::iota(index.begin(), index.end(), 0);
  Topology::SortAndShuffle(distance, index);
  // The stale entries have sorted to the end, so shortening removes exactly those: distances
  // {1001, 3, 1000} give {1, 2}.
  index.resize(index.size() - std::count(distance.begin(), distance.end(), kStaleDistance));
  return index;
}

template <typename Message>
void Reorder(google::protobuf::RepeatedPtrField<Message>* list, const std::vector<int>& order) {
  google::protobuf::RepeatedPtrField<Message> ordered;
  // Swapping moves the messages without copying them. A position may occur only once, as its
  // source is left empty; messages that `order` omits are discarded with the old list.
  for (const int i : order) ordered.Add()->Swap(list->Mutable(i));
  list->Swap(&ordered);
}

template <typename Message>
void DropPastSorted(google::protobuf::RepeatedPtrField<Message>* list) {
  constexpr int kKept = Topology::kMaxSortedServers;
  if (list->size() > kKept) list->DeleteSubrange(kKept, list->size() - kKept);
}

int64_t SyncedMillis(const vize::VolumeProperties& mirror) {
  return static_cast<int64_t>(mirror.mirrorinfo().datasrcsnapcreatetimemillis());
}

// Signed: it is negative while no mirror has been synced yet.
int64_t OldestUsableMillis(const vize::ContainerRootLookupResponse& reply) {
  int64_t newest = 0;
  for (const auto& mirror : reply.mirrorvolprops()) newest = std::max(newest, SyncedMillis(mirror));
  const std::chrono::seconds tolerance(VeskClusterDefaults().mirrortimeskewtolerancesec());
  // With the newest at 100000 ms and a tolerance of 30 s, mirrors synced before 70000 are stale.
  return newest - std::chrono::milliseconds(tolerance).count();
}

}  // namespace

int Topology::GetDistance(std::string_view from, std::string_view to) {
  if (!from.starts_with('/') || !to.starts_with('/')) return InvalDistance;
  // Nothing to climb: `from` is `to` itself or one of its ancestors.
  if (IsAtOrBelow(to, from)) return 0;
  if (IsAtOrBelow(from, to)) return CountLevels(from.substr(to.size()));

  const auto differing = std::mismatch(from.begin(), from.end(), to.begin(), to.end()).first;
  const std::string_view shared(from.begin(), differing);
  // The common text may end inside a level, so it is cut back to its last '/'. From
  // /dc/rack1/node7 to /dc/rack2/node3 it is "/dc/rack", which leaves "/rack1/node7", or 2 levels.
  // The search succeeds because both paths start with '/'.
  return CountLevels(from.substr(shared.rfind('/')));
}

void Topology::SortAndShuffle(std::span<int> distance, std::span<int> index) {
  ExchangeSort(distance, index);
  // When not even the nearest entry has a known distance, the sorted order is kept without a
  // shuffle.
  if (distance.empty() || distance.front() >= InvalDistance) return;
  // Only the indexes are shuffled. `distance` stays sorted and still matches, since the group
  // shares one value.
  Shuffle(index.first(std::count(distance.begin(), distance.end(), distance.front())));
}

void Topology::SortActiveServers(vize::ContainerInfo* cinfo, std::string_view clientTopo) {
  if (cinfo->aservers_size() < 2) return;
  if (cinfo->aservers_size() > kMaxSortedServers) {
    TRACE_ERROR(Cidcache,
                "Container %llu listed with %lld servers, ignoring all after the first %lld",
                cinfo->containerid(), cinfo->aservers_size(), kMaxSortedServers);
    DropPastSorted(cinfo->mutable_aservers());
  }
  std::vector<int> distance;
  for (const Server& server : cinfo->aservers()) {
    distance.push_back(GetDistance(clientTopo, server.topology()));
  }
  Reorder(cinfo->mutable_aservers(), NearestFirst(std::move(distance)));
}

void Topology::SortMirrorContainers(vize::ContainerRootLookupResponse* cresp,
                                    std::string_view clientTopo) {
  const int count = cresp->mirrorcontainers_size();
  // The two lists correspond by position. If their lengths differ, the pairing is unknown and the
  // reply stays as it came.
  if (count < 2 || cresp->mirrorvolprops_size() != count) return;
  if (count > kMaxSortedServers) {
    TRACE_ERROR(Cidcache, "Volume listed with %lld mirrors, ignoring all after the first %lld",
                count, kMaxSortedServers);
    DropPastSorted(cresp->mutable_mirrorcontainers());
    DropPastSorted(cresp->mutable_mirrorvolprops());
  }

  const int64_t oldestUsable = OldestUsableMillis(*cresp);
  std::vector<int> distance;
  for (const auto& mirror : cresp->mirrorvolprops()) {
    // Age comes before nearness: a stale mirror is dropped even if it is the closest.
    distance.push_back(SyncedMillis(mirror) < oldestUsable
                           ? kStaleDistance
                           : GetDistance(clientTopo, mirror.topology().topologyrestricted()));
  }
  const std::vector<int> order = NearestFirst(std::move(distance));
  // Reorder would empty both lists if given an empty order, so they are left untouched.
  if (order.empty()) return;  // Only times beyond 2^63, which no sane VIZE sends.
  // One order serves both lists. Calling NearestFirst again could shuffle differently and break
  // the pairing.
  Reorder(cresp->mutable_mirrorcontainers(), order);
  Reorder(cresp->mutable_mirrorvolprops(), order);
}

}  // namespace vesk::fs
