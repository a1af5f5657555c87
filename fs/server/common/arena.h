#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vesk::fs {

// Optional accounting of live arenas and their bytes, by tag. Switch it before any arena exists.
struct ArenaDbg {
  enum Id {
    TagMisc,
    TagPut,
    TagLogWriter,
    TagMemIndex,
    TagBucketRec,
    TagSpill,
    TagPrefetchScanner,
    TagColSet,
    TagMax,
  };

  static constexpr std::array<const char*, TagMax + 1> Names = {
      "TagMisc",      "TagPut",   "TagLogWriter",       "TagMemIndex",
      "TagBucketRec", "TagSpill", "TagPrefetchScanner", "TagColSet",
      "TagMax"};

  static inline bool MemDebugEnabled = false;
  static inline std::array<std::atomic<int64_t>, TagMax> AllocCnt{};
  static inline std::array<std::atomic<int64_t>, TagMax> AllocByteCnt{};
};

// A bump allocator for objects that die together: nothing is freed, and no destructor is run,
// until the arena goes. Belongs to one thread at a time. Throws std::bad_alloc as `new` does.
class Arena {
 public:
  static constexpr size_t kBlockSize = 4096;
  static constexpr size_t kAlignment = 8;

  explicit Arena(ArenaDbg::Id tag = ArenaDbg::TagMisc);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  ~Arena();

  // Uninitialised bytes at any address. A request for none is served as one.
  char* Allocate(size_t bytes) { return Take(bytes, /*slop=*/0); }

  // The same at a multiple of kAlignment.
  char* AllocateAligned(size_t bytes) {
    return Take(bytes, -reinterpret_cast<uintptr_t>(allocPtr_) % kAlignment);
  }

  // The bytes of all blocks, used or not.
  size_t MemoryUsage() const { return blocksMemSz_; }

 private:
  struct Block;

  char* Take(size_t bytes, size_t slop) {
    if (bytes == 0) bytes = 1;
    if (bytes > allocBytesLeft_ || slop > allocBytesLeft_ - bytes) return AllocateFallback(bytes);
    char* result = allocPtr_ + slop;
    allocPtr_ = result + bytes;
    allocBytesLeft_ -= slop + bytes;
    return result;
  }

  char* AllocateFallback(size_t bytes);
  char* AllocateNewBlock(size_t bytes);

  Block* blocks_ = nullptr;  // The newest; each links to the one before.
  const ArenaDbg::Id tag_;
  size_t blocksMemSz_ = 0;
  char* allocPtr_ = nullptr;
  size_t allocBytesLeft_ = 0;
};

}  // namespace vesk::fs
