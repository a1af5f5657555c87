/*
 * Copies a string argument into its fixed slot, cutting it to 63 bytes and filling the rest with
 * zeros.
 */
#include "fs/common/trace/arguments.h"

#include <algorithm>
#include <cstring>

namespace vesk::fs {

void TraceArgument::CopyStringTo(char* slot) const {
  // The bound comes first because a string_view need not end in a zero.
  const size_t length = strnlen(text_, std::min<size_t>(word_, kTraceSlotBytes - 1));
  std::memcpy(slot, text_, length);
  std::memset(slot + length, 0, kTraceSlotBytes - length);
}

}  // namespace vesk::fs
