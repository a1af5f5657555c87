/*
 * Fails operations that run out of time, using a wheel of lists indexed by era modulo its size.
 * RememberWA files a work area under the era in which it expires, and ForgetWA unlinks it. Tick
 * ends one era and hands what is due to its channel; RunCallTimer calls it and then arms the next
 * wake-up.
 */
#include "fs/rpc/call_timer.h"

#include <algorithm>
#include <array>

#include "fs/common/base/clock.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/channel.h"

namespace vesk::fs {
namespace {

using Slot = IntrusiveList<RpcWorkArea, InWheel>;

// No time-out is longer than one turn, so each slot is in the order of expiry.
std::array<Slot, RpcBinding::MaxTimeout> wheel;
uint64_t rpcStartEra = 0;
GlobalDispatchWA callTimerWA;
bool timerRunning = false;

Slot& SlotOf(uint64_t era) { return wheel[era % wheel.size()]; }

void RunCallTimer(void* arg, int err);

void KickTimer() {
  GlobalDispatch::AddTimed(kMillisPerSecond, RunCallTimer, nullptr, 0, 0, &callTimerWA);
}

void RunCallTimer(void* /*arg*/, int /*err*/) {
  if (!timerRunning) return;
  CallTimer::Tick();
  KickTimer();
}

}  // namespace

void CallTimer::StartCallTimer() {
  if (!std::exchange(timerRunning, true)) KickTimer();
}

void CallTimer::HoldForTest() { timerRunning = false; }

uint64_t CallTimer::era() { return rpcStartEra; }

void CallTimer::RememberWA(RpcWorkArea* wa) {
  // Zero counts as 1. With 3 seconds in era 10 this gives 13, which the fourth tick from then
  // ends.
  wa->timeoutEra_ =
      rpcStartEra + std::clamp<uint32_t>(wa->timeoutSeconds_, 1, RpcBinding::MaxTimeout);
  SlotOf(wa->timeoutEra_).insertLast(wa);
}

void CallTimer::ForgetWA(RpcWorkArea* wa) { Slot::Remove(wa); }

void CallTimer::Tick() {
  const uint64_t ended = rpcStartEra++;
  const Slot& slot = SlotOf(ended);
  // A time-out of a full turn shares the slot of the current era, so the era is compared too.
  // TimeoutCall unlinks the work area, which moves the loop on.
  while (!slot.listIsEmpty() && slot.GetFirst()->timeoutEra_ <= ended) {
    RpcWorkArea* wa = slot.GetFirst();
    wa->callBinding->channel().TimeoutCall(wa);
  }
}

}  // namespace vesk::fs
