// What every file and table request pays to find its server, once the container is cached, and
// what a path walk pays to cross a volume link whose name is cached.

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench.h"
#include "fs/client/fileclient/cc/location/cid_cache.h"
#include "fs/proto/common.pb.h"
#include "standin/socket.h"

namespace vesk::bench {
namespace {

constexpr uint32_t kFirstCid = 2049;
constexpr uint32_t kContainers = 1024;
// As many per-user volumes as a large cluster has.
constexpr uint32_t kVolumes = 32'000;

// Probes keys 0 to `keys` - 1, one after the other.
template <typename Probe>
void ProbeInTurn(benchmark::State& state, uint32_t keys, Probe probe) {
  // Mutexes cost less until a process starts its second thread, and a client always has.
  std::thread([] {}).join();
  uint32_t turn = 0;
  for (auto _ : state) benchmark::DoNotOptimize(probe(turn++ % keys));
  state.SetItemsProcessed(state.iterations());
}

void CacheHit(benchmark::State& state) {
  fs::CidCache cache(nullptr);
  for (uint32_t i = 0; i < kContainers; ++i) {
    cache.AddEntryForCid(kFirstCid + i, standin::Loopback(2 + i % 3), 1, nullptr, false);
  }
  int serverId = 0;
  ProbeInTurn(state, kContainers,
              [&](uint32_t i) { return cache.GetBinding(kFirstCid + i, false, &serverId); });
}

void LockedMapProbe(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<uint32_t, uint32_t> servers;
  for (uint32_t i = 0; i < kContainers; ++i) servers[kFirstCid + i] = i % 3;
  ProbeInTurn(state, kContainers, [&](uint32_t i) {
    const std::lock_guard lock(mutex);
    return servers.find(kFirstCid + i)->second;
  });
}

// Names that all begin alike, as per-user volumes do.
const std::vector<std::string>& VolumeNames() {
  static const auto& names = *[] {
    auto* names = new std::vector<std::string>;
    for (uint32_t i = 0; i < kVolumes; ++i) names->push_back("users." + std::to_string(i));
    return names;
  }();
  return names;
}

void VolumeHit(benchmark::State& state) {
  static fs::CidCache& cache = *[] {
    auto* cache = new fs::CidCache(nullptr);
    for (uint32_t i = 0; i < kVolumes; ++i) {
      cache->AddVolumeEntry(VolumeNames()[i].c_str(), kFirstCid + i);
    }
    return cache;
  }();
  ProbeInTurn(state, kVolumes, [&](uint32_t i) {
    uint32_t cid = 0;
    const int err =
        cache.GetCidForVolume(VolumeNames()[i].c_str(), fs::VolLinkAttrTypeWritable, &cid, nullptr);
    return err == 0 ? cid : 0;
  });
}

void PlainMapVolumeProbe(benchmark::State& state) {
  std::unordered_map<std::string, uint32_t> cids;
  for (uint32_t i = 0; i < kVolumes; ++i) cids[VolumeNames()[i]] = kFirstCid + i;
  ProbeInTurn(state, kVolumes, [&](uint32_t i) { return cids.find(VolumeNames()[i])->second; });
}

const Row kLocationHit("location_hit", CacheHit, LockedMapProbe, /*goal=*/0.5);
const Row kVolumeHit("volume_name_hit", VolumeHit, PlainMapVolumeProbe, /*goal=*/0.3);

}  // namespace
}  // namespace vesk::bench
