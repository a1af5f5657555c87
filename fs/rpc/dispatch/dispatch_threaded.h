#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "fs/common/base/intrusive_list.h"
#include "fs/rpc/dispatch/dispatch.h"

namespace vesk::fs {

// One queue of the dispatcher; only GlobalDispatch uses it. It needs neither construction at run
// time nor destruction, so threads can use it at any point in the life of the process.
class DispatchThreaded {
 public:
  using WorkList = IntrusiveQueue<GlobalDispatchWA>;

  // From any thread.

  // Returns whether the queue's thread may be asleep with nobody else about to wake it.
  [[nodiscard]] bool PostFrom(unsigned sender, WorkList& items);
  // Ends SleepUntilPoked.
  void Poke();
  int GetDispatchHistory(CallbackFunc** list, int max) const;

  // From the queue's own thread.

  void PostLocal(WorkList& items) { local_.Append(items); }
  // Starts a timer whose `dispatchAfter` is set.
  void AddTimed(GlobalDispatchWA* item, uint64_t nowMillis);
  void AddTimedList(GlobalDispatchWA* list, uint64_t nowMillis);
  bool HasTimers() const { return timedHead_ != nullptr; }
  // At least 1, even when the first timer is overdue. There must be one.
  uint64_t MillisTillFirstTimer(uint64_t nowMillis) const;

  // Returns whether more work is waiting.
  bool RunOnePass();
  // The last pass stopped at its limit before all that it had collected had run.
  bool leftOver() const { return leftOver_; }
  void MarkInDispatch() { inDispatch_.store(true, std::memory_order_relaxed); }
  // Also ends when the first timer is due.
  void SleepUntilPoked();

 private:
  static constexpr unsigned DispatchHistoryMax = 8;

  // Held for a few instructions. It yields, because its holder may have lost the processor.
  class SpinLock {
   public:
    void lock() {
      while (locked_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> locked_{false};
  };

  // The inbox for one sending queue.
  struct CpuQ {
    SpinLock spinlk;  // Guards `items` and every change of `hasItems`.
    WorkList items;
    std::atomic<bool> hasItems{false};  // Lets a pass skip an empty inbox without its lock.
  };

  void CollectInboxes();
  void CollectDueTimers();
  void Run(const GlobalDispatchWA& item);
  bool FindMoreWork();
  std::optional<timespec> SleepDeadline() const;

  // Only the queue's own thread touches these.
  WorkList ready_;  // Collected, and left over when a pass reaches its limit.
  WorkList local_;
  GlobalDispatchWA* timedHead_ = nullptr;  // Sorted by due time.
  uint64_t lastDispTime_ = 0;              // Of the last pass that found timers.
  uint64_t timedWaitErrors_ = 0;
  bool leftOver_ = false;

  std::array<std::atomic<CallbackFunc*>, DispatchHistoryMax> dispatchHistory_{};
  std::atomic<unsigned> dispatchHistoryIdx_{0};

  // Set while the thread is sure to look at its inboxes again before it sleeps. The inbox locks
  // order it against posts.
  std::atomic<bool> inDispatch_{false};
  std::array<CpuQ, GlobalDispatch::CpuQ_Max> cpuQ_{};

  std::mutex dispMtx_;  // Guards the sleep and every change of poked_.
  pthread_cond_t dispCond_ = PTHREAD_COND_INITIALIZER;
  std::atomic<bool> poked_{false};
};

}  // namespace vesk::fs
