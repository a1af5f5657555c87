#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "fs/rpc/call_context.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/read_budget.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {

class Connection;
class Socket;
struct KeptAhead;
struct RpcWorkArea;

// Cuts the bytes of one socket into frames and hands each on as a context. Raw data that does not
// fit into the context stays on the socket, and holds up the frames behind it, until the context's
// owner reads it into its own pieces or lets go. What its frames hold of our memory is charged to
// the ReadBudget, in whose lines it waits while there is no room for them. A frame that runs out of
// memory while it is read is skipped, and gives back all that it held; only what was read ahead of
// it, if it cannot be kept, takes the connection with it. RPC thread only.
class FrameReader : public ListEntry<WaitsToBegin>, public ListEntry<WaitsToGrow> {
 public:
  FrameReader(Socket& socket, bool isONC);
  ~FrameReader();

  // Goes on until the socket has no more, is closed, or has to wait for the owner of raw data.
  // Throws only what a frame that it handed on threw.
  void DataArrived();

  // These two are for the owner of the context that has this reader. The first completes `wa`.
  void StartDataRead(RpcWorkArea* wa);
  void DiscardData();
  // Raw data is being read, or skipped.
  bool ReadsData() const { return state_ == State::ReadingData || state_ == State::ConsumeStale; }

  // The socket has closed. Gives back at once what the frame at hand holds, although the reader
  // lasts until the end of the loop's turn.
  void Abort(int err);
  // The socket can no longer be written: the request at hand, and the raw data of one that its
  // program has yet to read, are skipped. The program's read of that data fails.
  void DropRequests();

  // For the ReadBudget: there may be room for what this reader waits for.
  void RoomMade();

  // Part of a frame has arrived, and the rest is for the peer to send; not so while the frame's
  // raw data waits for its owner.
  bool InMidFrame() const;
  // The frame's prefix has arrived, and its share of the ReadBudget has no room for it to begin.
  bool WaitsForRoomToBegin() const {
    return IntrusiveList<FrameReader, WaitsToBegin>::IsLinked(this);
  }
  // The frame at hand waits for the ReadBudget to let it grow before it reads on.
  bool WaitsForRoomToGrow() const { return waitsToGrow_; }

 private:
  // Numbered for the trace.
  enum class State {
    ReadingTotalLen = 1,
    HaveTotalLen = 2,
    ReadingHdr = 7,
    ReadingRequest = 9,
    WaitingForDataRead = 12,
    ReadingData = 15,
    ReadingONCLen = 17,
    HaveONCLen = 18,
    ReadingONCHeader = 19,
    ConsumeStale = 22,
  };

  void ReadFrames();
  // Each step returns whether another can follow at once.
  bool Step();
  void EndTurn();
  bool MayBeginFrame();
  // The socket drains, or the frame at hand came only by reading past a stop (Socket::readsToEnd).
  bool SkipsRequests() const;
  bool ReadPrefix();
  // Takes a context for the frame whose length has arrived, once its share has room for one.
  bool OpenContext();
  bool BeginFrame();
  bool ReadHeader();
  bool ReadMessage();
  bool ReadData();
  bool ConsumeStale();
  bool ReadOncLength();
  bool BeginOncCall();
  bool ReadOncCall();
  bool Fail(int err);
  // Skips the rest of a request whose answer could never be written.
  bool SkipRequest();
  // Has a frame begun that nobody else holds yet.
  bool HoldsFrame() const;
  // What is left to read of that frame.
  uint32_t Unread() const;
  // Skips the rest of that frame, which has run out of memory.
  void LoseFrame();
  // Closes the socket, whose bytes that were read ahead have found no memory to be kept.
  void LoseStream();
  // Ends the call of a reply, which came on `conn`, of which only the header could be read.
  void EndLostReply(Connection& conn, RpcCallContext::Ptr ctx);
  // What is left to read of the frame at hand whose header has been read, its raw data or what is
  // skipped of it included; none when no such frame is at hand.
  std::optional<uint32_t> LeftOfReadFrame() const;

  void Enter(State state);
  void StartNextFrame();
  bool HoldsRequests() const;
  // What its connection's requests weigh is at most ReadBudget::kLittle.
  bool HoldsLittle() const;
  bool FindProgram();
  bool RefuseTicket();
  // Answers the request with a rejection for `reason`, before its message is read.
  bool Refuse(uint16_t reason);
  // Gives up the context, with `dataOnSocket` bytes of its frame still unread.
  RpcCallContext::Ptr HandOver(uint32_t dataOnSocket);
  void UnlinkDataOwner(RpcCallContext::States state);

  // The ticket and header, and then the message, of the frame at hand go into the context's
  // buffer, which grows as they arrive unless the frame answers a call of ours.
  void StartSection(size_t length);
  // True once the section is complete.
  bool FillSection();
  bool GrowSection();
  // True once `bytes` is complete; until then it must be called with the same span.
  bool Fill(std::span<uint8_t> bytes);
  // Reads into the first `count` of `pieces`, which has room for one more; returns how much.
  size_t Receive(iovec* pieces, size_t count);
  // Moves what was read ahead into a buffer of this reader's own, since the next reader to run
  // reads ahead into the same one.
  void KeepWhatWasReadAhead();
  void DropKeptAhead();

  Socket& socket_;
  const bool isONC_;
  State state_;

  // The frame at hand.
  size_t bytesRecd_ = 0;
  std::array<uint8_t, FramePrefix::kSecureSize> prefixBytes_;
  FramePrefix prefix_;
  uint32_t oncLen_ = 0;
  RpcCallContext::Ptr ctx_;
  size_t sectionLen_ = 0;
  bool waitsToGrow_ = false;  // Its last try found no room, also while the ReadBudget wakes it.
  bool pastStop_ = false;

  // Its raw data.
  uint32_t dataLeft_ = 0;
  RpcCallContext* dataOwner_ = nullptr;
  RpcWorkArea* getdataWA_ = nullptr;
  IOVHandler target_;
  size_t targetLen_ = 0;

  // Every read asks for a little more than is needed, so that small frames cost one system call for
  // a batch instead of three each. The readers read ahead into one buffer, and only one that stops
  // with bytes left keeps them in one of its own, so that idle sockets cost little.
  std::span<const uint8_t> readAhead_;
  KeptAhead* kept_ = nullptr;  // Holds `readAhead_` when set.
  ReadBudget::Share keptShare_ = ReadBudget::kOwnCalls;
};

}  // namespace vesk::fs
