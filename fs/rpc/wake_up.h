#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "fs/common/base/unique_fd.h"
#include "fs/rpc/event_loop.h"

namespace vesk::fs {

// Wakes the RPC thread out of epoll by sending an empty frame to the process's own listen port. At
// most one is under way at a time. There is one, never destroyed. Thread-safe.
class WakeUp final : private EventSource {
 public:
  static WakeUp& Get();

  // When no connection can be made the wake-up is left to the next tick of the call timer.
  void Poke();
  // The RPC thread has read such a frame, and will look at its queue before it sleeps again.
  void Received() { poked_ = false; }
  // Whether a socket that we accepted from `peer` (packed as in peer.h) is the other end of the
  // wake-up connection. Known before its first frame can arrive.
  bool IsOwnConnection(uint64_t peer) const { return peer != 0 && peer == ownEnd_; }

 private:
  WakeUp() = default;

  // The connection has closed, maybe with a frame unread.
  void OnEvents(uint32_t events) override;

  // The caller of these two holds `pokeMtx_`.
  bool WriteFrame();
  bool Reconnect();

  std::atomic<bool> poked_ = false;
  std::atomic<uint64_t> ownEnd_ = 0;  // Of the wake-up connection; 0 while there is none.
  std::mutex pokeMtx_;                // A leaf; guards `wakeupSock_`.
  UniqueFd wakeupSock_;
};

}  // namespace vesk::fs
