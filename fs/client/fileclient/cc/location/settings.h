// Settings shared by every location cache of the process. Any thread may read or change them.
#pragma once

#include <cstdint>

namespace vesk::fs {

// How long locations and volume names are trusted: 12 hours at first; 0 means for ever.
void SetExpireCidCacheInSecs(unsigned nsec);
unsigned ExpireCidCacheInSecs();

// The time of day in seconds, as a stamp for HasExpired().
uint32_t CacheTimeNow();
// Whether something learnt at `stamp` has outlived ExpireCidCacheInSecs().
bool HasExpired(uint32_t stamp);

// Keeps caches that have a VIZE from entering hard-mount mode.
void DisableHardMount(bool flag);
bool IsHardMountDisabled();

}  // namespace vesk::fs
