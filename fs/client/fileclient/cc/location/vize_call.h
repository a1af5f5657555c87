#pragma once

#include <cstdint>
#include <vector>

#include "fs/common/config/vize_status.h"
#include "fs/rpc/work_area.h"

namespace vesk::fs {

class RpcBinding;
class VizeChannel;

// How one kind of request reacts when a VIZE cannot serve it.
struct VizePolicy {
  // What a soft mount does after moving past a VIZE that is down or not the master. A hard mount
  // always pauses and tries the next.
  enum class SoftFailover {
    kPauseAndFail,
    kPauseIfUntriedAndFail,  // Fails at once when every VIZE has been tried.
    kTryEachAtOnce,
  };

  // What kVizeBecomingMaster leads to. It also turns hard-mount mode on where that is allowed, so
  // a mount is soft here only if it is not.
  enum class Wait {
    kAtSameVize,  // A soft mount fails after the pause.
    kAtEachVize,  // A soft mount fails when every VIZE has been tried.
    kAsFailover,
    kWithoutLimit,  // A soft mount stays with that VIZE until it is ready.
  };

  const char* name;  // In the messages about tickets.
  uint16_t procedure;
  SoftFailover softFailover;
  Wait wait;
  bool waitsWhileBusy = false;
  bool rereadsSlotAfterTransportFailure = false;
};

// One request on its way through a cluster's VIZEs. It chooses the VIZE, pauses and gives up; the
// caller sends and says what is worth logging:
//
//   VizeCall call(channel, kPolicy);
//   while (call.NextAttempt()) {
//     call.Send(request, &reply);
//     if (call.FailedInTransport()) TRACE_ERROR(...);
//   }
//   return call.error();
//
// It belongs to the calling thread, which must hold no lock.
class VizeCall {
 public:
  // `subject` follows the policy's name in messages.
  VizeCall(VizeChannel& channel, const VizePolicy& policy, const char* subject = "");

  // Acts on the outcome of the last attempt. False when the request has ended, well or badly.
  [[nodiscard]] bool NextAttempt();

  template <typename Reply>
  void Send(const google::protobuf::MessageLite& request, Reply* reply) {
    Exchange(request, reply);
    status_ = rpcError_ == 0 ? reply->status() : 0;
  }

  // Gives the channel a new list, to whose first VIZE this attempt's success will be credited.
  void ReplaceVizes(std::vector<RpcBinding*> vizes);

  // The packed address of the VIZE that Send() will ask.
  uint64_t nextPeer() const;
  bool isHardMount() const;

  // The rest describes the last attempt. Without any VIZE, the error is ECONNRESET and the peer 0.

  uint64_t peer() const { return peer_; }
  int rpcError() const { return rpcError_; }
  // 0 when there was no reply.
  int status() const { return status_; }
  int error() const { return rpcError_ != 0 ? rpcError_ : status_; }
  int numTries() const { return numTries_; }

  // No reply, for a reason other than our ticket.
  bool FailedInTransport() const;
  bool NeedsAnotherVize() const { return FailedInTransport() || status_ == kVizeNotMaster; }
  // A reply whose status asks to have the request repeated, here or elsewhere.
  bool WasDeferred() const;
  // A reply whose status is the VIZE's last word, 0 or not.
  bool WasAnswered() const { return rpcError_ == 0 && !WasDeferred(); }

 private:
  void Exchange(const google::protobuf::MessageLite& request, ReplyMessage reply);
  void TraceTicketError() const;

  // These return whether to try again.
  bool PrepareRetry();
  bool FailOver();
  bool WaitForMaster();
  bool WaitAtSameVize();
  // Moves on and pauses, unless the mount is soft and every VIZE has been tried.
  bool PauseForNextVize();

  VizeChannel& channel_;
  const VizePolicy policy_;
  const char* const subject_;

  int slot_;
  RpcBinding* next_ = nullptr;  // Null before the first attempt.
  uint64_t peer_ = 0;
  int rpcError_ = 0;
  int status_ = 0;
  int numTries_ = 0;  // The retries that paused.
};

}  // namespace vesk::fs
