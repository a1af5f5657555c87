/*
 * Holds the work of one queue and runs it on the one thread that serves it. Other threads post to
 * an inbox per sender, under that inbox's spinlock; a pass gathers the inboxes, the due timers and
 * the local list into ready_, in that order, and runs a limited number of callbacks. The thread
 * may sleep only after a pass that found no more work, since that pass clears inDispatch_ and so
 * makes posters wake it.
 */
#include "fs/rpc/dispatch/dispatch_threaded.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <utility>

#include "fs/common/base/clock.h"

namespace vesk::fs {
namespace {

// The limit lets the RPC thread go back to its sockets between batches.
constexpr int kMaxCallbacksPerPass = 31;

// When the clock is set back by more than this, timers start again instead of waiting it out.
constexpr uint64_t kMaxClockSetBackMillis = 5000;

// A timer runs only once its millisecond is over.
constexpr std::chrono::microseconds kRestOfMillisecond(999);

constexpr uint64_t kTimedWaitErrorsPerReport = 10001;

}  // namespace

bool DispatchThreaded::PostFrom(unsigned sender, WorkList& items) {
  CpuQ& inbox = cpuQ_[sender];
  std::lock_guard lock(inbox.spinlk);
  const bool wasEmpty = inbox.items.empty();
  inbox.items.Append(items);
  inbox.hasItems.store(true, std::memory_order_relaxed);
  // Only the post that fills an empty inbox wakes the thread; later ones rely on it. The flag is
  // read under the lock that FindMoreWork takes after clearing it, so either that scan sees the
  // items or this sees the flag cleared.
  return wasEmpty && !inDispatch_.load(std::memory_order_relaxed);
}

void DispatchThreaded::Poke() {
  if (poked_) return;
  std::lock_guard lock(dispMtx_);
  // Set under the mutex, or the signal could fall between the sleeper's check of poked_ and its
  // wait, and be lost.
  if (!poked_.exchange(true)) pthread_cond_signal(&dispCond_);
}

int DispatchThreaded::GetDispatchHistory(CallbackFunc** list, int max) const {
  // The slot to be written next holds the oldest entry once the ring is full. Slots never used are
  // null and skipped; with a small `max` it is the newest that are left out.
  const unsigned oldest = dispatchHistoryIdx_.load(std::memory_order_relaxed);
  int count = 0;
  for (unsigned i = 0; i < DispatchHistoryMax && count < max; ++i) {
    const auto& slot = dispatchHistory_[(oldest + i) % DispatchHistoryMax];
    if (CallbackFunc* cb = slot.load(std::memory_order_relaxed)) list[count++] = cb;
  }
  return count;
}

void DispatchThreaded::AddTimed(GlobalDispatchWA* item, uint64_t nowMillis) {
  item->dispatchTime = nowMillis + item->dispatchAfter;
  // Keeps the list sorted by due time; timers due in the same millisecond stay in the order they
  // were added.
  GlobalDispatchWA** link = &timedHead_;
  while (*link != nullptr && (*link)->dispatchTime <= item->dispatchTime) link = &(*link)->next;
  item->next = std::exchange(*link, item);
}

void DispatchThreaded::AddTimedList(GlobalDispatchWA* list, uint64_t nowMillis) {
  while (list != nullptr) AddTimed(std::exchange(list, list->next), nowMillis);
}

uint64_t DispatchThreaded::MillisTillFirstTimer(uint64_t nowMillis) const {
  const uint64_t due = timedHead_->dispatchTime;
  // A timer due at 5000 gives 10 at 4990 but 1 at 5000, since it runs only when the clock is past
  // 5000; 0 would make the sleeper spin.
  return due > nowMillis ? due - nowMillis : 1;
}

bool DispatchThreaded::RunOnePass() {
  CollectInboxes();
  CollectDueTimers();
  ready_.Append(local_);
  // With 40 items waiting, 31 run and 9 stay at the front of ready_ for the next pass, ahead of
  // whatever that one gathers.
  for (int i = 0; i < kMaxCallbacksPerPass && !ready_.empty(); ++i) Run(*ready_.PopFront());
  // What the callbacks posted went to the inboxes and the local list, not here.
  leftOver_ = !ready_.empty();
  return FindMoreWork();
}

void DispatchThreaded::CollectInboxes() {
  for (CpuQ& inbox : cpuQ_) {
    // A post missed by this unlocked look is found by FindMoreWork, which takes each lock.
    if (!inbox.hasItems.load(std::memory_order_relaxed)) continue;
    std::lock_guard lock(inbox.spinlk);
    ready_.Append(inbox.items);
    inbox.hasItems.store(false, std::memory_order_relaxed);
    MarkInDispatch();
  }
}

void DispatchThreaded::CollectDueTimers() {
  if (!HasTimers()) return;
  const uint64_t now = Clock::NowMillis();
  // If the last reading was 100000 and the clock now says 90000, a timer with a delay of 2000
  // becomes due at 92000. Adding on the left keeps the unsigned values from wrapping.
  if (now + kMaxClockSetBackMillis < lastDispTime_) {
    AddTimedList(std::exchange(timedHead_, nullptr), now);
  }
  lastDispTime_ = now;
  while (HasTimers() && timedHead_->dispatchTime < now) {
    ready_.PushBack(std::exchange(timedHead_, timedHead_->next));
  }
}

void DispatchThreaded::Run(const GlobalDispatchWA& item) {
  GlobalDispatch::setId(item.dispatchId);
  const unsigned slot = dispatchHistoryIdx_.load(std::memory_order_relaxed);
  dispatchHistory_[slot].store(item.cb, std::memory_order_relaxed);
  dispatchHistoryIdx_.store((slot + 1) % DispatchHistoryMax, std::memory_order_relaxed);
  // The item must not be touched after this call: the callback may free it or post it again.
  item.cb(item.arg, item.err);
}

bool DispatchThreaded::FindMoreWork() {
  if (!ready_.empty() || !local_.empty()) {
    MarkInDispatch();
    return true;
  }
  // Cleared before the scan: a post to an inbox that was already scanned must see that it has to
  // wake us.
  inDispatch_.store(false, std::memory_order_relaxed);
  for (CpuQ& inbox : cpuQ_) {
    std::lock_guard lock(inbox.spinlk);
    if (!inbox.items.empty()) {
      MarkInDispatch();
      return true;
    }
  }
  return false;
}

void DispatchThreaded::SleepUntilPoked() {
  const std::optional<timespec> deadline = SleepDeadline();
  // A poke that came after the last pass has already set poked_, so the loop does not wait at all.
  std::lock_guard lock(dispMtx_);
  while (!poked_) {
    if (!deadline) {
      pthread_cond_wait(&dispCond_, dispMtx_.native_handle());
      continue;
    }
    const int err = pthread_cond_timedwait(&dispCond_, dispMtx_.native_handle(), &*deadline);
    if (err == ETIMEDOUT) break;
    if (err != 0 && timedWaitErrors_++ % kTimedWaitErrorsPerReport == 0) {
      std::fprintf(stderr, "****dispThr: timedwait error: %d, absTime %ld, %ld\n", err,
                   deadline->tv_sec, deadline->tv_nsec);
    }
  }
  poked_ = false;
}

std::optional<timespec> DispatchThreaded::SleepDeadline() const {
  using std::chrono::milliseconds, std::chrono::nanoseconds, std::chrono::seconds;
  if (!HasTimers()) return std::nullopt;
  // The kernel measures the deadline on its own clock, whatever stands in for ours.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // At 10000.4 ms, a timer due at 10005 gives 10000 + 5 + 0.999 = 10005.999 ms. Waking at 10005.4
  // would be too early, as the timer would not count as due yet.
  const nanoseconds deadline = std::chrono::floor<milliseconds>(now) +
                               milliseconds(MillisTillFirstTimer(Clock::NowMillis())) +
                               kRestOfMillisecond;
  return timespec{deadline / seconds(1), (deadline % seconds(1)).count()};
}

}  // namespace vesk::fs
