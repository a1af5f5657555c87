#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fs/common/base/unique_fd.h"
#include "fs/rpc/accept_quota.h"
#include "fs/rpc/event_loop.h"
#include "fs/rpc/frame_reader.h"
#include "fs/rpc/peer_owner.h"

namespace vesk::fs {

class Connection;

// An open descriptor in the RPC thread's epoll set, and the reader of its frames. An accepted one
// has no connection until its first frame has said who the peer is, and holds one of the places of
// the AcceptQuota until it closes. It stands in one of the quota's lines of those that may give way
// to a new peer, except while programs hold requests of its peer or our calls to it await their
// replies, and unless it is our own wake-up connection.
//
// The event loop owns it and destroys it only after the current turn, so a step that may have
// closed it can still ask closed(). RPC thread only, unless a comment says otherwise.
class Socket final : public EventSource,
                     public DeferredTask,
                     public FrameSource,
                     public ListEntry<AwaitingFirstFrame>,
                     public ListEntry<MayGiveWay>,
                     public ListEntry<PartialFrame>,
                     public ListEntry<ReplyWaiting>,
                     public ListEntry<Draining> {
 public:
  enum class Kind { kFrames, kOnc, kDatagrams };

  // Any thread. Starts reading from a non-blocking socket that came through `listenPort`. Only
  // the RPC thread may use the result, which is null when the socket cannot be watched. A socket
  // that holds a `place` is closed if its peer is not heard in time, or stops in mid-frame.
  static Socket* AddSocketForReadEvents(UniqueFd fd, uint64_t peer, uint16_t listenPort, Kind kind,
                                        AcceptQuota::Place place = {});
  // Waits for a connect to end. Null when the socket cannot be watched.
  static Socket* AddSocketToConnect(UniqueFd fd, uint64_t peer, uint16_t listenPort);

  Socket(UniqueFd fd, uint64_t peer, uint16_t listenPort, Kind kind, AcceptQuota::Place place);
  ~Socket() override;

  int fd() const { return fd_.get(); }
  bool closed() const { return !fd_; }
  uint64_t peer() const { return peer_; }
  std::string PeerName() const;
  uint16_t listenPort() const { return listenPort_; }
  Connection* connection() const { return connection_; }
  void SetConnection(Connection* connection) { connection_ = connection; }
  FrameReader& reader() { return reader_; }
  // The user of the other end, which the kernel is asked for once in the socket's life (PeerOwner).
  [[nodiscard]] int FindPeerOwner(uid_t* uid) const { return peerOwner_.Find(fd(), peer_, uid); }

  bool MarkSocketConnected();
  void AddSocketToWrite();
  void RemoveSocketFromWrite();
  // While reads are stopped the reader finishes its frame but begins no other.
  void StopReadNotify();
  void ResumeReadNotify();
  // The reader has begun or ended reading raw data, which reads that are stopped still take: a
  // program that waits for the data of its request must not wait for the requests before it.
  void ReadsOfDataChanged();
  bool writeNotifyEnabled() const { return writeNotifyEnabled_; }
  bool readNotifyDisabled() const { return readNotifyDisabled_; }

  // Reads some bytes. 0 means none for now, or that the socket has closed itself.
  size_t Read(std::span<iovec> pieces);
  // How many bytes the kernel holds for us to read.
  size_t BytesWaiting() const;
  // For the reader, before it reads the first byte of a frame. New frames are begun only at the
  // socket's turn in the event loop's line, which it joins when it has input, some of it perhaps
  // `readAhead` already.
  [[nodiscard]] bool MayBeginFrame(bool readAhead);
  // For the reader, once the frame's prefix has arrived.
  void FrameBegun() {
    if (framesLeft_ > 0) --framesLeft_;
  }

  // The socket can no longer be written: its peer has gone (a reset, an error, both ways shut) or
  // a write has failed. What the peer sent before is still good, since a reply that is thrown away
  // makes the caller repeat what has been done; but its requests are not worth answering. So those
  // that wait for the host go at once, and those still to be read are skipped; the socket reads
  // what its kernel holds, waiting for no turn and for no room that its requests would need, and
  // closes with `err` once a read finds no more, or kDrainSeconds later at the latest.
  void CloseWhenDrained(int err);
  bool draining() const { return drainError_ != 0; }
  // The peer has ended its stream and sends nothing more, but may still read: the socket closes
  // once its connection owes the peer nothing. Never while draining.
  bool peerEnded() const { return peerEnded_; }
  // The end of the stream has arrived, or has been read: no reply to a call sent now could come.
  bool streamEnded() const { return endArrived_ || peerEnded_; }
  // In this run, what the kernel holds is all that will ever come and must be read to its end: the
  // socket drains, or the end of the stream has arrived while a call of ours waits for its reply
  // here. So the reader goes on past what stops its reads, its own bound, a reply that waits for
  // room or its share's bound, and skips the requests that it begins only so, which then hold
  // nothing; a reply before the end is delivered.
  bool readsToEnd() const { return readsToEnd_; }
  // What calls get when a read, and not epoll, is the first to see that the peer has closed, or
  // that its stream has ended before their reply.
  static constexpr int kErrPeerClosed = 1;

  // The channel has taken a frame of the peer: a request that a program or the transport answers,
  // or the reply to a call of ours. Until it first does, the socket is closed if that does not
  // happen in time. The empty frame, a reply to no call and a frame that is dropped say no more
  // than silence does.
  void Heard();
  // The peer has shown what a stranger cannot show cheaply: without security, a program of the
  // host answered a request of it with a reply, or it answered a call of ours; with it, a request
  // or reply of it opened under the session key and was no replay. From now on the socket ranks
  // as a peer's, and gives way only after all that do not (AcceptQuota).
  void Proven();
  bool proven() const { return proven_; }
  // A program has been handed a request of the peer, or one of our calls is being sent to it; or
  // one of those has ended. While any of them lasts, the socket does not give way to a new peer.
  void Hold();
  void Unhold();
  // A reply or a refusal waits for the peer to take more of it, which starts its clock; the kernel
  // has taken bytes of it, which starts the clock afresh if it runs; or none waits any more. A
  // reply whose clock runs for as long as a stalled frame's is closed, with its connection
  // (AcceptQuota).
  void WatchReply();
  void ReplyMoved();
  void ReplyLeft();
  // This is the accepted end of our own wake-up connection, which never gives way.
  void KeepForWakeUps();

  // Closes at once, along with the connection if there is one.
  void CloseSocket(int err);
  // The socket's share of that, for the connection to call.
  void Release(int err);

 private:
  // A peer that never stops sending must not keep the thread from the others.
  static constexpr int kReadsPerTurn = 16;

  friend class AcceptQuota;

  // Any thread. Hands a new socket to the loop; on success it is the RPC thread's from that very
  // moment, and one that holds a place stands in the AcceptQuota's lists.
  static Socket* Register(std::unique_ptr<Socket> created, uint32_t events, const char* what);

  void OnEvents(uint32_t events) override;
  void RunDeferred() override;
  int TakeFrames(int frames) override;
  // Reads as far as the reader goes, beginning at most `frames` new frames; returns how many.
  int Run(int frames);
  // Keeps the AcceptQuota's clock of a frame that has begun to arrive.
  void WatchPartialFrame();
  void RestartFrameClock();
  // The transport, and not the peer, keeps the rest of the frame at hand from being read.
  bool FrameHeldBackByUs() const;
  // Bytes of the frame at hand wait in the kernel for the reader, which takes them when it next
  // runs; not so while it waits for room to grow the frame.
  bool FrameBytesWaiting() const;
  bool UpdateEvents(const char* what, const char* traced = nullptr);
  // A read has found the end of the stream.
  void EndOfStream();
  // For a socket that drains: gives up the requests that its peer will never have answered.
  void LetRequestsGo();
  void StopAwaitingFrame();
  bool InLine() const { return mayGiveWay_ && holds_ == 0; }
  // For the AcceptQuota, which is about to choose it: reads what has arrived, as an event would.
  void CatchUp();
  // The transport is doing something for the connection that the peer would miss.
  bool HasWorkUnderWay() const;
  void LeaveQuota();
  // For the AcceptQuota, which has already let go of it.
  void CloseSilent();
  void CloseStalled();
  void CloseStalledReply();
  void CloseUndrained();
  // For the AcceptQuota, when the socket is at the head of the line and a new peer waits.
  void GiveWay();

  AcceptQuota::Place place_;  // Given back only once the descriptor is closed.
  UniqueFd fd_;
  const uint64_t peer_;
  const uint16_t listenPort_;
  const Kind kind_;
  Connection* connection_ = nullptr;
  bool writeNotifyEnabled_ = false;
  bool readNotifyDisabled_ = false;
  bool readable_ = false;  // Events are edges, so this lasts until a read comes up short.
  int readsLeft_ = 0;
  int framesLeft_ = 0;         // That it may begin in this run.
  bool bytesArrived_ = false;  // In this run.
  int drainError_ = 0;
  bool endArrived_ = false;  // The end of the stream waits in the kernel, after what came before.
  bool peerEnded_ = false;   // And it has been read.
  bool readsToEnd_ = false;
  uint64_t drainBegan_ = 0;      // In seconds; the AcceptQuota's.
  bool awaitingFrame_ = false;   // In the AcceptQuota's list of those not yet heard.
  bool proven_ = false;          // Decides which of the AcceptQuota's lines it stands in.
  bool mayGiveWay_ = false;      // Holds a place, and is not our own wake-up connection.
  int holds_ = 0;                // Requests of the peer with programs, and our calls to it.
  uint64_t acceptedAt_ = 0;      // In seconds; the AcceptQuota's.
  uint64_t frameArrivedAt_ = 0;  // The last bytes of the frame at hand, in seconds; likewise.
  uint64_t replyMovedAt_ = 0;    // The last bytes of a reply that the kernel took; likewise.
  uint64_t caughtUpIn_ = 0;      // The AcceptQuota's choice in which it was last read.
  uint64_t framesTaken_ = 0;     // By the channel; counted by Heard().
  // The AcceptQuota passes it over once, while the work on the frames taken by then lasts.
  uint64_t framesWhenPassedOver_ = 0;
  bool passedOver_ = false;
  bool mayBePassedOver_ = true;
  FrameReader reader_;
  mutable PeerOwner peerOwner_;  // What the kernel has said, kept for the next request.
};

}  // namespace vesk::fs
