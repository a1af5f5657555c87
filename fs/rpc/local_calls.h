#pragma once

// Calls to the programs of this very process. They run on the thread of whoever makes the next
// move, and touch only the context and the two work areas, which `localWA` links. They never time
// out.

#include "fs/rpc/call_context.h"

namespace vesk::fs {

// The caller gets ENOSYS when the program is not served or the request is too big, and ENOMEM when
// memory runs out before the program has the call. Whatever the program throws after that comes
// out of here, as from any other step of its queue.
void LocalRequest(RpcBinding* binding, RpcWorkArea* wa);

// Completes the caller and `replyWA`, the latter only once its raw data has been taken or dropped;
// both with ENOMEM when memory runs out before the caller has the reply.
void LocalReply(RpcWorkArea* replyWA);

void LocalReject(RpcCallContext::Ptr ctx);

// Copies the sender's pieces into those of `wa`.
void LocalGetData(RpcCallContext* ctx, RpcWorkArea* wa);

}  // namespace vesk::fs
