#include "tests/support/allocations/allocations.h"

#include <cerrno>
#include <cstddef>

namespace {

constinit thread_local uint64_t allocations = 0;

}  // namespace

uint64_t vesk::test::AllocationsOfThisThread() { return allocations; }

#ifdef SANITIZER_OWNS_MALLOC

// Replacing the sanitizer's allocator would blind it, so it is asked to report to us instead.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const void*, size_t),
                                                         void (*onFree)(const void*));

[[gnu::constructor]] static void InstallHooks() {
  __sanitizer_install_malloc_and_free_hooks([](const void*, size_t) { ++allocations; },
                                            [](const void*) {});
}

#else

// A program's own definitions take the place of the C library's, for shared libraries too. The
// memory is still the C library's, so `free` needs no counterpart.
extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* old, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
  ++allocations;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  ++allocations;
  return __libc_calloc(count, size);
}

void* realloc(void* old, size_t size) {
  ++allocations;
  return __libc_realloc(old, size);
}

void* memalign(size_t alignment, size_t size) {
  ++allocations;
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** memory, size_t alignment, size_t size) {
  *memory = memalign(alignment, size);
  return *memory != nullptr ? 0 : ENOMEM;
}
}

#endif
