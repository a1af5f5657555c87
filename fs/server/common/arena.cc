#include "fs/server/common/arena.h"

#include <memory>

#include "fs/common/base/assert.h"

namespace vesk::fs {

struct Arena::Block {
  std::unique_ptr<char[]> addr;
  size_t len;
  Block* prev;
};

Arena::Arena(ArenaDbg::Id tag) : tag_(tag) {
  if (ArenaDbg::MemDebugEnabled) ++ArenaDbg::AllocCnt[tag_];
}

Arena::~Arena() {
  // A loop, since a chain of owning links would recurse once for each block.
  size_t freed = 0;
  while (const std::unique_ptr<Block> block{blocks_}) {
    freed += block->len;
    blocks_ = block->prev;
  }
  VESK_ASSERT(freed == blocksMemSz_);
  if (ArenaDbg::MemDebugEnabled) {
    --ArenaDbg::AllocCnt[tag_];
    ArenaDbg::AllocByteCnt[tag_] -= static_cast<int64_t>(freed);
  }
}

char* Arena::AllocateFallback(size_t bytes) {
  // A large object gets a block of its own, so that the rest of the current one is not wasted.
  if (bytes > kBlockSize / 4) return AllocateNewBlock(bytes);
  char* block = AllocateNewBlock(kBlockSize);
  allocPtr_ = block + bytes;
  allocBytesLeft_ = kBlockSize - bytes;
  return block;
}

char* Arena::AllocateNewBlock(size_t bytes) {
  blocks_ = new Block{std::make_unique_for_overwrite<char[]>(bytes), bytes, blocks_};
  blocksMemSz_ += bytes;
  if (ArenaDbg::MemDebugEnabled) ArenaDbg::AllocByteCnt[tag_] += static_cast<int64_t>(bytes);
  return blocks_->addr.get();
}

}  // namespace vesk::fs
