#include "fs/client/fileclient/cc/location/settings.h"

#include <atomic>

#include "fs/common/base/clock.h"

namespace vesk::fs {
namespace {

constexpr unsigned kDefaultExpirySecs = 12 * 60 * 60;

constinit std::atomic<unsigned> expireCidCacheInSecs{kDefaultExpirySecs};
constinit std::atomic<bool> disableHardMount{false};

}  // namespace

void SetExpireCidCacheInSecs(unsigned nsec) { expireCidCacheInSecs = nsec; }

unsigned ExpireCidCacheInSecs() { return expireCidCacheInSecs; }

uint32_t CacheTimeNow() { return static_cast<uint32_t>(Clock::CoarseSeconds()); }

bool HasExpired(uint32_t stamp) {
  const uint64_t lifetime = expireCidCacheInSecs;  // Wide, so that a huge one cannot wrap the sum.
  return lifetime != 0 && stamp + lifetime < CacheTimeNow();
}

void DisableHardMount(bool flag) { disableHardMount = flag; }

bool IsHardMountDisabled() { return disableHardMount; }

}  // namespace vesk::fs
