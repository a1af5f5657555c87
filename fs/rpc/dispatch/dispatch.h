#pragma once

#include <sys/time.h>

#include <cstdint>

namespace vesk::fs {

// The completion of every asynchronous operation.
using CallbackFunc = void(void* arg, int err);

// A place in the source. As a default argument, `CallSite site = {}` is the caller's.
struct CallSite {
  constexpr CallSite(const char* fileName = __builtin_FILE(), int lineNo = __builtin_LINE())
      : file(fileName), line(lineNo) {}

  const char* file;
  int line;
};

// Tells somebody with a debugger who handled a work area last.
struct WADebugInfo {
  void Record(CallSite site = {}) {
    stackValid = true;
    lockInfoValid = false;
    fileName = site.file;
    lineno = site.line;
  }

  bool stackValid = false;
  bool lockInfoValid = false;
  int lineno = 0;
  const char* fileName = nullptr;
  void** lockOwner = nullptr;
};

// The work item that every asynchronous work area embeds, so that posting never allocates. The
// poster owns it. It must stay valid, and not be posted again, until its callback has started; the
// callback may reuse or free it.
struct GlobalDispatchWA {
  WADebugInfo dbgInfo;
  WADebugInfo childDbgInfo;
  GlobalDispatchWA* next = nullptr;
  CallbackFunc* cb = nullptr;
  void* arg = nullptr;
  int err = 0;
  uint64_t dispatchId = 0;     // What GlobalDispatch::id() gives while the callback runs.
  uint64_t dispatchTime = 0;   // Timers: when it is due, in milliseconds since the epoch.
  uint64_t dispatchAfter = 0;  // Timers: the delay that was asked for, in milliseconds.
};

// Runs callbacks on numbered queues. One thread binds itself to a queue and serves it; callbacks
// run there one at a time with no lock held, so state that stays on one queue needs no lock.
//
// Any thread may post to any queue, and posting never fails. One sender's items run in the order it
// posted them. The dispatcher's locks are leaves. It is usable from load time and never torn down.
class GlobalDispatch {
 public:
  enum CpuQid : unsigned {
    CpuQ_None = 0,  // Every thread that never bound itself. Nobody serves this queue.
    CpuQ_Rpc,
    CpuQ_IOMgr1,
    CpuQ_FS,
    CpuQ_IOMgr,
    CpuQ_DBMain,
    CpuQ_DBHelper1,
    CpuQ_DBHelper2,
    CpuQ_DBHelper3,
    CpuQ_DBFlush1,
    CpuQ_DBFlush2,
    CpuQ_DBFlush3,
    CpuQ_DBFlush4,
    CpuQ_DBFlush5,
    CpuQ_DBFlush6,
    CpuQ_DBFlushMax = CpuQ_DBFlush6,
    CpuQ_Compress1,
    CpuQ_Compress2,
    CpuQ_Compress3,
    CpuQ_CompressMax = CpuQ_Compress3,
    CpuQ_Max,
  };

  // Posting. `qid` is a CpuQid. Each returns the caller's queue id.

  static int ExecuteAt(unsigned qid, CallbackFunc* cb, void* arg, int err, uint64_t dispatchId,
                       GlobalDispatchWA* wa, CallSite site = {});
  // To the caller's own queue; the item runs in a later pass.
  static int Execute(CallbackFunc* cb, void* arg, int err, uint64_t dispatchId,
                     GlobalDispatchWA* wa, CallSite site = {});
  // Stores the caller's queue id first, for the completion to find its way back.
  static int SaveCpuQidAndExecuteAt(unsigned qid, unsigned* saveCpuQid, CallbackFunc* cb, void* arg,
                                    int err, uint64_t dispatchId, GlobalDispatchWA* wa);
  // A chain of items that are already filled and linked.
  static int ExecuteBatch(unsigned qid, GlobalDispatchWA* head, GlobalDispatchWA* tail);

  // Timers belong to the caller's queue, so the caller must be bound. One runs in the first pass
  // whose clock reading is later than its due time. They cannot be cancelled.

  static void AddTimed(uint64_t afterMilliSecs, CallbackFunc* cb, void* arg, int err,
                       uint64_t dispatchId, GlobalDispatchWA* wa, CallSite site = {});
  // Starts each timer of a chain again, with its delay counted from now.
  static void AddThreadListWithCurTime(GlobalDispatchWA* list);
  // False when there is no timer. Otherwise `sleep` gets the time until the first, at least 1 ms,
  // and `now`, unless null, the current time.
  static bool TimeTillFirstEvent(timeval* sleep, timeval* now);

  // Serving a queue.

  static void SetMyCpuQid(unsigned qid);
  static CpuQid GetMyQid();
  // CpuQ_Rpc: runs one pass of at most 31 callbacks, and returns whether more work is waiting.
  // Other queues: runs until idle, then returns false or, with `forever`, sleeps and goes on.
  static bool Dispatch(bool forever);
  // CpuQ_Rpc: whether the last pass stopped at its limit before all the work that was waiting when
  // it began had run.
  static bool LeftWorkOver();
  // Spares posters the wake-up until the next Dispatch, which the caller must run before it sleeps.
  static void MarkInDispatch();

  // The RPC thread sleeps in epoll, so a post that finds CpuQ_Rpc idle calls this hook, on the
  // poster's thread with no dispatcher lock held. Without a hook the post just queues; install it
  // before that thread's first pass.
  using WakeHook = void (*)();
  static void SetRpcWakeHook(WakeHook hook);
  // Whether the process has an RPC thread to post to.
  static bool HasRpcWakeHook();

  // The dispatch id of the callback that the calling thread is running.
  static uint64_t id();
  static void setId(uint64_t dispatchId);

  // Copies up to `max` of the last eight callbacks of a queue, oldest first; returns how many.
  static int GetDispatchHistory(unsigned qid, CallbackFunc** list, int max);

  // Since the epoch. `tv`, unless null, gets the same reading.
  static uint64_t CurrentTimeMillis(timeval* tv = nullptr);
  static uint64_t CurrentTimeSeconds();
};

inline constexpr GlobalDispatch g_Dispatch;

}  // namespace vesk::fs
