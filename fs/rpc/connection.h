#pragma once

#include <cstdint>

#include "fs/common/base/intrusive_list.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/reply_window.h"
#include "fs/rpc/work_area.h"

namespace vesk::fs {

class Channel;
class RpcConnectionInfo;
class RpcHeader;
class Socket;

using XmitQueue = IntrusiveList<RpcWorkArea, InXmitQueue>;

// One address of a binding and, at times, the TCP connection to it, on which it writes one frame at
// a time. Its channel owns it. RPC thread only.
class Connection {
 public:
  // Only a well-known connection is ever opened from our side.
  Connection(Channel& channel, uint32_t ip, bool wellKnown)
      : channel_(channel), ip_(ip), wellKnownConnection_(wellKnown) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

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
  // The socket can no longer be written: the requests that wait for the host go now, unseen by it,
  // also those that its threads have yet to fetch.
  void LetUnseenGo();
  // Its replies give way to those of others, since all that wait are past their bound
  // (AllReplies): it closes at once with all that it holds, a reply that it carries too; its
  // replies that wait for another connection of its peer go as well, and so do its requests that
  // the host's threads have yet to fetch.
  void GiveWayToReplies(int err);
  // The peer has ended its stream; what it is owed may still be written, but no call of ours would
  // have its reply here.
  bool PeerEnded() const;
  // The end of the peer's stream has been read: the calls of ours that wait for their replies here
  // fail with `err`, since none can come.
  void StreamEnded(int err);
  // A call of ours that was sent here waits for its reply.
  bool AwaitsReply() const;
  // Owes the peer nothing: no request of it is held or waits, and no frame waits to be written.
  bool OwesNothing() const;

  // ---- Writing.

  // Can take a frame now.
  bool IsIdle() const;
  // Writes as much of the frame as the socket takes. With `more`, another frame is about to follow.
  void Send(RpcWorkArea* wa, bool more);
  // Queues a frame that must not go out on any other connection.
  void Pin(RpcWorkArea* wa);
  // Goes on with the current frame, then with the pinned ones.
  void WriteOwnFrames();
  // A reply or a refusal waits for the kernel to take more of it.
  bool RepliesWaitForRoom() const { return link_.replyWaits; }
  // When the frame being written began to wait for the kernel to take more, by Clock::NowMicros;
  // 0 while it does not wait.
  uint64_t WaitedForRoomSince() const { return link_.waitedSince; }
  // Ends a round of writing: nothing is held back, no event comes that nobody waits for, and the
  // socket is read only while no reply waits for the kernel to take more.
  void Flush();
  void NotifyReadyToWrite();
  // Lets go of the frame being written. True when the stream is now broken and must be closed.
  [[nodiscard]] bool AbandonFrame();
  // The frame being written goes on from `to`, which holds what is left of it.
  void HandOver(const RpcWorkArea* from, RpcWorkArea* to) {
    if (xmitQ_ == from) xmitQ_ = to;
  }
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
  // The host has taken the request in `ctx` from its queue.
  void Refund(const RpcCallContext& ctx);
  bool HoldsRequests() const { return link_.requests > 0; }
  size_t RequestBytes() const { return link_.bytes; }
  // The reply to the request in `ctx` waits to be written in a frame of `bytes`: the request counts
  // again, and the reply in the connection's ReplyWindow. It is the `answer` of a program, or else
  // a refusal.
  void ChargeReply(RpcCallContext* ctx, size_t bytes, bool answer);
  // The request in `ctx` has ended: its reply or refusal has been written or has failed, or the
  // host has let it go unanswered.
  void RequestEnded(RpcCallContext& ctx);

  // ---- Requests for programs.

  // Hands a request that came on this connection to its program: at once to a program that
  // answers at once, which is the transport's own; to a program of the host once its ReplyWindow
  // lets it go, and never if the connection closes first.
  void PassToProgram(RpcCallContext* ctx);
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
  // The same for an answer of a program to it, which is weighed before the connection's requests
  // that wait are judged by a peer's bounds.
  void ProvenByAnswer();
  // A request waits for the transport itself, or a frame for this connection or any of its
  // channel's, and the kernel would take more now.
  bool HasWorkUnderWay() const;

  void Write2Protobuf(RpcConnectionInfo* row) const;

 private:
  friend class AllReplies;

  // What starts afresh with each socket.
  struct Link {
    bool incoming = false;
    bool sentRequest = false;    // A whole frame has been written.
    bool corked = false;         // The kernel may be holding bytes back.
    bool full = false;           // Writing waits for an event.
    bool replyWaits = false;     // A reply waits for room, so the peer's requests are not read.
    size_t carried = 0;          // What the frame being written weighs, if it is CarryIfAnothers.
    uint64_t waitedSince = 0;    // WaitedForRoomSince.
    bool unfetchedGone = false;  // LetUnseenGo has taken them from the host's threads.
    // What the peer's kernel had acknowledged, and the window that it offered, when the writes
    // last began to wait.
    struct {
      bool known = false;
      uint64_t acknowledged = 0;
      uint32_t window = 0;
    } peer;
    bool knowPeerId = false;
    uint32_t myConnId = 0;
    uint32_t peerConnId = 0;
    bool stopped = false;  // By the requests that it holds.
    uint32_t requests = 0;
    size_t bytes = 0;
    uint64_t sequence = 0;
    uint64_t lastSeenSequence = 0;
  };

  const ReadBudget::Limits& OwnBound() const;
  void SendOne(bool more);
  // The kernel has taken `bytes` of the frame being written, which `err` says it has or has not
  // taken whole: the peer's pace, when the frame had waited for room.
  void Taken(size_t bytes, int err);
  // What the peer has read since the writes began to wait, by what its kernel acknowledged and
  // the change of the window that it offers. The kernel's buffers take what a peer does not read,
  // as they take what it reads, so the bytes that they took show nothing by themselves.
  size_t PeerReadSinceTheWait() const;
  // The frame that it begins is a reply to a request of another connection of the peer, or of one
  // that has gone: it counts as one of this connection's replies until it has left, so that this
  // one, whose peer must read it, stands in the line of all replies for it and gives way for it.
  void CarryIfAnothers();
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
  ReplyWindow window_{*this};
};

}  // namespace vesk::fs
