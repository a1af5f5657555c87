#include "fs/common/base/assert.h"

#include <cstdio>
#include <cstdlib>

namespace vesk::fs {

void AssertionFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, condition);
  // The tracer makes standard error fully buffered, and abort flushes nothing.
  std::fflush(stderr);
  std::abort();
}

}  // namespace vesk::fs
