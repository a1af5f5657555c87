#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

#include "fs/common/base/clock.h"
#include "fs/common/base/intrusive_list.h"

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
    self.cond.wait(lock, [&self] { return self.Woken(); });
  }

  // The same, but for `duration` of the library's clock at most. True when woken.
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::microseconds duration) {
    Waiter self(*this);
    return Clock::WaitFor(self.cond, lock, duration, [&self] { return self.Woken(); });
  }

  // The caller holds the mutex that the waiters passed to Wait().
  void WakeAll() {
    while (Waiter* waiter = waiting_.RemoveFirst()) waiter->cond.notify_one();
  }

  // How many wait now. The caller holds the mutex.
  size_t Count() const {
    size_t count = 0;
    for ([[maybe_unused]] const Waiter* waiter : waiting_) ++count;
    return count;
  }

 private:
  // In the list from its construction until it is woken or destroyed. A wait ends unwoken when its
  // time is up, or when the thread is cancelled in it: the cancellation unwinds the thread with the
  // mutex held again, and this must not be left in the list. Many may time out together, so each
  // leaves in constant time. Once woken it is in no list, and its end touches nothing but itself.
  struct Waiter : ListEntry<> {
    explicit Waiter(FillWaiters& waiters) { waiters.waiting_.insertLast(this); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { IntrusiveList<Waiter>::Remove(this); }

    bool Woken() const { return !IntrusiveList<Waiter>::IsLinked(this); }

    std::condition_variable cond;
  };

  IntrusiveList<Waiter> waiting_;
};

// Ends, on the way out, a fill that its thread leaves unfinished: by an error, an exception (an
// allocation that fails) or a cancellation in a server call, which unwinds the thread. `abandon`
// marks the entry as no longer being filled and wakes its waiters, so that they try for themselves
// as a later caller would. It runs with `lock` held, when one is given; the guard takes it again if
// need be. The filler calls Finish() once it has ended the fill itself.
template <typename Abandon>
class FillGuard {
 public:
  explicit FillGuard(Abandon abandon, std::unique_lock<std::mutex>* lock = nullptr)
      : abandon_(std::move(abandon)), lock_(lock) {}
  FillGuard(const FillGuard&) = delete;
  FillGuard& operator=(const FillGuard&) = delete;
  ~FillGuard() {
    if (finished_) return;
    if (lock_ != nullptr && !lock_->owns_lock()) lock_->lock();
    abandon_();
  }

  void Finish() { finished_ = true; }

 private:
  Abandon abandon_;
  std::unique_lock<std::mutex>* const lock_;
  bool finished_ = false;
};

}  // namespace vesk::fs
