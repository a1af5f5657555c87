#pragma once

#include <cstddef>
#include <functional>

namespace vesk::fs {

// Runs `body` on a thread that nobody joins. Debuggers show the first 15 characters of `name`. A
// `stackSize` of 0, or one that the platform refuses, gives the default stack. Returns 0 or a
// positive error number.
[[nodiscard]] int StartDetachedThread(const char* name, std::function<void()> body,
                                      size_t stackSize = 0);

}  // namespace vesk::fs
