/*
 * Each public function gathers its arguments into a va_list and passes them to one helper, which
 * prints when the exported threshold reaches the message's level.
 */
#include "fs/common/security/security_log.h"

#include <cstdarg>
#include <cstdio>

int security_logLevel = 0;

namespace vesk::fs {
namespace {

// The order matters, because the values are compared: a threshold of 1 prints kError (0) and kInfo
// (1) but not kDebug (2).
enum Level { kError, kInfo, kDebug };

[[gnu::format(printf, 2, 0)]] void Print(Level level, const char* format, va_list args) {
  if (security_logLevel >= level) std::vfprintf(stderr, format, args);
}

}  // namespace

void SecurityError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(kError, format, args);
  va_end(args);
}

void SecurityInfo(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(kInfo, format, args);
  va_end(args);
}

void SecurityDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(kDebug, format, args);
  va_end(args);
}

}  // namespace vesk::fs
