#include "fs/rpc/fetch_queue.h"

#include <algorithm>
#include <utility>

#include "fs/common/base/fill_waiters.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/dispatch/dispatch.h"

namespace vesk::fs {

FetchQueue& FetchQueue::Get() {
  static auto& queue = *new FetchQueue;
  return queue;
}

void FetchQueue::Push(RpcCallContext* ctx) {
  uint64_t* const next = std::exchange(ctx->nextFetchRound, nullptr);
  Waiter* waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = idle_.PopFront();
    if (waiter == nullptr) {
      // Never in or behind the round under way, nor out of the ring. Either keeps the
      // connection's order: each round is first in, first out, and no request of the connection
      // that still waits is in a later round.
      const uint64_t earliest = round_ + 1;
      uint64_t round = earliest;
      if (next != nullptr) {
        round = std::clamp(*next, earliest, round_ + kRounds - 1);
        *next = round + 1;
      }
      rounds_[round % kRounds].PushBack(ctx);
      ++waiting_;
      return;
    }
  }
  waiter->ctx = ctx;
  sem_post(&waiter->ready);
}

RpcCallContext* FetchQueue::Pop() {
  RpcCallContext* ctx = TakeOrWait();
  const auto taken = [](void* arg, int /*err*/) {
    auto* request = static_cast<RpcCallContext*>(arg);
    request->binding->channel().RequestTaken(*request);
  };
  if (ctx->charged) {
    GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, taken, ctx, 0, 0, &ctx->takenWA);
  }
  return ctx;
}

size_t FetchQueue::Waiting() {
  std::lock_guard lock(mutex_);
  return waiting_;
}

RpcCallContext* FetchQueue::TakeOrWait() {
  Waiter waiter;
  {
    std::lock_guard lock(mutex_);
    // Threads wait only while no request does.
    if (waiting_ > 0) {
      // Every request that waits is in the round under way or one of the next.
      while (rounds_[round_ % kRounds].empty()) ++round_;
      --waiting_;
      return rounds_[round_ % kRounds].PopFront();
    }
    idle_.PushFront(&waiter);
  }
  FillGuard cancelled([&] { Leave(&waiter); });
  while (sem_wait(&waiter.ready) != 0) {
  }
  cancelled.Finish();
  return waiter.ctx;
}

void FetchQueue::Leave(Waiter* waiter) {
  {
    std::lock_guard lock(mutex_);
    IntrusiveQueue<Waiter> others;
    bool waits = false;
    while (Waiter* idle = idle_.PopFront()) {
      if (idle == waiter) {
        waits = true;
      } else {
        others.PushBack(idle);
      }
    }
    idle_.Append(others);
    if (waits) return;
  }
  // Push has taken it out of the line, and posts once it has handed over the request.
  while (sem_wait(&waiter->ready) != 0) {
  }
  PutBack(waiter->ctx);
}

void FetchQueue::PutBack(RpcCallContext* ctx) {
  Waiter* waiter;
  {
    std::lock_guard lock(mutex_);
    waiter = idle_.PopFront();
    if (waiter == nullptr) {
      rounds_[round_ % kRounds].PushFront(ctx);
      ++waiting_;
      return;
    }
  }
  waiter->ctx = ctx;
  sem_post(&waiter->ready);
}

}  // namespace vesk::fs
