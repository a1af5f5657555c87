/*
 * Spaces out repeated requests and finds the tablet they should go to next.
 */
#include "fs/client/fileclient/cc/table/resend.h"

#include <algorithm>

#include "fs/client/fileclient/cc/table/table.h"
#include "fs/common/base/clock.h"

namespace vesk::fs {

void ResendBackoff::Sleep() {
  Clock::Sleep(next_);
  next_ = std::min(next_ + kStep, kLongest);
}

int FollowTablet(Table& table, int status, StringRef key, TabletEntry* tablet,
                 ResendBackoff* backoff) {
  // RefreshTabletEntry() overwrites `*tablet`, so the old entry is kept for both comparisons.
  const TabletEntry old = *tablet;
  if (const int err = table.tablets().RefreshTabletEntry(key, tablet)) return err;
  if (status == ESTALE && SameFid(tablet->fid, old.fid)) return ESTALE;
  if (*tablet == old) backoff->Sleep();
  return 0;
}

}  // namespace vesk::fs
