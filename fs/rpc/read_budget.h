#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fs/common/base/intrusive_list.h"

namespace vesk::fs {

class FrameReader;
class Socket;
template <typename T>
class Forever;
struct RpcCallContext;

// The tags of the lines of readers that wait for room: to begin a frame, or to read more of one.
struct WaitsToBegin {};
struct WaitsToGrow {};

// What the frames that others send us may hold of the process's memory, so that no crowd, however
// it sends and however it reads, makes the host hold more than a bounded amount: a frame while it
// arrives, and a request until a program of the host has taken it from the queue in which it waits
// for the host, and again from the host's answer until that is written, or else until it has ended
// (its reply written, its refusal written, or let go); also what a reader keeps of the bytes that
// it read ahead of its frame.
//
// Each connection has bounds of its own (Connection), and the connections of peers and of strangers
// share one bound each, so that strangers can take only a small part of what peers may. A peer is
// a socket that has shown what a stranger cannot show cheaply (Socket::Proven), or whose frame
// opened under a key of its session or of a valid ticket. The frames on connections that we opened
// ourselves answer our own calls, and count against neither.
//
// - A connection that holds no request may always begin a frame, and read up to kSmallFrame of it,
//   whatever the others hold; so a newcomer and a peer between calls are always heard. Only the
//   frames of strangers stop at a ceiling, so that all of them together hold a bounded amount
//   however many places there are. A peer's connection that holds little (kLittle) may do the
//   same while the frames so begun hold less than an eighth of the share's bound: so a peer of
//   small calls keeps being read beside a crowd whose requests fill the share.
// - A connection that holds a request begins no further frame while its share is full.
// - A frame takes memory as its bytes arrive, at most twice what has arrived. It grows within its
//   share, except for one frame of each share at a time, which may pass it while what the share's
//   requests hold leaves room: so frames that would all wait for each other to end are taken one
//   after another, and what requests hold passes the bound by one frame at most, and a small
//   request of each connection that held nothing.
// - Readers that wait stand in a line for each share, and are woken one at a time as room is made,
//   each passing the turn on to the next once it has used what it could.
// - What the replies that wait to be written weigh, and when the host is handed a request, is
//   ReplyWindow's to say.
//
// There is one, never destroyed. RPC thread only, but for held() and mostHeld().
class ReadBudget {
 public:
  struct Limits {
    uint32_t requests;
    size_t bytes;
  };
  enum Share : uint8_t { kPeers, kStrangers, kOwnCalls };

  // A connection is no longer read past its own bound, and again once it holds half of it.
  static constexpr Limits kPeerConnection = {1024, 64 << 20};
  static constexpr Limits kStrangerConnection = {16, 256 << 10};
  // The most that the connections of each share hold while they begin further frames. So it
  // bounds what the host's queue holds of them too, but for a request of each connection that held
  // nothing.
  static constexpr Limits kPeersShare = {1024, 128 << 20};
  static constexpr Limits kStrangersShare = {128, 4 << 20};
  // All that strangers' frames may hold, also those of connections that hold nothing else. Far
  // more than their share and the largest frame together, so that a few large frames leave room
  // for newcomers.
  static constexpr size_t kStrangersCeiling = 32 << 20;
  // The part of a frame that a connection that holds nothing may always read. A request that
  // announces more is refused before any of it is read, unless a peer sends it to a program of the
  // host (AnnouncesTooMuch).
  static constexpr size_t kSmallFrame = 4 << 10;
  // What a connection holds that holds little, and how many of the rooms of such connections, each
  // beyond a share's bound, that bound would hold.
  static constexpr size_t kLittle = 1 << 20;
  static constexpr size_t kLittleRooms = 8;

  // What a frame or request holds, with the context that it came in.
  struct Holding {
    Share share = kOwnCalls;
    bool request = false;  // Counts against the requests of its share.
    bool little = false;   // Begun while its share was full, by a connection that held little.
    size_t bytes = 0;
  };

  static ReadBudget& Get();

  // The share that the frames of `socket` draw on.
  static Share ShareOf(const Socket& socket);
  // What `ctx` costs: the context and what it has allocated.
  static size_t CostOf(const RpcCallContext& ctx);

  // ---- Frames.

  // Whether a connection may begin another frame; `holdsRequests` when it holds any, and
  // `holdsLittle` when they weigh at most kLittle. If not, the reader waits; if so, `*little` says
  // whether the frame is one that the share's room for little ones takes.
  [[nodiscard]] bool MayBegin(FrameReader& reader, Share share, bool holdsRequests,
                              bool holdsLittle, bool* little);
  // A frame has begun in `ctx`.
  void Open(RpcCallContext* ctx, Share share, bool little = false);
  // Whether the frame of `reader`, in `ctx`, may take `more` bytes; if so they are charged, and if
  // not the reader waits. `small` when it would then be no more than kSmallFrame on a connection
  // that holds no request, or in a frame that the room for little ones took.
  [[nodiscard]] bool TryGrow(FrameReader& reader, RpcCallContext* ctx, size_t more, bool small);
  // Charges or gives back what `ctx` has allocated or freed since.
  void Update(RpcCallContext* ctx);
  // Moves what `ctx` holds to another share.
  void Move(RpcCallContext* ctx, Share share);
  // The frame of `reader` has been handed on, or will never be.
  void FrameEnded(FrameReader& reader);

  // ---- Requests.

  // The request in `ctx` is complete, and waits for its program or for its reply to be written.
  void Hold(RpcCallContext* ctx);
  // Gives back all that `ctx` holds.
  void Release(RpcCallContext* ctx);

  // ---- What a reader holds of what it has read ahead.

  // Whether `share` has room for `bytes` more below its ceiling.
  bool MayHold(Share share, size_t bytes) const;
  void HoldBytes(Share share, size_t bytes);
  void ReleaseBytes(Share share, size_t bytes);

  // ---- Readers that wait.

  // A reader that waits may go on now, since its connection holds nothing.
  void Wake(FrameReader& reader);
  // The reader has run. If it had the turn and does not wait in the same line again, the next in
  // that line gets it.
  void TurnEnded(FrameReader& reader);
  // The reader is going away. What its frame holds must have been given back first: the next
  // frame to pass the share may be read in this very turn.
  void Forget(FrameReader& reader);

  // For tests and diagnosis, any thread: what each share holds now, and the most bytes that it has
  // held at any moment. Our own calls count against nothing, and hold nothing.
  Limits held(Share share) const;
  size_t mostHeld(Share share) const;
  // For tests, on the RPC thread: a share whose bound is low shows with a few frames what it does
  // once it is full.
  void LowerBoundForTest(Share share, size_t bytes) { accounts_[share].bound.bytes = bytes; }

 private:
  template <typename Tag>
  struct Line {
    IntrusiveList<FrameReader, Tag> readers;
    FrameReader* woken = nullptr;  // Has the turn.
  };

  struct Account {
    Limits bound;
    size_t ceiling;
    Limits held = {0, 0};
    size_t requestBytes = 0;           // Of `held`, what complete requests hold.
    size_t littleBytes = 0;            // Of `held`, what little frames and their requests hold.
    FrameReader* overdraft = nullptr;  // The one frame that may pass the bound.
    Line<WaitsToBegin> toBegin;
    Line<WaitsToGrow> toGrow;
    std::atomic<uint32_t> shownRequests = 0;
    std::atomic<size_t> shownBytes = 0;
    std::atomic<size_t> shownMost = 0;  // Written on the RPC thread only.
  };

  friend class Forever<ReadBudget>;

  ReadBudget();
  bool Full(const Account& account) const;
  bool MayGrow(const Account& account) const;
  // What the frames that connections which hold little begin while the share is full may hold.
  static size_t LittleRoom(const Account& account);
  void Charge(Share share, size_t bytes);
  void Refund(Share share, size_t bytes, bool request);
  void Publish(Account& account);
  // Gives the turn to the first in a line, if nobody has it and there is room for what it waits
  // for.
  void WakeNext(Account& account);

  std::array<Account, 2> accounts_;
};

}  // namespace vesk::fs
