// The statuses with which a VIZE asks to have a request repeated.
#pragma once

#include <cerrno>

namespace vesk::fs {

inline constexpr int kVizeBecomingMaster = ESRCH;  // Later: the cluster is coming up.
inline constexpr int kVizeNotMaster = EROFS;       // At another VIZE.
inline constexpr int kVizeBusy = ENAVAIL;          // Later. Only some procedures answer this.

}  // namespace vesk::fs
