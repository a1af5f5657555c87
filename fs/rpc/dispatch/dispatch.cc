/*
 * Posts callbacks to a fixed set of queues and runs them on the threads bound to those queues. A
 * thread-local id picks both the queue that a thread serves and the inbox that it uses when it
 * posts elsewhere. A post fills the caller's work area, goes through EventAdd to the local list or
 * an inbox, and wakes the serving thread only if PostFrom asks for it. Timers skip that path and
 * go straight onto the caller's own queue.
 */
#include "fs/rpc/dispatch/dispatch.h"

#include <atomic>
#include <type_traits>

#include "fs/common/base/assert.h"
#include "fs/common/base/clock.h"
#include "fs/common/base/thread.h"
#include "fs/rpc/dispatch/dispatch_threaded.h"

namespace vesk::fs {
namespace {

static_assert(std::is_trivially_destructible_v<DispatchThreaded>, "threads outlive main");

constinit DispatchThreaded g_DispThr[GlobalDispatch::CpuQ_Max];
constinit std::atomic<GlobalDispatch::WakeHook> rpcWakeHook{nullptr};

constinit thread_local GlobalDispatch::CpuQid CpuQKey = GlobalDispatch::CpuQ_None;
constinit thread_local uint64_t DispatchIdKey = 0;

DispatchThreaded& Queue(unsigned qid) {
  VESK_ASSERT(qid < GlobalDispatch::CpuQ_Max);
  return g_DispThr[qid];
}

DispatchThreaded& MyQueue() { return g_DispThr[CpuQKey]; }

DispatchThreaded& MyTimerQueue() {
  // Unbound threads would share queue 0's timers without a lock, and nobody would run them.
  VESK_ASSERT(CpuQKey != GlobalDispatch::CpuQ_None);
  return MyQueue();
}

void Fill(GlobalDispatchWA* wa, CallbackFunc* cb, void* arg, int err, uint64_t dispatchId) {
  wa->cb = cb;
  wa->arg = arg;
  wa->err = err;
  wa->dispatchId = dispatchId;
}

// The site comes from the public method's default argument; a plain Record() here would name this
// line for each poster.
void RecordPoster(GlobalDispatchWA* wa, CallSite site) {
  wa->dbgInfo.Record(site);
  wa->childDbgInfo.stackValid = false;
}

// Called only when PostFrom has asked for it. The RPC thread sleeps in epoll and not on its
// queue's condition, so a poke would not reach it.
void Wake(unsigned qid) {
  if (qid != GlobalDispatch::CpuQ_Rpc) {
    Queue(qid).Poke();
  } else if (GlobalDispatch::WakeHook hook = rpcWakeHook.load()) {
    // The hook may write to a socket, a cancellation point. A poster cancelled there would leave
    // its item unseen until something else woke the thread, since the inbox no longer counts as
    // empty for the next poster.
    const CancellationDeferred waking;
    hook();
  }
}

// Returns the sender's id and reads nothing of the items after the post, since they may have run
// and been freed by then. A thread of CpuQ_FS (3) that posts to CpuQ_Rpc (1) uses inbox 3 of queue
// 1 and gets 3 back.
int EventAdd(unsigned qid, GlobalDispatchWA* head, GlobalDispatchWA* tail) {
  DispatchThreaded::WorkList items(head, tail);
  const unsigned sender = CpuQKey;
  // Queue 0 is no one thread's own: all unbound threads have that id.
  if (sender == qid && qid != GlobalDispatch::CpuQ_None) {
    // Needs no wake-up: the poster serves this queue itself, and a pass checks the local list
    // before it reports that it is idle.
    Queue(qid).PostLocal(items);
  } else if (Queue(qid).PostFrom(sender, items)) {
    Wake(qid);
  }
  return static_cast<int>(sender);
}

}  // namespace

int GlobalDispatch::ExecuteAt(unsigned qid, CallbackFunc* cb, void* arg, int err,
                              uint64_t dispatchId, GlobalDispatchWA* wa, CallSite site) {
  Fill(wa, cb, arg, err, dispatchId);
  RecordPoster(wa, site);
  return EventAdd(qid, wa, wa);
}

int GlobalDispatch::Execute(CallbackFunc* cb, void* arg, int err, uint64_t dispatchId,
                            GlobalDispatchWA* wa, CallSite site) {
  return ExecuteAt(CpuQKey, cb, arg, err, dispatchId, wa, site);
}

// The id is stored before the post, because the callback may read it on another thread before this
// returns.
int GlobalDispatch::SaveCpuQidAndExecuteAt(unsigned qid, unsigned* saveCpuQid, CallbackFunc* cb,
                                           void* arg, int err, uint64_t dispatchId,
                                           GlobalDispatchWA* wa) {
  *saveCpuQid = CpuQKey;
  Fill(wa, cb, arg, err, dispatchId);
  return EventAdd(qid, wa, wa);
}

int GlobalDispatch::ExecuteBatch(unsigned qid, GlobalDispatchWA* head, GlobalDispatchWA* tail) {
  return EventAdd(qid, head, tail);
}

void GlobalDispatch::AddTimed(uint64_t afterMilliSecs, CallbackFunc* cb, void* arg, int err,
                              uint64_t dispatchId, GlobalDispatchWA* wa, CallSite site) {
  Fill(wa, cb, arg, err, dispatchId);
  RecordPoster(wa, site);
  // Stays in the item so that the timer can start again with its full delay, from a list or after
  // the clock was set back.
  wa->dispatchAfter = afterMilliSecs;
  MyTimerQueue().AddTimed(wa, Clock::NowMillis());
}

void GlobalDispatch::AddThreadListWithCurTime(GlobalDispatchWA* list) {
  MyTimerQueue().AddTimedList(list, Clock::NowMillis());
}

// With no timer, `now` is not written either.
bool GlobalDispatch::TimeTillFirstEvent(timeval* sleep, timeval* now) {
  const DispatchThreaded& queue = MyQueue();
  if (!queue.HasTimers()) return false;
  *sleep = Clock::ToTimeval(queue.MillisTillFirstTimer(CurrentTimeMillis(now)) * kMicrosPerMilli);
  return true;
}

// Two threads bound to one queue would share its timers, which have no lock.
void GlobalDispatch::SetMyCpuQid(unsigned qid) {
  VESK_ASSERT(qid < CpuQ_Max);
  CpuQKey = static_cast<CpuQid>(qid);
}

GlobalDispatch::CpuQid GlobalDispatch::GetMyQid() { return CpuQKey; }

// The RPC queue ignores `forever`: its thread has to go back to epoll after each pass.
bool GlobalDispatch::Dispatch(bool forever) {
  DispatchThreaded& queue = MyQueue();
  if (CpuQKey == CpuQ_Rpc) return queue.RunOnePass();
  while (true) {
    if (queue.RunOnePass()) continue;
    if (!forever) return false;
    queue.SleepUntilPoked();
  }
}

bool GlobalDispatch::LeftWorkOver() { return MyQueue().leftOver(); }

void GlobalDispatch::MarkInDispatch() { MyQueue().MarkInDispatch(); }

void GlobalDispatch::SetRpcWakeHook(WakeHook hook) { rpcWakeHook = hook; }

bool GlobalDispatch::HasRpcWakeHook() { return rpcWakeHook.load() != nullptr; }

uint64_t GlobalDispatch::id() { return DispatchIdKey; }

void GlobalDispatch::setId(uint64_t dispatchId) { DispatchIdKey = dispatchId; }

int GlobalDispatch::GetDispatchHistory(unsigned qid, CallbackFunc** list, int max) {
  return Queue(qid).GetDispatchHistory(list, max);
}

uint64_t GlobalDispatch::CurrentTimeMillis(timeval* tv) {
  const uint64_t micros = Clock::NowMicros();
  if (tv != nullptr) *tv = Clock::ToTimeval(micros);
  return micros / kMicrosPerMilli;
}

uint64_t GlobalDispatch::CurrentTimeSeconds() { return Clock::NowSeconds(); }

}  // namespace vesk::fs
