#include "tests/support/allocations/allocations.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constinit thread_local uint64_t allocations = 0;
constinit thread_local int64_t blocksHeld = 0;
// How many calls of operator new, counting the one that is to fail, are left until it; 0 when
// none is to fail.
constinit thread_local uint64_t untilFailure = 0;
constinit thread_local bool failed = false;

// Whether LeakSanitizer, where there is one, reports what this thread allocates from now on.
void WatchLeaks(bool watch) {
#ifdef __SANITIZE_ADDRESS__
  watch ? __lsan_enable() : __lsan_disable();
#else
  (void)watch;
#endif
}

void Arm(uint64_t nth) {
  WatchLeaks(false);
  untilFailure = nth;
  failed = false;
}

void Disarm() {
  untilFailure = 0;
  WatchLeaks(true);
}

}  // namespace

uint64_t vesk::test::AllocationsOfThisThread() { return allocations; }

int64_t vesk::test::BlocksHeldByThisThread() { return blocksHeld; }

vesk::test::FailingAllocation::FailingAllocation(uint64_t nth) : FailingAllocation(nth, nullptr) {}

vesk::test::FailingAllocation::FailingAllocation(uint64_t nth, OnThread onThread)
    : onThread_(std::move(onThread)) {
  OnItsThread([nth] { Arm(nth); });
}

vesk::test::FailingAllocation::~FailingAllocation() { OnItsThread(Disarm); }

bool vesk::test::FailingAllocation::Failed() const {
  bool met = false;
  OnItsThread([&met] { met = failed; });
  return met;
}

// The state is the thread's own, so it is only ever touched there.
void vesk::test::FailingAllocation::OnItsThread(const std::function<void()>& step) const {
  if (onThread_) {
    onThread_(step);
  } else {
    step();
  }
}

namespace {

// Whether this call of operator new is the one that is to fail.
bool FailsNow() {
  if (untilFailure == 0 || --untilFailure != 0) return false;
  failed = true;
  return true;
}

using New = void* (*)(size_t);

}  // namespace

// The plain form, which every container of the standard library and of Protocol Buffers uses, and
// the aligned one, by which the heap pool makes its pages. The memory comes from the definition
// that each hides, the C++ library's or a sanitizer's, so that its own operator delete still
// matches it.
static_assert(std::is_same_v<size_t, unsigned long>,
              "the hidden names are those of new(unsigned long)");
void* operator new(size_t size) {
  if (FailsNow()) throw std::bad_alloc();
  static const auto hidden = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znwm"));
  void* const block = hidden(size);
  ++blocksHeld;
  return block;
}

// Both forms of the plain one, each to the hidden one without a size, since the C++ library's sized
// form would come back here through it. Its delete[] comes here too, as its new[] does.
namespace {

void GiveBack(void* block) {
  using Delete = void (*)(void*);
  static const auto hidden = reinterpret_cast<Delete>(dlsym(RTLD_NEXT, "_ZdlPv"));
  if (block != nullptr) --blocksHeld;
  hidden(block);
}

}  // namespace

void operator delete(void* block) noexcept { GiveBack(block); }
void operator delete(void* block, size_t /*size*/) noexcept { GiveBack(block); }

void* operator new(size_t size, std::align_val_t alignment) {
  if (FailsNow()) throw std::bad_alloc();
  using AlignedNew = void* (*)(size_t, std::align_val_t);
  static const auto hidden = reinterpret_cast<AlignedNew>(dlsym(RTLD_NEXT, "_ZnwmSt11align_val_t"));
  return hidden(size, alignment);
}

#ifdef SANITIZER_OWNS_MALLOC

// The C++ library's array form calls the plain one, but a sanitizer's does not: so this one makes
// its builds fail the same allocations. The memory is the sanitizer's, to match its delete[].
void* operator new[](size_t size) {
  if (FailsNow()) throw std::bad_alloc();
  static const auto hidden = reinterpret_cast<New>(dlsym(RTLD_NEXT, "_Znam"));
  return hidden(size);
}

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
