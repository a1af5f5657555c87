#include "fs/rpc/event_loop.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "fs/common/base/clock.h"
#include "fs/common/base/errors.h"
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
  while (DeferredTask* task = due.RemoveFirst()) task->RunDeferred();
}

void EventLoop::HandleEvents(int timeoutMillis) {
  epoll_event events[MaxEvents];
  const int count = epoll_wait(epollFd_.get(), events, MaxEvents, timeoutMillis);
  if (count < 0 && (errno != EINTR || RpcTraceLevel() >= kTraceSteps)) {
    RpcPrint("*** epoll failed %d, error %d %s\n", count, errno, STRERROR(errno));
  }
  GlobalDispatch::MarkInDispatch();
  for (int i = 0; i < count; ++i) {
    static_cast<EventSource*>(events[i].data.ptr)->OnEvents(events[i].events);
  }
}

void EventLoop::TakeFrames() {
  // A socket goes to the end of the line only once it has begun all of its share, so this ends.
  while (framesLeft_ > 0) {
    FrameSource* source = waitingForTurn_.RemoveFirst();
    if (source == nullptr) return;
    framesLeft_ -= source->TakeFrames(std::min(framesLeft_, kFramesPerVisit));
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
