/*
 * Judges each attempt of a call and decides whether its result is final or another attempt is due.
 * FindServer() takes a binding from the container cache, and the outcome of the attempt goes to
 * HandleRpcReply(), which passes failures on to a handler for each kind. The handlers share
 * binding_ and serverId_, which FindServer() sets and which say what server to drop or report, so
 * it must run before an attempt is judged. numTries_ runs through the whole call, whatever the
 * kinds of failure.
 */
#include "fs/client/fileclient/cc/core/server_call.h"

#include <chrono>

#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/location/backoff.h"
#include "fs/common/base/clock.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/peer.h"
#include "fs/rpc/rpc_thr.h"

// The arguments for "%lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu".
#define ATTEMPT_ARGS options_.program, procedure_, SERVER_ARGS(binding_), VESK_FID_ARGS(fid_)
#define SERVER_ARGS(binding) VESK_IP_ARGS((binding)->LowestPeerIp()), (binding)->port()

namespace vesk::fs {
namespace {

// The statuses that say something about the server rather than about the request.
constexpr int kNoMasterForContainer = ESRCH;
constexpr int kContainerNotOnNode = ENODEV;
constexpr int kErrServerRetry = ENAVAIL;

// Counts the first attempt too, so a soft mount gets two retries.
constexpr int kSoftMountAttempts = 3;

// An empty verdict asks for another attempt. Any value, 0 included, ends the call.
constexpr std::optional<int> kRetry = std::nullopt;

// The transport's ESTALE means a lost connection, but callers would take it for a stale file id.
int AsResult(int transportErr) { return transportErr == ESTALE ? ECONNRESET : transportErr; }

}  // namespace

bool CannotHaveGoneOut(int transportErr) {
  switch (transportErr) {
    case ECONNREFUSED:
    case EADDRNOTAVAIL:
    case ENOTCONN:
    case ENOSYS:
    case kErrNoTicket:
    case kErrInvalidTicket:
      return true;
    // An error not listed counts as possibly sent, which is the cautious answer for a call that
    // must not be carried out twice.
    default:
      return false;
  }
}

bool MayHaveLeftWork(const Attempt& attempt) {
  // A server that answered has finished with the request, unless its status asks for a retry.
  // After a transport error the doubt remains only if no reply was seen.
  if (attempt.err == 0) return attempt.status == kErrServerRetry;
  return MayHaveCarriedOut(attempt) && !attempt.replied;
}

bool FitsInFrame(const google::protobuf::MessageLite& request) {
  return request.ByteSizeLong() <= RpcBinding::kMaxEncryptedMsgLen;
}

ServerCall::ServerCall(VesClient* client, const FidMsg& fid, CallOptions options)
    : client_(client),
      cidCache_(client->cidCache()),
      fid_(fid),
      options_(std::move(options)),
      hardMount_(cidCache_.isHardMount()),
      isUpdate_(options_.access == Access::kUpdate || options_.access == Access::kUpdateOrReplica) {
}

RpcBinding* ServerCall::FindServer() {
  // Runs at most twice: SettleForReplica() returns true only when it clears isUpdate_, and nothing
  // here sets it again.
  do {
    const bool needsMaster = isUpdate_ || options_.access == Access::kReadAtMaster;
    binding_ = cidCache_.GetBinding(fid_.cid(), needsMaster, &serverId_);
    if (binding_ != nullptr) return binding_;
    if (options_.traceNoServer) {
      options_.traceNoServer();
    } else {
      TRACE_ERROR(Client, "Rpc failed, %lld.%lld, no server found for cid %llu", options_.program,
                  CurrentProcedure(), fid_.cid());
    }
  } while (SettleForReplica());
  return nullptr;
}

// True when the call has just stopped insisting on a master.
bool ServerCall::SettleForReplica() {
  if (options_.access != Access::kUpdateOrReplica || !isUpdate_) return false;
  // Only a snapshot or mirror container can do without its master. For others isUpdate_ stays
  // true, and the call goes on insisting.
  isUpdate_ = !cidCache_.IsSnapOrMirror(fid_.cid());
  return !isUpdate_;
}

uint16_t ServerCall::CurrentProcedure() const {
  // Falling back to older procedures concerns the file server alone. Other programs get the
  // procedure as given.
  if (options_.program != FileServerProgramId) return options_.procedure;
  return client_->procedures().Choose(options_.procedure);
}

int ServerCall::SendMessage(RpcBinding* binding, uint16_t procedure,
                            google::protobuf::MessageLite& request, ReplyMessage reply,
                            ReplyData* sent) {
  if (options_.program == FileServerProgramId) {
    TRACE_DEBUG(Client, "Rpc: %s to Fileserver: %d.%d.%d.%d:%d for fid: %llu.%llu.%llu",
                FSProg_Name(procedure), SERVER_ARGS(binding), VESK_FID_ARGS(fid_));
  }
  return RpcThr::SendRequest(binding, options_.program, procedure, &request, {}, reply, sent);
}

ServerCall::Verdict ServerCall::HandleRpcReply(const Attempt& attempt) {
  // An abandoned attempt says nothing about the server, so its status is passed on without a retry
  // or a change to the cache.
  if (attempt.abandoned) return attempt.status;
  // The sender may have chosen the procedure itself and says so in the attempt; 0 means that it
  // did not.
  procedure_ = attempt.procedure != 0 ? attempt.procedure : options_.procedure;
  if (attempt.err == 0 && attempt.status == 0) {
    TRACE_DEBUG(Client,
                "Successfully received response to rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid "
                "%llu.%llu.%llu",
                ATTEMPT_ARGS);
    return 0;
  }
  // Done before any handler runs, because isUpdate_ decides whether a failure is reported and
  // whether another server may be tried.
  SettleForReplica();
  if (attempt.err != 0) return OnTransportError(attempt);
  switch (attempt.status) {
    case kNoMasterForContainer:
      return OnNoMaster();
    case kContainerNotOnNode:
      return OnContainerNotOnNode();
    case kErrServerRetry:
      return OnServerRetry();
    default:
      return attempt.status;
  }
}

ServerCall::Verdict ServerCall::OnTransportError(const Attempt& attempt) {
  const int err = attempt.err;
  TRACE_DEBUG(Client,
              "rpc %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd %lld, failed err "
              "%lld",
              ATTEMPT_ARGS, isUpdate_, err);
  // The server lacks the newer procedure. This costs no attempt and keeps the server in the cache;
  // the older form is sent at once if the attempt has one. When there is nothing to fall back to,
  // ENOSYS is handled like other transport errors.
  if (err == ENOSYS && options_.program == FileServerProgramId &&
      client_->procedures().FallBackFrom(procedure_)) {
    return attempt.hasOlderForm ? kRetry : ENOSYS;
  }
  // Memory that this process lacks says nothing about the server, which stays in the cache.
  if (err == ENOMEM) return ENOMEM;
  // One line for an outage, however long it lasts.
  if (numTries_ == 0) {
    TRACE_ERROR(Client,
                "rpc err %s(%lld) %lld.%lld to %lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu, upd "
                "%lld",
                STRERROR(err), err, ATTEMPT_ARGS, isUpdate_);
  }

  cidCache_.RemoveServer(fid_.cid(), binding_, isUpdate_, serverId_);
  // Only a call that needs the master reports the failure. Reads can simply turn to another
  // server.
  const int reportErr =
      isUpdate_ ? cidCache_.ReportNodeFailure(fid_.cid(), binding_, serverId_) : 0;
  // This comes after the cache is updated, so later calls avoid the server, but before any retry,
  // which might carry out the request a second time.
  if (options_.atMostOnce && MayHaveCarriedOut(attempt)) return AsResult(err);
  return isUpdate_ ? OnMasterReported(reportErr, err) : RetryAfter(VizeBackoff, EAGAIN);
}

ServerCall::Verdict ServerCall::OnMasterReported(int reportErr, int transportErr) {
  // The answer to the report decides how to wait: 0 and EAGAIN both lead to another attempt with
  // different backoffs, ECONNRESET means that the report itself found nobody, and anything else
  // ends the call with the transport's error.
  switch (reportErr) {
    case 0:
      return RetryAfter(VizeBackoffDecreasing, EAGAIN);
    case EAGAIN:
      if (numTries_ == 0) {
        TRACE_ERROR(Client,
                    "rpc %lld.%lld (ReportNodeFailure) failed, EAGAIN for update on fid: "
                    "%llu.%llu.%llu for server: %lld.%lld.%lld.%lld:%lld, sleeping...",
                    options_.program, procedure_, VESK_FID_ARGS(fid_), SERVER_ARGS(binding_));
      }
      return RetryAfter(VizeBackoff, EAGAIN);
    case ECONNRESET:
      if (numTries_ == 0) {
        TRACE_ERROR(
            Client,
            "rpc %lld.%lld failed, VIZE not reachable at %lld.%lld.%lld.%lld:%lld, sleeping...",
            options_.program, procedure_, SERVER_ARGS(binding_));
      }
      // When the attempts run out, the caller gets ECONNRESET here rather than EAGAIN.
      return RetryAfter(VizeBackoffDecreasing, ECONNRESET);
    default:
      TRACE_ERROR(Client, "rpc %lld.%lld, failing update on fid %llu.%llu.%llu", options_.program,
                  procedure_, VESK_FID_ARGS(fid_));
      return AsResult(transportErr);
  }
}

ServerCall::Verdict ServerCall::OnNoMaster() {
  TRACE_DEBUG(Client,
              "Received NoMasterForContainer err in response to rpc %lld.%lld to "
              "%lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu",
              ATTEMPT_ARGS);
  // Counted first, so a call that gives up leaves the cache entry in place. Otherwise the entry
  // goes, and the next FindServer() cannot reuse it.
  if (!CountAttempt()) return EAGAIN;
  cidCache_.RemoveEntryForCid(fid_.cid());
  VizeBackoff(numTries_, hardMount_);
  return kRetry;
}

ServerCall::Verdict ServerCall::OnContainerNotOnNode() {
  TRACE_DEBUG(Client,
              "Received ContainerNotOnNode err in response to rpc %lld.%lld to "
              "%lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu",
              ATTEMPT_ARGS);
  // The server is dropped only if an attempt is left, since || stops at the first condition that
  // holds.
  if (!CountAttempt() || !DropServerAndGoOn()) return EAGAIN;
  // The next server is worth trying at once; more refusals mean that the container is on the move.
  if (numTries_ > 1) Clock::Sleep(std::chrono::seconds(1));
  return kRetry;
}

ServerCall::Verdict ServerCall::OnServerRetry() {
  TRACE_DEBUG(Client,
              "Received ErrServerRetry err in response to rpc %lld.%lld to "
              "%lld.%lld.%lld.%lld:%lld, fid %llu.%llu.%llu",
              ATTEMPT_ARGS);
  // An update has to go to the master, so it keeps the server and asks again. A read drops it and
  // tries another.
  if (!CountAttempt() || (!isUpdate_ && !DropServerAndGoOn())) return EAGAIN;
  VizeBackoff(numTries_, hardMount_);
  return kRetry;
}

bool CountAttempt(bool hardMount, int* numTries) {
  // The count becomes 1, 2 and 3, and the third failure returns false. On a hard mount it stops at
  // kHardMountMaxCount, so it cannot overflow however long an outage lasts, and the answer is
  // always true.
  if (!hardMount) return ++*numTries < kSoftMountAttempts;
  if (*numTries < kHardMountMaxCount) ++*numTries;
  return true;
}

// False when the attempts are used up.
bool ServerCall::CountAttempt() { return vesk::fs::CountAttempt(hardMount_, &numTries_); }

// False when that was the last server and the client is not one to wait for others.
bool ServerCall::DropServerAndGoOn() {
  cidCache_.RemoveServer(fid_.cid(), binding_, isUpdate_, serverId_);
  // Counted after the removal. A hard mount goes on even with no server left.
  return hardMount_ || cidCache_.NumFileServers(fid_.cid()) > 0;
}

ServerCall::Verdict ServerCall::RetryAfter(void (*backoff)(int, bool), int resultIfExhausted) {
  // No time is spent on a backoff when no attempt would follow it.
  if (!CountAttempt()) return resultIfExhausted;
  backoff(numTries_, hardMount_);
  return kRetry;
}

}  // namespace vesk::fs
