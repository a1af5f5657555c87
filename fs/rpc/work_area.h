#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "fs/common/base/intrusive_list.h"
#include "fs/rpc/dispatch/dispatch.h"
#include "fs/rpc/outgoing_frame.h"

namespace vesk::fs {

class Connection;
class QueryBindingsResponse;
class RpcBinding;
struct RpcCallContext;

// Gets the message of a reply as bytes, which are valid only during the call.
using RawBytesReceiver = std::function<void(std::span<const uint8_t> reply)>;

// A message that a reply is parsed into, and how to empty it. A parse that runs out of memory
// leaves a field marked present but missing, which the next Clear() or parse would follow; the
// runtime has no step that empties a message of an unknown type without following it, so the
// caller, who knows the type, gives one. An empty message of that type takes its place, which needs
// no memory for a message on no arena.
class ReplyMessage {
 public:
  ReplyMessage() = default;
  ReplyMessage(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as a null pointer
  template <class Reply>
  requires std::derived_from<Reply, MessageLite> ReplyMessage(
      Reply* reply)  // NOLINT(google-explicit-constructor): as the pointer it is
      : message_(reply),
        empty_([](MessageLite* message) { *static_cast<Reply*>(message) = Reply(); }) {}

  explicit operator bool() const { return message_ != nullptr; }
  MessageLite* operator->() const { return message_; }
  MessageLite* get() const { return message_; }
  // Sound whatever a failed parse left in it.
  void Empty() const { empty_(message_); }

 private:
  MessageLite* message_ = nullptr;
  void (*empty_)(MessageLite* message) = nullptr;
};

// The lists that a work area can be in at the same time.
struct InXmitQueue;
struct InCallsTab;
struct InChannel;
struct InWheel;

// One asynchronous operation of a binding: a request, a reply, or a read of raw data. The caller
// owns it and leaves it alone from the start of the operation until its completion is called; it
// may then serve the next one.
struct RpcWorkArea : ListEntry<InXmitQueue>,
                     ListEntry<InCallsTab>,
                     ListEntry<InChannel>,
                     ListEntry<InWheel> {
  enum State : uint8_t { Invalid, WaitingToXmit, Xmitting, WaitingForReply, InDataRead };

  ~RpcWorkArea() { DeInit(); }

  // Makes it ready for another call, as it is when new.
  void Init();
  // Lets go of what a finished call left behind. That is the reply's raw data, unless GetData took
  // it; until one of the two happens, later replies on that connection wait behind the data.
  void DeInit();

  // Init(), and the completion of the operation that is about to start, on the caller's queue.
  void Begin(RpcBinding* binding, CallbackFunc* doneCB, void* cbarg);
  // What a request consists of.
  void SetRequest(uint16_t program, uint16_t procedure, const MessageLite* request,
                  const RawData& rawData, uint32_t timeoutSeconds, ReplyMessage reply);
  // What the reply to `ctx` consists of.
  void SetReply(RpcCallContext* ctx, const MessageLite* reply, const RawData& rawData);
  // Gives the message of a reply that has `dataLen` bytes of raw data to whoever made the request;
  // `partial` does not ask for its required fields. Returns the result of the call: ENOMEM when
  // there is no memory for the message, which then leaves the reply empty.
  [[nodiscard]] int TakeReply(std::span<const uint8_t> message, uint32_t dataLen,
                              bool partial = false) const;

  // ---- For the caller, after a request has completed with 0.

  uint32_t moreToRead = 0;            // Bytes of raw data after the reply's message.
  RpcCallContext* context = nullptr;  // What to pass to GetData for them.

  // ---- The transport's own: what was asked for.

  RpcBinding* callBinding = nullptr;
  uint16_t programId = 0;
  uint16_t procedureId = 0;
  const MessageLite* outMsg = nullptr;      // The request or the reply to send.
  ReplyMessage replyMsg;                    // A request's answer is parsed into this,
  const RawBytesReceiver* envCB = nullptr;  // or else handed to this.
  RawData data;                             // To send, or to read into.
  uint32_t timeoutSeconds_ = 0;
  bool isReply_ = false;
  bool isAuthRequest_ = false;
  bool encryptMsg_ = true;  // Counts only on a secure binding.
  bool doNotTimeout_ = false;
  uint32_t hostIp = 0;
  QueryBindingsResponse* queryBindingsMsg = nullptr;

  // ---- Whom to tell.

  CallbackFunc* relCB_ = nullptr;
  CallbackFunc* doneCB_ = nullptr;
  void* cbarg_ = nullptr;
  unsigned srcCpuQid_ = 0;
  GlobalDispatchWA globalWA;

  // ---- How far it has come.

  State state_ = Invalid;
  Connection* conn = nullptr;      // While it is being written, or waits for that one connection.
  bool pinned_ = false;            // No other connection will do.
  bool keepsPlace_ = false;        // Keeps the connection that it was sent on from giving way.
  bool responseReceived_ = false;  // The reply overtook the end of the request; see `err`.
  bool wentOut_ = false;           // Written whole at least once, so the peer may act on it.
  bool replied_ = false;           // The peer answered this very call, and is done with it.
  int err = 0;
  uint32_t callId = 0;
  uint32_t callEpoch = 0;  // These four are set when a request is formatted.
  uint64_t seqNo = 0;
  uint32_t connId = 0;
  uint32_t peerIp = 0;
  uint64_t timeoutEra_ = 0;
  RpcWorkArea* next = nullptr;  // In a slab.
  OutgoingFrame frame;
};

// Runs `cb(arg, err)` on queue `qid`: at once when that is the caller's own and not the RPC
// thread's, except now and then to bound the depth of the stack, and otherwise through `item`.
void RunOnQueue(unsigned qid, CallbackFunc* cb, void* arg, int err, GlobalDispatchWA* item);

// Has the RPC thread run `step(wa, 0)`.
inline void PostToRpcThread(RpcWorkArea* wa, CallbackFunc* step, CallSite site = {}) {
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, step, wa, 0, 0, &wa->globalWA, site);
}

// Hands a work area that the transport no longer refers to back to its caller. Any thread.
void Complete(RpcWorkArea* wa, int err);

}  // namespace vesk::fs
