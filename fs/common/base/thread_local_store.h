#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "fs/common/base/intrusive_list.h"

namespace vesk::fs {

class ThreadLocalStore;

// What lies in front of the bytes that a block's user sees.
struct thrdMemPrefix : ListEntry<> {
  ThreadLocalStore* ownerObject = nullptr;
  std::atomic<pthread_t> ownerThrd{};  // Cleared once the owner's callback has been run.
};

// Gives each thread that asks one block of memory of its own. Unlike a bare thread-specific key it
// knows all its blocks, so it can be torn down while the threads live.
//
// Thread-safe. One process-wide mutex guards the lists of all stores; getLocalStore takes none.
// The owner's callback may run under that mutex and so must not call into any store.
class ThreadLocalStore : public ListEntry<> {
 public:
  using thrdLclDestructor = void (*)(void* block);

  // `destructor`, which may be null, runs once on each block just before it is freed.
  explicit ThreadLocalStore(thrdLclDestructor destructor);
  // Deletes the blocks of all threads. No other thread may be using the store, or be ending.
  ~ThreadLocalStore();

  // `size` uninitialised bytes for the calling thread, which must have no block here yet. They are
  // aligned as by malloc and last until the thread ends. Null for a negative size or no memory.
  [[nodiscard]] void* createLocalStore(int32_t size);

  // The calling thread's block, or null.
  void* getLocalStore() const;

  // Deletes the calling thread's block, if it has one.
  void deleteLocalStore();

  // Deletes a block of any thread; nothing for null. Another thread's key cannot be cleared from
  // here, so its block only looks deleted and the memory goes when that thread is done with it.
  void deleteLocalStore(thrdMemPrefix* prefix);

  // Runs when a thread ends that still has a block.
  static void destroyLocalStore(void* prefix);

  // Deletes the calling thread's block in every store. Returns 0 or the positive error of locking.
  static int deleteAllLocalStoreForThread();

 private:
  thrdMemPrefix* MyPrefix() const;
  void Retire(thrdMemPrefix* prefix);
  void UnlinkAndRelease(thrdMemPrefix* prefix);
  void Release(thrdMemPrefix* prefix);

  pthread_key_t thrdKey_;
  const thrdLclDestructor thrdDestr_;
  IntrusiveList<thrdMemPrefix> thrdQueue_;  // Oldest first.
};

}  // namespace vesk::fs
