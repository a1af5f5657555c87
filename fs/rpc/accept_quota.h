#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "fs/common/base/intrusive_list.h"

namespace vesk::fs {

class Socket;

// The tags of the list of accepted sockets whose peers have yet to be heard, and of the lines of
// those that may give way to a new peer.
struct AwaitingFirstFrame {};
struct MayGiveWay {};

// Anybody may connect to our ports. This keeps those connections from taking the descriptors that
// the process's own calls need, and from keeping out a peer with a real request:
//
// - Accepted connections hold at most `places()` descriptors, and the accept thread one more while
//   it waits for a place for the connection that it has in hand. The kernel keeps the rest in the
//   listen backlog.
// - While every place is taken, an accepted connection gives way to the next one: the RPC thread
//   closes it, and the accept thread hands the new one its place. The first to go are those whose
//   peers have never been heard, the oldest first; only when none is left, the one silent longest.
//   A peer is heard when the channel takes a frame of it (Socket::Heard), and, once it has been,
//   also when it takes bytes of a frame that we are writing to it. So strangers that connect and
//   wait, or send what we drop, cannot push out a peer that has called us, however many they are.
// - A connection never gives way while a program of the process holds a request that came on it,
//   from the moment the request is handed over until the last byte of the program's reply has
//   gone to the kernel (or, for a refusal or a reply of a program that may safely be asked again,
//   until it is queued); nor while a call of ours to its peer is under
//   way, from the first byte of the request until the call ends or goes to another connection. Nor
//   does our own wake-up connection. While every place is held by such connections the accept
//   thread waits until one of them closes or is done.
// - Only the time-out of our call bounds how long a peer that does not answer keeps its place, so
//   a call that never times out does not keep it: such a call fails when its connection gives way.
//   Those are for the local file servers, over connections that we opened. A reply always has a
//   time-out, whatever its request asked.
// - An accepted connection whose peer has not been heard in time is closed, so that silent peers
//   give their places back even when nobody else asks for them.
//
// There is one, never destroyed. Thread-safe; `mutex_` is a leaf. The accept thread takes places
// and enlists new sockets. Only the RPC thread closes sockets, and so only it makes room; a place
// comes back when the descriptor that held it is closed.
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

  // A place, once one is free. While none is, this asks the RPC thread to make room and sleeps.
  [[nodiscard]] Place Take();

  // ---- Sockets that hold a place. Socket decides when to call these.

  // Any thread, before the socket is watched. `nowSeconds` is when it was accepted. The socket
  // joins the end of the line of those not yet heard.
  void Enlist(Socket* socket, uint64_t nowSeconds);
  // RPC thread. The peer has been heard, or the socket is closing; does nothing the second time.
  void Discharge(Socket* socket);
  // RPC thread. The peer of a socket in a line has been heard, which sends it to the end of the
  // line of those heard.
  void Heard(Socket* socket);
  // RPC thread. A socket leaves its line while it must not give way, and joins the end of the
  // line that it belongs to again.
  void LeaveLine(Socket* socket);
  void JoinLine(Socket* socket);

  // ---- The RPC thread, in every turn of its loop.

  // Closes the sockets that have been silent for too long. Cheap when called again within the same
  // second.
  void CloseSilent(uint64_t nowSeconds);
  // While the accept thread waits for a place, closes the socket at the head of the line of those
  // not yet heard, or else at the head of the other line, if there is one. Between turns, so that
  // what the last turn read has been taken. Cheap while the accept thread does not wait.
  void MakeRoom();

 private:
  AcceptQuota();
  void GiveBack();

  const int places_;
  uint64_t lastSweep_ = 0;                // RPC thread only.
  std::atomic<bool> roomWanted_ = false;  // Set and cleared under `mutex_`.
  mutable std::mutex mutex_;              // Guards the rest.
  std::condition_variable placeFreed_;
  int taken_ = 0;
  IntrusiveList<Socket, AwaitingFirstFrame> awaiting_;  // Oldest first.
  IntrusiveList<Socket, MayGiveWay> unheard_;           // Never heard, oldest first.
  IntrusiveList<Socket, MayGiveWay> line_;              // Heard, silent longest first.
};

}  // namespace vesk::fs
