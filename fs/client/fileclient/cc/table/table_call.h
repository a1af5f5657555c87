// What the table client adds to ServerCall: a limit on the message, and reports of slow servers.
#pragma once

#include <cerrno>
#include <cstdint>

#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/peer.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {

// Returns as ServerCall::Run(send) does, or E2BIG for a `request` that no frame can hold. Calls
// `traceSlow(peer, milliseconds)` if the attempt that succeeded was slow.
template <class Send, class TraceSlow>
[[nodiscard]] int RunTableCall(VesClient* client, const FidMsg& fid, const CallOptions& options,
                               const google::protobuf::MessageLite& request, Send send,
                               TraceSlow traceSlow) {
  if (!FitsInFrame(request)) return E2BIG;
  return ServerCall(client, fid, options).Run([&](RpcBinding* binding) {
    const SlowOpTimer timer;
    const Attempt attempt = send(binding);
    if (const auto ms = timer.Slow(); ms && attempt.err == 0 && attempt.status == 0) {
      traceSlow(PackPeer(binding->LowestPeerIp(), binding->port()), *ms);
    }
    return attempt;
  });
}

// The same for two messages without raw data, under the thread's identity unless the request has
// credentials already.
template <class Request, class Reply>
[[nodiscard]] int CallServer(VesClient* client, const FidMsg& fid, const CallOptions& options,
                             Request& request, Reply& reply) {
  if (!request.has_creds()) AddCredentials(request.mutable_creds());
  const auto send = [&](RpcBinding* binding) {
    return Attempt::Of(
        RpcThr::SendRequest(binding, options.program, options.procedure, &request, &reply), reply);
  };
  return RunTableCall(client, fid, options, request, send, [&](uint64_t peer, int64_t ms) {
    TRACE_ERROR(Client, "RPC %lld.%lld to server %lld.%lld.%lld.%lld:%lld took %lld ms",
                options.program, options.procedure, VESK_PEER_ARGS(peer), ms);
  });
}

// The options of a procedure of the table service.
inline CallOptions DbCall(uint16_t procedure, Access access = Access::kUpdateOrReplica) {
  return {.program = DBServerProgramId, .procedure = procedure, .access = access};
}

}  // namespace vesk::fs
