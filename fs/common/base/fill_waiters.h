#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace vesk::fs {

// The threads that wait while one other thread fills a cache entry from a server.
//
// It is a member of the entry and guarded by the cache's mutex. Each waiter sleeps on a condition
// variable on its own stack, so the entry may be reused or destroyed right after WakeAll(). For the
// same reason a woken thread must search the cache again instead of touching the entry.
class FillWaiters {
 public:
  FillWaiters() = default;
  FillWaiters(const FillWaiters&) = delete;
  FillWaiters& operator=(const FillWaiters&) = delete;

  // Releases `lock` until the next WakeAll().
  void Wait(std::unique_lock<std::mutex>& lock) {
    Waiter self;
    self.next = std::exchange(head_, &self);
    self.cond.wait(lock, [&self] { return self.woken; });
  }

  // The caller holds the mutex that the waiters passed to Wait().
  void WakeAll() {
    for (Waiter* waiter = std::exchange(head_, nullptr); waiter != nullptr; waiter = waiter->next) {
      waiter->woken = true;
      waiter->cond.notify_one();
    }
  }

 private:
  struct Waiter {
    std::condition_variable cond;
    Waiter* next = nullptr;
    bool woken = false;
  };

  Waiter* head_ = nullptr;
};

}  // namespace vesk::fs
