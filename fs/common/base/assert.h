#pragma once

// Guards an invariant of our own, in every kind of build. Nothing that a peer, a file or a caller
// supplies may reach one: those get an error number.
#define VESK_ASSERT(condition)                       \
  (__builtin_expect(static_cast<bool>(condition), 1) \
       ? static_cast<void>(0)                        \
       : ::vesk::fs::AssertionFailed(#condition, __FILE__, __LINE__))

namespace vesk::fs {

// Names the failed check on standard error, flushes that stream and aborts.
[[noreturn, gnu::cold]] void AssertionFailed(const char* condition, const char* file, int line);

}  // namespace vesk::fs
