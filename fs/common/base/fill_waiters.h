#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "fs/common/base/clock.h"

namespace vesk::fs {

// The threads that wait while one other thread fills a cache entry from a server.
//
// It is a member of the entry and guarded by the cache's mutex. Each waiter sleeps on a condition
// variable on its own stack, so the entry may be reused or destroyed right after WakeAll(). For the
// same reason a woken thread must search the cache again instead of touching the entry. The entry
// must not be destroyed while a thread waits and has not been woken.
class FillWaiters {
 public:
  FillWaiters() = default;
  FillWaiters(const FillWaiters&) = delete;
  FillWaiters& operator=(const FillWaiters&) = delete;

  // Releases `lock` until the next WakeAll().
  void Wait(std::unique_lock<std::mutex>& lock) {
    Waiter self(*this);
    self.cond.wait(lock, [&self] { return self.woken; });
  }

  // The same, but for `duration` of the library's clock at most. True when woken.
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::microseconds duration) {
    Waiter self(*this);
    return Clock::WaitFor(self.cond, lock, duration, [&self] { return self.woken; });
  }

  // The caller holds the mutex that the waiters passed to Wait().
  void WakeAll() {
    for (Waiter* waiter = std::exchange(head_, nullptr); waiter != nullptr; waiter = waiter->next) {
      waiter->woken = true;
      waiter->cond.notify_one();
    }
  }

  // How many wait now. The caller holds the mutex.
  size_t Count() const {
    size_t count = 0;
    for (const Waiter* waiter = head_; waiter != nullptr; waiter = waiter->next) ++count;
    return count;
  }

 private:
  // In the list from its construction until it is woken or destroyed. A wait ends unwoken when its
  // time is up, or when the thread is cancelled in it: the cancellation unwinds the thread with the
  // mutex held again, and this must not be left in the list.
  struct Waiter {
    explicit Waiter(FillWaiters& waiters)
        : waiters(waiters), next(std::exchange(waiters.head_, this)) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() {
      if (!woken) waiters.Unlink(this);
    }

    FillWaiters& waiters;
    Waiter* next;
    std::condition_variable cond;
    bool woken = false;
  };

  void Unlink(const Waiter* gone) {
    for (Waiter** link = &head_; *link != nullptr; link = &(*link)->next) {
      if (*link == gone) {
        *link = gone->next;
        return;
      }
    }
  }

  Waiter* head_ = nullptr;
};

}  // namespace vesk::fs
