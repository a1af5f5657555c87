/*
 * Keeps the process's counters in a private record, or in a System V segment that other processes
 * can map, once a host points `serverStats` there.
 */
#include "fs/rpc/stats.h"

#include <sys/shm.h>

#include <cerrno>
#include <cstdio>

namespace vesk::fs {
namespace {

static_assert(sizeof(Stats) <= Stats::MaxStatsSize);

// Constant-initialised, as is the pointer to it, so even static constructors can count.
constinit Stats privateStats;

Stats* Attach(int key, int segment) {
  if (segment < 0) {
    std::printf("***shmget failed, key %d, errno %d\n", key, errno);
    return nullptr;
  }
  void* address = shmat(segment, nullptr, 0);
  if (reinterpret_cast<intptr_t>(address) == -1) {
    std::printf("shmat: could not attach, errno %d\n", errno);
    return nullptr;
  }
  return static_cast<Stats*>(address);
}

}  // namespace

constinit Stats* serverStats = &privateStats;

Stats* Stats::CreateShm(int key, int size) {
  constexpr int kCreateForAll = IPC_CREAT | 0666;
  int segment = shmget(key, size, kCreateForAll);
  if (segment < 0) {
    // Size and mode 0 find the segment that is in the way, whatever its own are.
    const int inTheWay = shmget(key, 0, 0);
    // Removal frees the key at once, though processes still attached keep the old memory until
    // they detach, so the second shmget can create afresh.
    if (inTheWay >= 0) shmctl(inTheWay, IPC_RMID, nullptr);
    segment = shmget(key, size, kCreateForAll);
  }
  return Attach(key, segment);
}

Stats* Stats::AttachShm(int key, int size) { return Attach(key, shmget(key, size, 0)); }

}  // namespace vesk::fs
