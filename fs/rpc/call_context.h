#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "fs/proto/security.pb.h"
#include "fs/rpc/dispatch/dispatch.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/rpcheader.pb.h"
#include "fs/rpc/session_keys.h"
#include "fs/rpc/small_buffer.h"

namespace vesk::fs {

class FrameReader;
class RpcBinding;
class ReplyShare;
class RpcProgram;
struct RpcWorkArea;

// One received frame. It has one owner at a time: the frame reader until the message is complete,
// then the program (a request, until it answers) or the call's work area (a reply with raw data).
// A socket that closes only marks the context; it never frees one that it has handed out.
struct RpcCallContext {
  // A frame of up to this many bytes after its prefix is read whole, raw data included.
  static constexpr size_t TmpAreaLen = 1536;
  static constexpr size_t VeskRpcMsgLen = 256;

  // Where the frame's raw data is.
  enum States : uint8_t {
    HaveWholeMsg,        // In `bufferedData`; also when there is none, or none is left.
    WaitingForDataRead,  // On the socket of `reader`.
    ReadingData,         // On its way into the receiver's pieces.
    CallFailed,          // Lost with the socket.
    LostForMemory,       // Lost with the socket, which closed since none was left to keep it.
  };

  // What a request counts for in its connection's ReplyWindow and in its share (ReplyShare).
  struct ReplyHolding {
    bool withHost = false;   // Handed to a program of the host, which has not answered it yet.
    bool hostReply = false;  // Answered by the host, and that reply waits to be written.
    size_t bytes = 0;        // What its reply that waits to be written
    ReadBudget::Share bytesIn = ReadBudget::kPeers;  // weighs, against this share.
    bool answer = false;           // That reply is an answer of the host, not a refusal,
    bool written = false;          // and the kernel has taken all of it.
    ReplyShare* lender = nullptr;  // Whose loan the host has it on, until it is answered.
    size_t handed = 0;             // What it weighs in the host's hands (HandedRequests),
    ReadBudget::Share handedIn = ReadBudget::kPeers;  // in this share's, and all's.
    uint8_t handedLittle = 0;  // The shares that took it as one of a connection that held little.
    // Another connection than its request's has begun to write it, and counts it from then on.
    bool carried = false;

    bool Counts() const { return withHost || hostReply || bytes > 0; }
  };

  struct Recycler {
    void operator()(RpcCallContext* ctx) const;
  };
  using Ptr = std::unique_ptr<RpcCallContext, Recycler>;

  // A blank context from the free list. Any thread.
  static Ptr Alloc();

  // Lets the socket skip raw data that nobody took. Recycling does this too, so a context with a
  // `reader` may be dropped only on the RPC thread.
  void DiscardData();

  // ---- What a program may read.

  RpcBinding* binding = nullptr;
  RpcProgram* program = nullptr;
  uint16_t procedureId = 0;
  RpcHeader hdr;
  std::span<const uint8_t> decryptedMsg;  // The message, checked or decrypted.
  uint32_t dataLen = 0;                   // Bytes of raw data after the message.
  bool allowImpersonation = false;
  bool validCreds = false;
  CredentialsMsg creds;            // The caller's, when `validCreds`.
  std::unique_ptr<Ticket> ticket;  // The verified ticket, when this very frame carried one.

  // ---- The transport's own.

  States state = HaveWholeMsg;
  FrameReader* reader = nullptr;
  RpcWorkArea* localWA = nullptr;  // In a local call: the sender, whose pieces are the raw data.
  std::span<const uint8_t> bufferedData;
  uint32_t bindingEpoch = 0;  // With `myConnId`, names the connection that the frame came on.
  uint32_t myConnId = 0;
  // Which peer its binding served when it came: a binding taken back for another peer outlives
  // its requests, which must then not count against the next one.
  uint64_t peerId = 0;
  bool doNotTimeout = false;
  bool isAuthRequest = false;    // Brought a ticket to the handshake program.
  bool knowsSessionKey = false;  // The sender has proved that it holds the session key.
  bool charged = false;          // Counts against its connection (Connection::Charge).
  ReadBudget::Holding held;      // What it holds of its share of the ReadBudget.
  bool withProgram = false;      // A request that its channel counts until it ends.
  ReplyHolding replyHeld;        // What its connection's ReplyWindow counts of it.
  // While its connection hands it to the host: the round in which the connection's next request
  // may be fetched, which the queue of requests that wait for a fetching thread moves on.
  uint64_t* nextFetchRound = nullptr;
  bool keepsPlace = false;      // Keeps its connection from giving way until its reply is written.
  std::optional<KeyBytes> key;  // What the frame was encrypted with, or the session key it showed.
  GlobalDispatchWA globalWA;
  GlobalDispatchWA takenWA;  // Tells the RPC thread that the host has taken the request.
  RpcCallContext* next = nullptr;
  SmallBuffer<TmpAreaLen> msg;
  SmallBuffer<VeskRpcMsgLen> plainText;
};

// The full parse, required fields included. Unlike ParseFromArray it prints nothing, so a peer
// cannot fill the host's log.
[[nodiscard]] inline bool ParseMessage(std::span<const uint8_t> bytes,
                                       google::protobuf::MessageLite* message) {
  return message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) &&
         message->IsInitialized();
}

}  // namespace vesk::fs
