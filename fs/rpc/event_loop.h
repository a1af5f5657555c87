#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "fs/common/base/intrusive_list.h"
#include "fs/common/base/unique_fd.h"

namespace vesk::fs {

inline constexpr uint32_t kHangUpEvents = EPOLLERR | EPOLLHUP | EPOLLRDHUP;

// What an epoll event points at. Events name the object and not the descriptor, whose number the
// host may have reused by the time a later event of the same batch is handled.
class EventSource : public ListEntry<EventSource> {
 public:
  virtual ~EventSource() = default;
  virtual void OnEvents(uint32_t events) = 0;
};

// Reading and writing are asked for from deep inside other steps, and can close connections and
// end calls. So they are put off until the stack is empty again, before the RPC thread next sleeps.
// RPC thread only.
class DeferredTask : public ListEntry<DeferredTask> {
 public:
  virtual void RunDeferred() = 0;

  // Asking again before it has run changes nothing.
  void Schedule();
  void Unschedule() { IntrusiveList<DeferredTask, DeferredTask>::Remove(this); }

 protected:
  ~DeferredTask() = default;
};

// A reader of frames, which takes new frames only at its turn in the loop's line (EventLoop). RPC
// thread only.
class FrameSource : public ListEntry<FrameSource> {
 public:
  // Its turn has come: reads, and begins at most `frames` new frames. Returns how many it began.
  // One that has input left once it has begun them all calls WaitForTurn again.
  virtual int TakeFrames(int frames) = 0;

  // Joins the end of the line; asking again before the turn has come changes nothing.
  void WaitForTurn();
  // Also at its turn, which then does not give it its place again if it throws.
  void LeaveTurns();
  bool waitingForTurn() const { return IntrusiveList<FrameSource, FrameSource>::IsLinked(this); }

 protected:
  ~FrameSource() = default;
};

// The RPC thread's epoll set and its turn of work. There is one, never destroyed. RPC thread only,
// unless a comment says otherwise.
class EventLoop {
 public:
  static constexpr int MaxEvents = 64;
  // One turn begins at most this many frames across all sockets, and none at all while work that
  // was waiting when the turn began is still waiting: every frame may add work, and a crowd that
  // keeps every socket busy would otherwise keep the thread from the replies, sends and calls that
  // others have posted.
  static constexpr int kFramesPerTurn = 64;
  // What one socket begins at its turn before the next in line has its own, so that a few that
  // have much to say cannot keep the rest waiting for many turns.
  static constexpr int kFramesPerVisit = 8;

  static EventLoop& Get();

  // Runs queued callbacks and deferred tasks, waits for events or the first timer, handles them,
  // and gives the sockets in line their turns. A step that throws ends the turn, and leaves what
  // the turn had yet to do to the next: the tasks after it, the rest of its batch of events, and
  // the line with the source whose turn it was at its end.
  void RunOnce();

  // Any thread. The loop keeps `source` until Retire.
  template <typename Source>
  Source* Adopt(std::unique_ptr<Source> source) {
    std::lock_guard lock(sourcesMtx_);
    sources_.insertLast(source.get());
    return source.release();
  }
  // Any thread. Destroys `source` after the current batch of events, which may still reach it.
  void Retire(EventSource* source);

  // Any thread. `operation` is EPOLL_CTL_ADD or _MOD; a failure is printed under the name `what`,
  // and the trace names the change `traced`, or else `what`.
  bool Watch(int operation, int fd, uint32_t events, EventSource* source, const char* what,
             const char* traced = nullptr);
  // Any thread. Closing alone would not do while a forked child shares the descriptor.
  void UnwatchAndClose(UniqueFd* fd);

 private:
  friend class DeferredTask;
  friend class FrameSource;

  EventLoop();

  // True when more is waiting.
  bool RunQueuedWork();
  void RunDeferredTasks();
  void HandleEvents(int timeoutMillis);
  // Gives the sockets in line their turns, as far as this turn's frames go.
  void TakeFrames();
  void DestroyRetired();

  UniqueFd epollFd_;
  IntrusiveList<DeferredTask, DeferredTask> deferred_;
  // A member, so that the rest of a batch whose handler threw is handled at the next turn, since
  // edge-triggered events are not raised again.
  epoll_event batch_[MaxEvents];
  int batchSize_ = 0;
  int nextEvent_ = 0;  // Of the batch, to be handled.
  // Those with input that wait for a turn to begin frames, longest first.
  IntrusiveList<FrameSource, FrameSource> waitingForTurn_;
  FrameSource* inTurn_ = nullptr;  // Whose turn it is, unless it has left the line.
  int framesLeft_ = 0;             // Of this turn.
  std::mutex sourcesMtx_;          // A leaf; guards the two lists below.
  IntrusiveList<EventSource, EventSource> sources_;
  IntrusiveList<EventSource, EventSource> retired_;
};

}  // namespace vesk::fs
