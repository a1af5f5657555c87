#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "fs/common/base/intrusive_list.h"

namespace vesk::fs {

class Socket;

// The tag of the list of accepted sockets that have yet to complete a frame.
struct AwaitingFirstFrame {};

// Anybody may connect to our ports. This keeps those connections from taking the descriptors that
// the process's own calls need: while every place is taken the accept thread sleeps, and the kernel
// holds further connections in the listen backlog until one of ours closes. It also closes an
// accepted connection that has not completed a frame in time, so that silent peers cannot hold the
// places for ever. There is one, never destroyed. Thread-safe; `mutex_` is a leaf.
class AcceptQuota {
 public:
  // Accepted connections may hold one descriptor in this many of the soft limit. The rest is for
  // files, outgoing connections and the host, which need far more than peers calling us.
  static constexpr uint64_t kDescriptorsPerPlace = 4;
  // The wake-up connection and the few servers that call a client back always fit, however low
  // the limit.
  static constexpr int kMinPlaces = 16;
  // A peer writes its first frame as soon as its connect completes, so no real one comes near this;
  // a crowd of silent strangers gives its places back after it.
  static constexpr uint64_t kFirstFrameSeconds = 30;

  static AcceptQuota& Get();

  // The right of one accepted socket to its descriptor, given back on destruction.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    Place& operator=(Place&& other) noexcept {
      Release();
      held_ = std::exchange(other.held_, false);
      return *this;
    }
    ~Place() { Release(); }

    explicit operator bool() const { return held_; }
    void Release() {
      if (std::exchange(held_, false)) Get().GiveBack();
    }

   private:
    friend class AcceptQuota;
    explicit Place(bool held) : held_(held) {}

    bool held_ = false;
  };

  // Fixed at the first use, from the soft RLIMIT_NOFILE of that moment.
  int places() const { return places_; }
  int taken() const;

  // ---- The accept thread.

  // Returns once a place is free, sleeping until then.
  void WaitForPlace();
  // An empty place when none is free.
  [[nodiscard]] Place Take();

  // ---- Sockets that hold a place.

  // Any thread, before the socket is watched. `nowSeconds` is when it was accepted.
  void Enlist(Socket* socket, uint64_t nowSeconds);
  // RPC thread. The socket has completed a frame, or is closing; does nothing the second time.
  void Discharge(Socket* socket);
  // RPC thread. Closes the sockets that have been silent for too long. Cheap when called again
  // within the same second, as the loop does in every turn.
  void CloseSilent(uint64_t nowSeconds);

 private:
  AcceptQuota();
  void GiveBack();

  const int places_;
  uint64_t lastSweep_ = 0;    // RPC thread only.
  mutable std::mutex mutex_;  // Guards the rest.
  std::condition_variable placeFreed_;
  int taken_ = 0;
  IntrusiveList<Socket, AwaitingFirstFrame> awaiting_;  // Oldest first.
};

}  // namespace vesk::fs
