#pragma once

#include <cstdint>

namespace vesk::fs {

struct RpcWorkArea;

// Times calls out. It ticks about once a second, and an operation with a time-out of T seconds
// fails between T and T + 1 ticks after its start. RPC thread only.
class CallTimer {
 public:
  static void StartCallTimer();

  // The number of ticks so far.
  static uint64_t era();

  static void RememberWA(RpcWorkArea* wa);
  // Does nothing to a work area that is not timed.
  static void ForgetWA(RpcWorkArea* wa);

  static void Tick();
  // From now on only Tick() moves the time, and the timer no longer wakes the RPC thread.
  static void HoldForTest();
};

}  // namespace vesk::fs
