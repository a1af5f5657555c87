/*
 * Gives each thread a malloc'ed block whose prefix links it into its store's list and records its
 * thread. The key holds the prefix's address, while callers see the bytes behind it. A thread that
 * drops its own block unlinks it, clears the key, runs the callback and frees the memory. Another
 * thread can just retire the block: the callback runs, and the memory waits for the owning thread
 * or the store's destructor.
 */
#include "fs/common/base/thread_local_store.h"

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <new>

#include "fs/common/base/assert.h"

namespace vesk::fs {
namespace {

static_assert(sizeof(thrdMemPrefix) % alignof(std::max_align_t) == 0,
              "the bytes behind the prefix must keep malloc's alignment");

// Neither has a destructor, so threads may still end after the process has begun to exit.
constinit std::mutex gblThrdLock;
constinit IntrusiveList<ThreadLocalStore> globalQueue;

constexpr pthread_t kNoThread{};

void* UserBytes(thrdMemPrefix* prefix) { return prefix + 1; }

}  // namespace

ThreadLocalStore::ThreadLocalStore(thrdLclDestructor destructor) : thrdDestr_(destructor) {
  const int keyError = pthread_key_create(&thrdKey_, destroyLocalStore);
  VESK_ASSERT(keyError == 0);
  std::lock_guard lock(gblThrdLock);
  globalQueue.insertLast(this);
}

ThreadLocalStore::~ThreadLocalStore() {
  std::lock_guard lock(gblThrdLock);
  // Release takes no lock, so it can run here under the mutex, where UnlinkAndRelease would lock
  // it twice.
  globalQueue.Remove(this);
  while (thrdMemPrefix* prefix = thrdQueue_.RemoveFirst()) Release(prefix);
  // Comes last because Release still reads the key. Deleting a key runs no destructors, so values
  // left in other threads are not followed.
  pthread_key_delete(thrdKey_);
}

void* ThreadLocalStore::createLocalStore(int32_t size) {
  // In the sum below, -1 would wrap and ask for one byte less than the prefix needs.
  if (size < 0) return nullptr;
  deleteLocalStore();  // What is left of a block that another thread deleted.
  void* block = std::malloc(sizeof(thrdMemPrefix) + size);
  if (block == nullptr) return nullptr;
  auto* prefix = new (block) thrdMemPrefix;
  // Done before linking, so that a failure has nothing to undo but the allocation.
  if (pthread_setspecific(thrdKey_, prefix) != 0) {
    std::free(block);
    return nullptr;
  }
  std::lock_guard lock(gblThrdLock);
  prefix->ownerObject = this;
  prefix->ownerThrd = pthread_self();
  thrdQueue_.insertLast(prefix);
  return UserBytes(prefix);
}

void* ThreadLocalStore::getLocalStore() const {
  thrdMemPrefix* prefix = MyPrefix();
  // A block retired by another thread is still in the key, but counts as absent.
  return prefix != nullptr && prefix->ownerThrd != kNoThread ? UserBytes(prefix) : nullptr;
}

void ThreadLocalStore::deleteLocalStore() { deleteLocalStore(MyPrefix()); }

void ThreadLocalStore::deleteLocalStore(thrdMemPrefix* prefix) {
  if (prefix == nullptr) return;
  if (prefix == MyPrefix()) {
    UnlinkAndRelease(prefix);
  } else {
    // The lock keeps the block's thread from freeing it under the callback.
    std::lock_guard lock(gblThrdLock);
    Retire(prefix);
  }
}

void ThreadLocalStore::destroyLocalStore(void* prefix) {
  auto* block = static_cast<thrdMemPrefix*>(prefix);
  // Pthreads has already set the key to null for this thread, so Release does not clear it again.
  if (block != nullptr) block->ownerObject->UnlinkAndRelease(block);
}

int ThreadLocalStore::deleteAllLocalStoreForThread() {
  // Locked through pthreads to get an error number, where std::mutex would throw. The guard then
  // adopts the lock.
  if (int err = pthread_mutex_lock(gblThrdLock.native_handle())) return err;
  std::lock_guard lock(gblThrdLock, std::adopt_lock);
  for (ThreadLocalStore* store : globalQueue) {
    if (thrdMemPrefix* prefix = store->MyPrefix()) {
      store->thrdQueue_.Remove(prefix);
      store->Release(prefix);
    }
  }
  return 0;
}

thrdMemPrefix* ThreadLocalStore::MyPrefix() const {
  return static_cast<thrdMemPrefix*>(pthread_getspecific(thrdKey_));
}

void ThreadLocalStore::Retire(thrdMemPrefix* prefix) {
  // The exchange lets one caller through, so a block retired by another thread and later released
  // gets its callback once.
  const bool wasLive = prefix->ownerThrd.exchange(kNoThread) != kNoThread;
  if (wasLive && thrdDestr_ != nullptr) thrdDestr_(UserBytes(prefix));
}

void ThreadLocalStore::UnlinkAndRelease(thrdMemPrefix* prefix) {
  {
    std::lock_guard lock(gblThrdLock);
    thrdQueue_.Remove(prefix);
  }
  Release(prefix);
}

void ThreadLocalStore::Release(thrdMemPrefix* prefix) {
  // Otherwise the thread's end would hand the freed block to destroyLocalStore.
  if (prefix == MyPrefix()) pthread_setspecific(thrdKey_, nullptr);
  Retire(prefix);
  std::free(prefix);
}

}  // namespace vesk::fs
