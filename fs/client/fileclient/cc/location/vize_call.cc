#include "fs/client/fileclient/cc/location/vize_call.h"

#include <cerrno>
#include <utility>

#include "fs/client/fileclient/cc/location/backoff.h"
#include "fs/client/fileclient/cc/location/vize_channel.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {

VizeCall::VizeCall(VizeChannel& channel, const VizePolicy& policy, const char* subject)
    : channel_(channel), policy_(policy), subject_(subject), slot_(channel.CurrentVize()) {}

bool VizeCall::NextAttempt() {
  if (next_ != nullptr && !PrepareRetry()) return false;
  next_ = channel_.BindingAt(slot_);
  if (next_ != nullptr) return true;
  rpcError_ = ECONNRESET;
  status_ = 0;
  return false;
}

void VizeCall::ReplaceVizes(std::vector<RpcBinding*> vizes) {
  channel_.SetVizesShuffled(std::move(vizes));
  slot_ = 0;
}

uint64_t VizeCall::nextPeer() const { return next_->GetPeer(); }

bool VizeCall::isHardMount() const { return channel_.isHardMount(); }

bool VizeCall::FailedInTransport() const {
  return rpcError_ != 0 && rpcError_ != kErrNoTicket && rpcError_ != kErrInvalidTicket;
}

bool VizeCall::WasDeferred() const {
  return status_ == kVizeNotMaster || status_ == kVizeBecomingMaster ||
         (status_ == kVizeBusy && policy_.waitsWhileBusy);
}

void VizeCall::Exchange(const google::protobuf::MessageLite& request, ReplyMessage reply) {
  peer_ = nextPeer();
  rpcError_ = RpcThr::SendRequest(next_, VizeProgramId, policy_.procedure, &request, reply);
}

void VizeCall::TraceTicketError() const {
  if (rpcError_ == kErrNoTicket) {
    TRACE_ERROR(Cidcache,
                "%s%s failed since there is no ticket to reach VIZE. "
                "Use vesklogin to obtain a ticket and retry",
                policy_.name, subject_);
  } else {
    TRACE_ERROR(Cidcache,
                "%s%s failed due to an invalid ticket to reach VIZE. "
                "Use vesklogin to obtain a ticket and retry",
                policy_.name, subject_);
  }
}

bool VizeCall::PrepareRetry() {
  if (NeedsAnotherVize()) return FailOver();
  if (status_ == kVizeBecomingMaster) return WaitForMaster();
  if (WasDeferred()) return WaitAtSameVize();

  // No wait mends a ticket, so even a hard mount ends here.
  if (rpcError_ != 0) TraceTicketError();
  if (error() == 0) channel_.SetLastGoodVIZE(slot_);
  return false;
}

bool VizeCall::FailOver() {
  using enum VizePolicy::SoftFailover;
  if (policy_.softFailover == kTryEachAtOnce && !isHardMount()) {
    return !channel_.MoveToNextVize(&slot_);
  }

  if (policy_.softFailover == kPauseAndFail) {
    const bool allTried = channel_.MoveToNextVize(&slot_);
    VizeFastBackoff(allTried, ++numTries_, isHardMount());
  } else if (!PauseForNextVize()) {
    return false;
  }
  if (policy_.rereadsSlotAfterTransportFailure && FailedInTransport()) {
    slot_ = channel_.CurrentVize();
  }
  return isHardMount();
}

bool VizeCall::WaitForMaster() {
  using enum VizePolicy::Wait;
  channel_.HardMountUnlessDisabled();
  if (policy_.wait == kAtSameVize) return WaitAtSameVize();
  if (policy_.wait == kAsFailover) return FailOver();
  if (policy_.wait == kWithoutLimit && !isHardMount()) {
    VizeBackoff(++numTries_, /*isHardMount=*/true);
    return true;
  }
  return PauseForNextVize();
}

bool VizeCall::WaitAtSameVize() {
  VizeBackoff(++numTries_, isHardMount());
  slot_ = channel_.CurrentVize();  // Another request may have found a better one meanwhile.
  return isHardMount();
}

bool VizeCall::PauseForNextVize() {
  const bool allTried = channel_.MoveToNextVize(&slot_);
  if (allTried && !isHardMount()) return false;
  VizeFastBackoff(allTried, ++numTries_, isHardMount());
  return true;
}

}  // namespace vesk::fs
