#pragma once

#include <cstdint>

#include "fs/common/base/intrusive_list.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/work_area.h"

namespace vesk::fs {

class Channel;
class RpcConnectionInfo;
class RpcHeader;
class Socket;

using XmitQueue = IntrusiveList<RpcWorkArea, InXmitQueue>;

// One address of a binding and, at times, the TCP connection to it, on which it writes one frame at
// a time. Its channel owns it. RPC thread only.
class Connection : public ListEntry<WaitsForReplies> {
 public:
  // Only a well-known connection is ever opened from our side.
  Connection(Channel& channel, uint32_t ip, bool wellKnown)
      : channel_(channel), ip_(ip), wellKnownConnection_(wellKnown) {}

  Channel& channel() const { return channel_; }
  uint32_t ip() const { return ip_; }
  bool wellKnown() const { return wellKnownConnection_; }
  ConnectState state() const { return connectState_; }
  void SetState(ConnectState state) { connectState_ = state; }
  bool HasSocket() const { return socket_ != nullptr; }
  const Socket* socket() const { return socket_; }
  // Has no socket, and may get one.
  bool IsFree() const { return !HasSocket() && connectState_ != ConnectState::BlackList; }
  // The peer opened it.
  bool incoming() const { return link_.incoming; }
  // Unique within the channel for each socket; 0 while there is none.
  uint32_t myConnId() const { return link_.myConnId; }
  bool sentRequest() const { return link_.sentRequest; }
  bool knowPeerId() const { return link_.knowPeerId; }
  uint64_t NextSequence() { return ++link_.sequence; }

  // ---- Opening and closing.

  // Starts a connect. Returns 0 or a positive error number.
  [[nodiscard]] int Connect(uint16_t port, uint16_t listenPort);
  void NotifyConnected();
  void Accept(Socket* socket);
  // Does nothing without a socket.
  void CloseConnection(int err);

  // ---- Writing.

  // Can take a frame now.
  bool IsIdle() const;
  // Writes as much of the frame as the socket takes. With `more`, another frame is about to follow.
  void Send(RpcWorkArea* wa, bool more);
  // Queues a frame that must not go out on any other connection.
  void Pin(RpcWorkArea* wa);
  // Goes on with the current frame, then with the pinned ones.
  void WriteOwnFrames();
  // Ends a round of writing: nothing is held back, no event comes that nobody waits for, and the
  // socket is read only while no reply waits for the kernel to take more.
  void Flush();
  void NotifyReadyToWrite();
  // Lets go of the frame being written. True when the stream is now broken and must be closed.
  [[nodiscard]] bool AbandonFrame();
  // Completes the call being written if it has its reply and the rest can never be written.
  void FinishAnsweredCall();

  // ---- Reading.

  // Records in `ctx` that it came on this connection.
  void Stamp(RpcCallContext* ctx) const;
  // Checks an encrypted request against those before it, and remembers it.
  [[nodiscard]] bool IsReplayAttack(const RpcHeader& hdr);
  // Counts the requests that wait for a program, or for their replies to be written. No more are
  // read while they are too many or too big, or a peer that sends without reading would use up our
  // memory; nor while they are many together with those of other connections (ReadBudget).
  void Charge(RpcCallContext* ctx);
  void Refund(const RpcCallContext& ctx);
  bool HoldsRequests() const { return link_.requests > 0; }
  // The same for a reply to the request in `ctx`, which is weighed by its frame of `bytes` too.
  void ChargeReply(RpcCallContext* ctx, size_t bytes);

  // ---- Requests for programs.

  // Hands a request that came on this connection to its program; but not one of a program of the
  // host while the connection's replies wait past their bound (ReadBudget), so that the host is
  // not asked to make answers for a peer that does not take them. Those wait, with those taken
  // back from the host's queue, until the replies leave, and are let go, so that the host never
  // gets them, when the connection closes.
  void Hand(RpcCallContext* ctx);
  // Hands on what waits, for as long as the replies do not hold it back.
  void HandHeldBack();
  // The host has ended a request that it was handed, without a reply that waits to be written.
  void HostDone(RpcCallContext& ctx);
  // A program has been handed a request that came on this connection, which then keeps its
  // descriptor until the program's reply has been written, the request has been refused or it has
  // ended without a reply, however many strangers wait for one (AcceptQuota).
  void KeepPlaceFor(RpcCallContext* ctx);
  // The same for a call of ours that is being sent on this connection, until the call ends or goes
  // back to the queue of its channel. Only for a call that times out: the peer might never answer,
  // and nothing else would end it.
  void KeepPlaceFor(RpcWorkArea* wa);
  // Once for each of the two.
  void LetPlaceGo();
  // The channel has taken a frame that came on this connection (Socket::Heard), or one that shows
  // a peer (Socket::Proven).
  void Heard();
  void Proven();
  // A request waits for the transport itself, or a frame for this connection or any of its
  // channel's, and the kernel would take more now.
  bool HasWorkUnderWay() const;

  void Write2Protobuf(RpcConnectionInfo* row) const;

 private:
  // What starts afresh with each socket.
  struct Link {
    bool incoming = false;
    bool sentRequest = false;  // A whole frame has been written.
    bool corked = false;       // The kernel may be holding bytes back.
    bool full = false;         // Writing waits for an event.
    bool replyWaits = false;   // A reply waits for room, so the peer's requests are not read.
    bool knowPeerId = false;
    uint32_t myConnId = 0;
    uint32_t peerConnId = 0;
    bool stopped = false;  // By the requests that it holds.
    uint32_t requests = 0;
    size_t bytes = 0;
    uint32_t replies = 0;         // Of `requests`, those whose replies wait to be written.
    size_t replyBytes = 0;        // What those weigh.
    bool repliesStopped = false;  // They have passed the connection's bound, and not yet half.
    uint32_t withHost = 0;        // Handed to a program of the host, and not yet answered.
    uint64_t sequence = 0;
    uint64_t lastSeenSequence = 0;
  };

  const ReadBudget::Limits& OwnBound() const;
  size_t OwnReplyBound() const;
  // The host is not handed further requests of this connection now.
  bool RepliesPastBound() const;
  void Dispatch(RpcCallContext* ctx);
  // Takes back from the host's queue the requests of every connection whose replies are past
  // their bound.
  static void TakeBackFromTheHost();
  void ReleaseHeldBack();
  void SendOne(bool more);
  void FrameWritten(RpcWorkArea* wa);
  bool HasReplyWaitingForRoom() const;
  // A peer that does not read its replies would have each request it sends cost us another.
  void ReadOnlyWhileRepliesLeave();
  bool LearnPeerId(uint32_t connId);

  Channel& channel_;
  const uint32_t ip_;
  const bool wellKnownConnection_;
  ConnectState connectState_ = ConnectState::Disconnect;
  Socket* socket_ = nullptr;
  Link link_;
  RpcWorkArea* xmitQ_ = nullptr;  // The frame being written.
  XmitQueue pinned_;
  IntrusiveQueue<RpcCallContext> heldBack_;  // Requests that wait for the replies to leave.
};

}  // namespace vesk::fs
