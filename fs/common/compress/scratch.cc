/*
 * Keeps one scratch per thread behind a pthread key, and implements the allocator that serves
 * requests from a fixed area by moving a pointer forward.
 */
#include "fs/common/compress/scratch.h"

#include <pthread.h>

#include <cerrno>
#include <cstdio>

#include "fs/common/base/assert.h"

namespace vesk::fs {
namespace {

void FreeScratch(void* scratch) { delete static_cast<CompressorScratchMem*>(scratch); }

pthread_key_t CreateScratchKey() {
  pthread_key_t key;
  const int error = pthread_key_create(&key, FreeScratch);
  VESK_ASSERT(error == 0);
  return key;
}

}  // namespace

CompressorScratchMem* CreateCompressScratchMem() {
  // A key rather than thread_local: it still works in the destructors of a thread that is ending.
  static const pthread_key_t scratchKey = CreateScratchKey();
  auto* scratch = static_cast<CompressorScratchMem*>(pthread_getspecific(scratchKey));
  if (scratch != nullptr) return scratch;
  // Without parentheses the 80928 bytes are left uncleared, which saves a pass over them.
  scratch = new CompressorScratchMem;
  // On failure the scratch still serves this call, but the next one finds no value and allocates
  // again.
  if (const int error = pthread_setspecific(scratchKey, scratch); error != 0) {
    std::printf("pthread_setspecific failed %d, errno %d. Leaking memory", error, errno);
  }
  return scratch;
}

}  // namespace vesk::fs

void MemInfo::Init(uint8_t* area, int len) {
  scratch_ = curr_ = area;
  numAllocs_ = numFrees_ = 0;
  left_ = len;
}

void MemInfo::DeInit() const { VESK_ASSERT(numAllocs_ == numFrees_); }

void* MemInfo::DumbAlloc(uint64_t bytes) {
  // Compared in 64 bits, before the cast to int could cut a huge request short. With 100 bytes
  // left, 100 succeeds and 101 gives null with nothing changed.
  if (bytes > static_cast<uint64_t>(left_)) return nullptr;
  void* address = curr_;
  curr_ += bytes;
  left_ -= static_cast<int>(bytes);
  ++numAllocs_;
  return address;
}

void MemInfo::DumbFree(const void* address) {
  // Frees are merely counted, for DeInit to compare; the address just has to lie in the part
  // handed out.
  VESK_ASSERT(numFrees_ < numAllocs_ && address >= scratch_ && address < curr_);
  ++numFrees_;
}
