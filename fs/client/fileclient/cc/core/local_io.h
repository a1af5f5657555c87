#pragma once

#include <cstdint>

#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {

// Whether file data for this server may go through the shared pool instead of the socket.
inline bool SharesMemoryWith(const RpcBinding* binding) {
  return binding->peerLocal() && configuredLocalIO;
}

// A call that names shared pages must not time out: the server might still be using them.
constexpr uint16_t LocalProcedure(uint16_t procedure) {
  return procedure | RpcBinding::kDoNotTimeoutBit;
}

// Whether a call that named shared pages ended with `transportErr` after the server may have
// received it, and without its answer. Such a server may still fill or read the pages at any time.
// A request that the transport wrote whole may have arrived whatever the error says; an answer,
// even a rejection, shows that the server is done with the pages.
inline bool ServerMayStillUsePages(int transportErr, const ReplyData& sent) {
  return transportErr != 0 && !sent.replied &&
         (sent.requestWentOut || !CannotHaveGoneOut(transportErr));
}

// What a read or a write gives, unlike other calls, when its container has no server.
inline constexpr int kNoDataServer = -1;

}  // namespace vesk::fs
