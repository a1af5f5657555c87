#pragma once

#include <semaphore.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "fs/common/base/intrusive_list.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/reply_window.h"

namespace vesk::fs {

// The requests of the host's programs that wait for a fetching thread (RpcThr::FetchNewCall), and
// the threads that wait for a request, the latest first. A request goes straight to a waiting
// thread, which wakes as a blocking call does: one system call on each side, and no lock to wake
// up into.
//
// Requests wait in rounds, and are fetched round by round, oldest first in each. A connection has
// one request in each round, the next in the round after, so that the many calls in hand of one
// connection hold back that connection's own and nobody else's; each of the process's own requests
// waits as if it came on a connection of its own. No request joins the round under way, so that
// it always ends: new connections, or the process's own calls, would otherwise keep it going for
// as long as they came, and hold back every connection's next request.
//
// There is one, never destroyed. Thread-safe.
class FetchQueue {
 public:
  static FetchQueue& Get();

  // From the dispatcher of an exported program, on the RPC thread.
  void Push(RpcCallContext* ctx);
  // Waits for the next request. Tells the RPC thread that a request of a peer no longer waits for
  // the host, before the caller can post anything that ends it. One of this process's own, which
  // counts against nothing, may end before the RPC thread would run.
  RpcCallContext* Pop();

  // Takes out the requests that `picks` chooses, which no thread has taken yet.
  template <typename Picks>
  IntrusiveQueue<RpcCallContext> Withdraw(Picks picks);

  size_t Waiting();

 private:
  // A thread in Pop, on whose stack this lives.
  struct Waiter {
    Waiter() { sem_init(&ready, 0, 0); }
    ~Waiter() { sem_destroy(&ready); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    sem_t ready;
    RpcCallContext* ctx = nullptr;  // Set by Push before it posts `ready`.
    Waiter* next = nullptr;
  };

  FetchQueue() = default;
  RpcCallContext* TakeOrWait();
  // A thread cancelled in its wait leaves the line, and passes on a request that was already on
  // its way to it, since its waiter goes with its stack.
  void Leave(Waiter* waiter);
  // A request that went to a thread that has left, before all that wait.
  void PutBack(RpcCallContext* ctx);

  // More than the calls that a connection has in hand at once, so that its requests that wait are
  // all in rounds of their own.
  static constexpr uint64_t kRounds = 256;
  static_assert(kRounds > ReplyWindow::kMostInHand);

  std::mutex mutex_;  // A leaf. Guards the rest.
  std::array<IntrusiveQueue<RpcCallContext>, kRounds> rounds_;
  uint64_t round_ = 0;  // Under way: no request waits in an earlier one.
  size_t waiting_ = 0;
  IntrusiveQueue<Waiter> idle_;
};

template <typename Picks>
IntrusiveQueue<RpcCallContext> FetchQueue::Withdraw(Picks picks) {
  IntrusiveQueue<RpcCallContext> withdrawn;
  std::lock_guard lock(mutex_);
  for (IntrusiveQueue<RpcCallContext>& round : rounds_) {
    IntrusiveQueue<RpcCallContext> kept;
    while (RpcCallContext* ctx = round.PopFront()) {
      if (!picks(*ctx)) {
        kept.PushBack(ctx);
        continue;
      }
      withdrawn.PushBack(ctx);
      --waiting_;
    }
    round.Append(kept);
  }
  return withdrawn;
}

}  // namespace vesk::fs
