#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include "fs/common/base/intrusive_list.h"

namespace vesk::fs {

class Socket;

// The tags of the list of accepted sockets that the channel has yet to take a frame of, of the
// lines of those that may give way to a new peer, of the list of those with part of a frame, of
// the list of those with a reply that waits for the peer to take more, and of the list of those
// that can no longer be written and read what is left.
struct AwaitingFirstFrame {};
struct MayGiveWay {};
struct PartialFrame {};
struct ReplyWaiting {};
struct Draining {};

// Anybody may connect to our ports. This keeps those connections from taking the descriptors that
// the process's own calls need, and from keeping out a peer with a real request:
//
// - Accepted connections hold at most `places()` descriptors, and the accept thread one more while
//   it waits for a place for the connection that it has in hand. The kernel keeps the rest in the
//   listen backlog.
// - While every place is taken, an accepted connection gives way to the next one: the RPC thread
//   closes it, and the accept thread hands the new one its place. A connection ranks as a peer's
//   once it has shown what a stranger cannot show cheaply: without security, a program of the host
//   took a request of it and answered it with a reply, or it answered a call of ours; with it, it
//   sent a frame under the session key that was no replay (Socket::Proven). Every other one gives
//   way first: one that said nothing that the channel took, one whose requests were only refused,
//   one that only asked a program that anybody may ask (RpcProgram::safeToRepeat), and one that
//   only shook hands, which anybody who recorded a handshake can do again.
//   Those give way in the order in which they joined their line: when they were accepted, or when
//   the last request that held them ended. So knocking again earns nothing, and a new connection
//   is the last of them to go. Peers give way only when no other is left, the one silent longest
//   first; a peer is heard again with each frame that the channel takes of it, and when it takes
//   bytes of a frame that we are writing to it.
// - No connection gives way with what the loop is about to do for it undone. What has arrived on
//   the chosen one is read first, as the next turn would read it, so a new connection is never
//   closed before the loop has had a chance to read it, and a request that reached the kernel
//   before the choice is answered. One whose connection then has work under way that the transport
//   does itself (a request of a program that answers at once, such as the administration program
//   or the handshake, or a refusal or reply that the kernel would take now) is passed over, and no
//   peer gives way instead; but only in one stretch of choices in its life, and only until the
//   work on the frames that it had sent when that began is done, so that a stranger that keeps
//   such work coming still gives way. A partial frame, the empty frame, what is dropped, what
//   waits behind reads that are stopped and a reply to a peer that does not read say nothing, and
//   do not keep a connection.
// - A connection never gives way while a program of the process holds a request that came on it,
//   from the moment the request is handed over until the last byte of the program's reply has
//   gone to the kernel, unless the program answers at once (RpcProgram::answersAtOnce); nor while a
//   call of ours to its peer is under way, from the first byte of the request until the call ends
//   or goes to another connection. Nor does our own wake-up connection. While every place is held
//   by such connections the accept thread waits until one of them closes or is done.
// - Only the time-out of our call bounds how long a peer that does not answer keeps its place, so
//   a call that never times out does not keep it: such a call fails when its connection gives way.
//   Those are for the local file servers, over connections that we opened. A reply always has a
//   time-out, whatever its request asked.
// - An accepted connection that the channel has not taken a frame of in time is closed, so that
//   silent peers give their places back even when nobody else asks for them. So is one that has
//   begun a frame and then sent no byte of it for as long, whatever it sent before, or it would
//   keep its place and what has been read of the frame for ever; but not while the transport
//   itself holds the frame back: while the frame's raw data waits for its owner to take it, while
//   the connection's reads are stopped, while a frame of ours waits for room on it, while it waits
//   for its turn to be read, or while the frame waits for room to begin (ReadBudget).
// - A connection that a peer opened is closed, too, once the kernel has taken no byte of a reply
//   or refusal that waits for the peer for as long, or a peer that reads nothing would keep its
//   place, and the replies and the requests that wait for them, until the reply's time-out. Only
//   bytes that the kernel takes are its progress: what the peer sends is not.
// - A socket that can no longer be written, also one that the process opened, reads what its
//   kernel still holds and closes, kDrainSeconds after it broke at the latest, whatever waits for
//   its reader: the owner of a reply's raw data, or room in its share.
//
// There is one, never destroyed. Thread-safe; no lock is taken under `mutex_` but the standard
// error stream's, when a registration (WatchAndEnlist) is traced or fails. The accept thread takes
// places and enlists new sockets. Only the RPC thread closes sockets, and so only it makes room; a
// place comes back when the descriptor that held it is closed.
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
  // What a socket that can no longer be written has left is in its kernel already. Counted in whole
  // seconds and looked at once a second, so a drain that stalls ends within two seconds.
  static constexpr uint64_t kDrainSeconds = 1;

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

  // Any thread. Hands the socket to the loop with `watch` and, if that succeeds, enlists it as
  // accepted at `nowSeconds`, at the end of the line of those that are not peers. Both at once:
  // the RPC thread must not close a socket that the loop does not watch yet, nor see the socket
  // heard before it stands in the lists. False, with nothing enlisted, when `watch` fails.
  template <typename Watch>
  bool WatchAndEnlist(Socket* socket, uint64_t nowSeconds, Watch watch) {
    std::lock_guard lock(mutex_);
    if (!watch()) return false;
    Enlist(socket, nowSeconds);
    return true;
  }
  // RPC thread. The channel has taken a frame of the socket, or it is closing; does nothing the
  // second time.
  void Discharge(Socket* socket);
  // RPC thread. A peer's socket in a line has been heard, which sends it to the end of the line of
  // peers.
  void Heard(Socket* socket);
  // RPC thread. A socket leaves its line while it must not give way, and joins the end of the
  // line that it belongs to again.
  void LeaveLine(Socket* socket);
  void JoinLine(Socket* socket);

  // RPC thread; these take no lock. Bytes of the socket's frame at hand have arrived, or the
  // transport has stopped holding the frame back, at `nowSeconds`; then the frame has ended, or the
  // socket is closing.
  void FrameArriving(Socket* socket, uint64_t nowSeconds);
  void FrameEnded(Socket* socket);
  static bool Watches(const Socket* socket);
  // RPC thread; these take no lock. The kernel has taken bytes of the reply that waits on the
  // socket, or it has begun to wait, at `nowSeconds`; then no reply waits any more.
  void ReplyMoving(Socket* socket, uint64_t nowSeconds);
  void ReplyEnded(Socket* socket);
  static bool WatchesReply(const Socket* socket);
  // RPC thread; these take no lock. The socket can no longer be written since `nowSeconds`; then
  // it is closing.
  void DrainBegan(Socket* socket, uint64_t nowSeconds);
  void DrainEnded(Socket* socket);

  // ---- The RPC thread, in every turn of its loop.

  // Closes the sockets that have been silent for too long, those whose frames have stalled (bytes
  // that wait in the kernel count, whether or not the loop has seen them), those whose replies
  // have, and those that have drained for too long. Cheap when called again within the same second.
  void CloseSilent(uint64_t nowSeconds);
  // While the accept thread waits for a place, closes the first socket that may give way, if there
  // is one. Between turns, so that what the last turn read has been taken. Cheap while the accept
  // thread does not wait; otherwise it reads what has arrived on the socket that it chooses, and
  // passes over, for a while, those whose answers the transport is still making or writing.
  void MakeRoom();

  // For tests: the most sockets that one call of MakeRoom() has looked at.
  uint64_t mostLookedAt() const { return mostLookedAt_.load(std::memory_order_relaxed); }

 private:
  using Line = IntrusiveList<Socket, MayGiveWay>;

  // How far one call of MakeRoom() has come through the lines. Reading the socket that it stopped
  // at can move only that socket, so it goes on after the last one that it passed over rather than
  // from the start, and its cost grows with the sockets in the lines, not with their square.
  struct Search {
    int line = 0;             // Of lines().
    Socket* after = nullptr;  // The last socket passed over in that line, if any.
    bool passedOver = false;
    uint64_t lookedAt = 0;
  };

  AcceptQuota();
  void GiveBack();
  void Enlist(Socket* socket, uint64_t nowSeconds);  // Under `mutex_`.
  void CloseUnheard(uint64_t nowSeconds);
  void CloseStalled(uint64_t nowSeconds);
  void CloseStalledReplies(uint64_t nowSeconds);
  void CloseUndrained(uint64_t nowSeconds);
  // Strangers first.
  std::array<Line*, 2> lines() { return {&strangers_, &peers_}; }
  // The next socket in the lines that may give way now. Under `mutex_`, on the RPC thread.
  Socket* Choose(Search& search);
  // Whether a socket whose connection has work under way is passed over in this choice: only in
  // one stretch of choices in its life, and only for the frames that it had sent when that began.
  static bool PassOver(Socket* socket);

  const int places_;
  uint64_t lastSweep_ = 0;                       // RPC thread only.
  IntrusiveList<Socket, PartialFrame> partial_;  // RPC thread only; longest without a byte first.
  // RPC thread only; longest without a byte of its reply taken first.
  IntrusiveList<Socket, ReplyWaiting> replying_;
  IntrusiveList<Socket, Draining> draining_;  // RPC thread only; the first to break first.
  uint64_t choice_ = 0;                     // RPC thread only; counts the calls that look for room.
  std::atomic<bool> roomWanted_ = false;    // Set and cleared under `mutex_`.
  std::atomic<uint64_t> mostLookedAt_ = 0;  // Written by the RPC thread only.
  mutable std::mutex mutex_;                // Guards the rest.
  std::condition_variable placeFreed_;
  int taken_ = 0;
  IntrusiveList<Socket, AwaitingFirstFrame> awaiting_;  // Oldest first.
  Line strangers_;                                      // Not peers, in the order of joining.
  Line peers_;                                          // Silent longest first.
};

}  // namespace vesk::fs
