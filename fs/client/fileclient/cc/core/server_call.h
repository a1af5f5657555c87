// The one loop in which every request to a file server or its table service is sent: find a server
// of the container, send, judge the outcome, pause, and try again.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/proto/common.pb.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {

class CidCache;
class RpcBinding;
class VesClient;

// The result of a call when no server of the container is known; the only negative one.
inline constexpr int kNoServer = -ENOENT;

// A hard-mounted client never gives up; it only stops counting its attempts here, which caps its
// pauses.
inline constexpr int kHardMountMaxCount = 9;

// Whether a transport error shows that the request never reached the server, for a request that
// the transport has not written whole: once it has, any error may follow it, ECONNREFUSED too.
bool CannotHaveGoneOut(int transportErr);

// A request that does not is to be refused with E2BIG before the first attempt: the transport's own
// refusal would be taken for a failure of the server.
bool FitsInFrame(const google::protobuf::MessageLite& request);

// Which of a container's servers a request goes to.
enum class Access {
  kRead,             // The nearest.
  kUpdate,           // The master; its failure is reported to the VIZE, which names another.
  kUpdateOrReplica,  // The same, but any server of a snapshot or mirror, which has no master.
  kReadAtMaster,     // The master, with failures handled as a read's are.
};

struct CallOptions {
  uint16_t program = FileServerProgramId;
  uint16_t procedure = 0;
  Access access = Access::kRead;
  // The request must not be applied twice: after a transport error it is sent again only if it
  // cannot have gone out, which takes an attempt that fills `Attempt::wentOut`.
  bool atMostOnce = false;
  // Replaces the general trace for a container without a server.
  std::function<void()> traceNoServer = nullptr;
};

// What became of sending a request once.
struct Attempt {
  // `err` is the transport's result; `reply` is looked at only when that is 0.
  template <class Reply>
  static Attempt Of(int err, const Reply& reply) {
    return {.err = err, .status = err == 0 ? static_cast<int>(reply.status()) : 0};
  }
  // Ends the call with `result` at once, for a request that could not even be prepared.
  static Attempt Abandon(int result) { return {.status = result, .abandoned = true}; }

  int err = 0;
  int status = 0;
  uint16_t procedure = 0;    // The one sent, where it is not the call's own.
  bool hasOlderForm = true;  // False makes the rejection of a newer procedure final.
  bool abandoned = false;
  // The transport wrote the request whole, so the server may carry it out whatever `err` says.
  bool wentOut = false;
  // The server answered this very attempt, although `err` may say that the answer was unusable.
  bool replied = false;
};

// Whether the server may have carried out the request of an attempt that failed.
inline bool MayHaveCarriedOut(const Attempt& attempt) {
  return attempt.err != 0 && (attempt.wentOut || !CannotHaveGoneOut(attempt.err));
}

// Whether what a later attempt of the same call finds may be the work of this one: an attempt that
// went out and brought no answer, or one that the server answered 119, which it may give after it
// has done some or all of the work (a snapshot is made in several steps). Any other answer, even
// one that does not parse, shows that the server has seen the request and is done with it; one
// that names no master of the container, or not the container, shows that it did nothing.
[[nodiscard]] bool MayHaveLeftWork(const Attempt& attempt);

// Counts one more attempt that failed but is worth repeating: false when the caller is to give up,
// at the third on a soft mount. A hard-mounted client never gives up; `numTries`, which sets the
// length of its pauses, stops growing at nine.
[[nodiscard]] bool CountAttempt(bool hardMount, int* numTries);

// One call and its budget of attempts: three, or as many as it takes on a hard-mounted client. It
// lives on the calling thread, which sleeps through the pauses and so must hold no lock.
//
//   ServerCall call(client, fid, {.program = DBServerProgramId, .procedure = GetProc});
//   return call.Run([&](RpcBinding* binding) {
//     return Attempt::Of(RpcThr::SendRequest(binding, ...), reply);
//   });
class ServerCall {
 public:
  // `fid` names the container, and must outlive the call.
  ServerCall(VesClient* client, const FidMsg& fid, CallOptions options);

  // Calls `send(binding)` for each attempt. Returns 0 when the last reply is a success, else the
  // server's status, a transport error, EAGAIN when the attempts are used up, or kNoServer. ESTALE
  // is always the server's word. A further Run() draws on the same budget.
  template <class Send>
  [[nodiscard]] int Run(Send&& send) {
    while (RpcBinding* binding = FindServer()) {
      if (const Verdict result = HandleRpcReply(send(binding))) return *result;
    }
    return kNoServer;
  }

  // Run() for a request and a reply without raw data, in the form that the servers accept.
  // `*mayHaveLeftWork`, if given, becomes true once an attempt may have left work behind
  // (MayHaveLeftWork); it is never reset, so it may span several calls of one operation.
  template <class Reply>
  [[nodiscard]] int Exchange(google::protobuf::MessageLite& request, Reply& reply,
                             bool* mayHaveLeftWork = nullptr) {
    if (!FitsInFrame(request)) return E2BIG;
    return Run([&](RpcBinding* binding) {
      const Attempt attempt = SendOnce(binding, request, reply);
      if (mayHaveLeftWork != nullptr && MayHaveLeftWork(attempt)) *mayHaveLeftWork = true;
      return attempt;
    });
  }

  // One attempt of Exchange(), for a Run() that wants a say in the outcome.
  template <class Reply>
  Attempt SendOnce(RpcBinding* binding, google::protobuf::MessageLite& request, Reply& reply) {
    const uint16_t procedure = CurrentProcedure();
    ReplyData sent;
    Attempt attempt = Attempt::Of(SendMessage(binding, procedure, request, &reply, &sent), reply);
    attempt.procedure = procedure;
    attempt.wentOut = sent.requestWentOut;
    attempt.replied = sent.replied;
    return attempt;
  }

 private:
  // The result of the call, or nothing when another attempt is to follow.
  using Verdict = std::optional<int>;

  RpcBinding* FindServer();
  bool SettleForReplica();
  uint16_t CurrentProcedure() const;
  int SendMessage(RpcBinding* binding, uint16_t procedure, google::protobuf::MessageLite& request,
                  ReplyMessage reply, ReplyData* sent);
  Verdict HandleRpcReply(const Attempt& attempt);
  Verdict OnTransportError(const Attempt& attempt);
  Verdict OnMasterReported(int reportErr, int transportErr);
  Verdict OnNoMaster();
  Verdict OnContainerNotOnNode();
  Verdict OnServerRetry();
  bool CountAttempt();
  bool DropServerAndGoOn();
  Verdict RetryAfter(void (*backoff)(int numTries, bool isHardMount), int resultIfExhausted);

  VesClient* const client_;
  CidCache& cidCache_;
  const FidMsg& fid_;
  const CallOptions options_;
  const bool hardMount_;
  bool isUpdate_;
  int numTries_ = 0;

  // Of the latest attempt.
  RpcBinding* binding_ = nullptr;
  int serverId_ = 0;
  uint16_t procedure_ = 0;
};

// The start of any request about the entry `name` of a directory.
template <class Request>
Request EntryRequest(const FidMsg& parent, const char* name) {
  Request request;
  *request.mutable_parent() = parent;
  request.set_name(name);
  return request;
}

// Sends `request` to a file server of `fid`'s container, under the thread's identity unless it has
// credentials already. Returns as ServerCall::Run() does; `mayHaveLeftWork` is as for Exchange().
template <class Request, class Reply>
[[nodiscard]] int CallFileServer(VesClient* client, uint16_t procedure, const FidMsg& fid,
                                 Access access, Request& request, Reply& reply,
                                 bool* mayHaveLeftWork = nullptr) {
  if (!request.has_creds()) AddCredentials(request.mutable_creds());
  return ServerCall(client, fid, {.procedure = procedure, .access = access})
      .Exchange(request, reply, mayHaveLeftWork);
}

}  // namespace vesk::fs
