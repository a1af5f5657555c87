// What every file and table request pays to find its server, once the container is cached.

#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "bench/bench.h"
#include "fs/client/fileclient/cc/location/cid_cache.h"
#include "standin/socket.h"

namespace vesk::bench {
namespace {

constexpr uint32_t kFirstCid = 2049;
constexpr uint32_t kContainers = 1024;

template <typename Probe>
void ProbeInTurn(benchmark::State& state, Probe probe) {
  // Mutexes cost less until a process starts its second thread, and a client always has.
  std::thread([] {}).join();
  uint32_t turn = 0;
  for (auto _ : state) benchmark::DoNotOptimize(probe(kFirstCid + turn++ % kContainers));
  state.SetItemsProcessed(state.iterations());
}

void CacheHit(benchmark::State& state) {
  fs::CidCache cache(nullptr);
  for (uint32_t i = 0; i < kContainers; ++i) {
    cache.AddEntryForCid(kFirstCid + i, standin::Loopback(2 + i % 3), 1, nullptr, false);
  }
  int serverId = 0;
  ProbeInTurn(state, [&](uint32_t cid) { return cache.GetBinding(cid, false, &serverId); });
}

void LockedMapProbe(benchmark::State& state) {
  std::mutex mutex;
  std::unordered_map<uint32_t, uint32_t> servers;
  for (uint32_t i = 0; i < kContainers; ++i) servers[kFirstCid + i] = i % 3;
  ProbeInTurn(state, [&](uint32_t cid) {
    const std::lock_guard lock(mutex);
    return servers.find(cid)->second;
  });
}

const Row kLocationHit("location_hit", CacheHit, LockedMapProbe, /*goal=*/0.5);

}  // namespace
}  // namespace vesk::bench
