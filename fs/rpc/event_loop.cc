#include "fs/rpc/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "fs/common/base/clock.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/fill_waiters.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/dispatch/dispatch.h"

namespace vesk::fs {
namespace {

int MillisTillFirstTimer() {
  constexpr int kForEver = -1;
  // A timer that is woken for too early costs a second wait.
  constexpr int kSlackMillis = 10;
  timeval sleep;
  if (!GlobalDispatch::TimeTillFirstEvent(&sleep, nullptr)) return kForEver;
  return static_cast<int>(sleep.tv_sec * kMillisPerSecond + sleep.tv_usec / kMicrosPerMilli) +
         kSlackMillis;
}

}  // namespace

void DeferredTask::Schedule() {
  auto& deferred = EventLoop::Get().deferred_;
  if (!deferred.IsLinked(this)) deferred.insertLast(this);
}

void FrameSource::WaitForTurn() {
  if (!waitingForTurn()) EventLoop::Get().waitingForTurn_.insertLast(this);
}

void FrameSource::LeaveTurns() {
  IntrusiveList<FrameSource, FrameSource>::Remove(this);
  EventLoop& loop = EventLoop::Get();
  if (loop.inTurn_ == this) loop.inTurn_ = nullptr;
}

EventLoop& EventLoop::Get() {
  static auto& loop = *new EventLoop;
  return loop;
}

EventLoop::EventLoop() : epollFd_(epoll_create1(EPOLL_CLOEXEC)) {
  if (!epollFd_) std::perror("epoll create");
}

void EventLoop::RunOnce() {
  // Nothing would wake the thread for input that has already raised its events.
  const bool more = RunQueuedWork() || !waitingForTurn_.listIsEmpty();
  HandleEvents(more ? 0 : MillisTillFirstTimer());
  TakeFrames();
  DestroyRetired();
}

bool EventLoop::RunQueuedWork() {
  const bool more = GlobalDispatch::Dispatch(false);
  framesLeft_ = GlobalDispatch::LeftWorkOver() ? 0 : kFramesPerTurn;
  if (deferred_.listIsEmpty()) return more;
  GlobalDispatch::MarkInDispatch();
  RunDeferredTasks();
  // For the completions of those tasks, and for whatever was posted without a wake-up meanwhile.
  return GlobalDispatch::Dispatch(false) || !deferred_.listIsEmpty();
}

void EventLoop::RunDeferredTasks() {
  // A task that schedules itself again waits for the next turn, so it cannot starve the sockets.
  IntrusiveList<DeferredTask, DeferredTask> due;
  while (DeferredTask* task = deferred_.RemoveFirst()) due.insertLast(task);
  // Those after one that throws run first at the next turn.
  FillGuard unrun([&] {
    while (DeferredTask* task = due.GetLast()) {
      due.Remove(task);
      deferred_.insertFirst(task);
    }
  });
  while (DeferredTask* task = due.RemoveFirst()) task->RunDeferred();
  unrun.Finish();
}

void EventLoop::HandleEvents(int timeoutMillis) {
  // The rest of a batch whose handler threw comes before a new one. Its sources are still alive,
  // since those retired meanwhile are destroyed only once a turn has handled all its events.
  if (nextEvent_ == batchSize_) {
    const int count = epoll_wait(epollFd_.get(), batch_, MaxEvents, timeoutMillis);
    if (count < 0 && (errno != EINTR || RpcTraceLevel() >= kTraceSteps)) {
      RpcPrint("*** epoll failed %d, error %d %s\n", count, errno, STRERROR(errno));
    }
    batchSize_ = std::max(count, 0);
    nextEvent_ = 0;
  }
  GlobalDispatch::MarkInDispatch();
  while (nextEvent_ < batchSize_) {
    const epoll_event& event = batch_[nextEvent_++];
    static_cast<EventSource*>(event.data.ptr)->OnEvents(event.events);
  }
}

void EventLoop::TakeFrames() {
  // A socket goes to the end of the line only once it has begun all of its share, so this ends.
  while (framesLeft_ > 0) {
    FrameSource* source = waitingForTurn_.RemoveFirst();
    if (source == nullptr) return;
    // One whose turn throws goes to the end of the line, so that one that always throws cannot
    // keep the rest from their turns.
    inTurn_ = source;
    FillGuard unfinished([&] {
      if (inTurn_ == source) source->WaitForTurn();
      inTurn_ = nullptr;
    });
    framesLeft_ -= source->TakeFrames(std::min(framesLeft_, kFramesPerVisit));
    unfinished.Finish();
    inTurn_ = nullptr;
  }
}

void EventLoop::Retire(EventSource* source) {
  std::lock_guard lock(sourcesMtx_);
  retired_.MoveToLast(source);
}

void EventLoop::DestroyRetired() {
  for (;;) {
    std::unique_lock lock(sourcesMtx_);
    const EventSource* source = retired_.RemoveFirst();
    lock.unlock();
    if (source == nullptr) return;
    delete source;
  }
}

bool EventLoop::Watch(int operation, int fd, uint32_t events, EventSource* source, const char* what,
                      const char* traced) {
  RPC_TRACE(kTraceSockets, "%s %d\n", traced != nullptr ? traced : what, fd);
  epoll_event event = {events, {.ptr = source}};
  if (epoll_ctl(epollFd_.get(), operation, fd, &event) == 0) return true;
  std::perror(what);
  return false;
}

void EventLoop::UnwatchAndClose(UniqueFd* fd) {
  if (*fd) epoll_ctl(epollFd_.get(), EPOLL_CTL_DEL, fd->get(), nullptr);
  fd->reset();
}

}  // namespace vesk::fs
