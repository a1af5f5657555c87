#include "fs/rpc/local_calls.h"

#include <cerrno>
#include <new>

#include "fs/rpc/binding.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/program.h"
#include "fs/rpc/stats.h"

namespace vesk::fs {
namespace {

// What the caller and the replier get when a reply's bytes are not the expected message.
constexpr int kErrLocalParse = -2;

bool FlattenMsgIntoContext(const RpcWorkArea& wa, RpcCallContext* ctx) {
  const size_t dataLen = TotalLength(wa.data.pieces);
  if (wa.outMsg == nullptr) {
    if (dataLen > FramePrefix::MaxMsgLenExtended) {
      RpcPrint("localrpc: iov data len %zu too large\n", dataLen);
      return false;
    }
    ctx->decryptedMsg = ctx->msg.Reset(dataLen);
    const iovec whole = PieceOf(ctx->decryptedMsg);
    return CopyPieces(wa.data.pieces, {&whole, 1});
  }
  const size_t msgLen = wa.outMsg->ByteSizeLong();
  if (msgLen > FramePrefix::kMaxMsgLen) {
    RpcPrint("localrpc: msglen %zu too large\n", msgLen);
    return false;
  }
  wa.outMsg->SerializeWithCachedSizesToArray(ctx->msg.Reset(msgLen).data());
  ctx->decryptedMsg = ctx->msg.bytes();
  ctx->dataLen = dataLen;
  return true;
}

void CompleteCaller(RpcWorkArea* wa, int err) {
  if (wa->relCB_ != nullptr) wa->relCB_(wa->cbarg_, err);
  Complete(wa, err);
}

// The bytes of the replier's message. They stand for a copy of it, so the required fields are not
// asked for.
int GiveSerializedToCaller(std::span<const uint8_t> bytes, uint32_t dataLen,
                           const RpcWorkArea& caller) {
  return caller.TakeReply(bytes, dataLen, /*partial=*/true);
}

int GiveMessageToCaller(const RpcWorkArea& reply, uint32_t dataLen, const RpcWorkArea& caller) {
  ScratchSpace scratch;
  reply.outMsg->SerializeWithCachedSizesToArray(scratch.Reset(reply.outMsg->ByteSizeLong()).data());
  return GiveSerializedToCaller(scratch.bytes(), dataLen, caller);
}

int GivePieceToCaller(const iovec& piece, const RpcWorkArea& caller) {
  if (caller.TakeReply(BytesOf(piece), 0) == 0) return 0;
  RpcPrint("local reply: parse from IOV failed\n");
  return kErrLocalParse;
}

int GiveReplyToCaller(const RpcWorkArea& reply, uint32_t dataLen, const RpcWorkArea& caller) {
  if (reply.outMsg != nullptr) return GiveMessageToCaller(reply, dataLen, caller);
  if (!LeadsWithMessage(nullptr, reply.data)) return caller.TakeReply({}, dataLen);
  const iovec& lead = reply.data.pieces.front();
  if (reply.data.messageFirst) return GiveSerializedToCaller(BytesOf(lead), dataLen, caller);
  return GivePieceToCaller(lead, caller);
}

}  // namespace

void LocalRequest(RpcBinding* binding, RpcWorkArea* wa) {
  RpcCallContext::Ptr ctx;
  RpcProgram* program = LookupProgram(wa->programId);
  // All that it allocates comes before the program has the call, so only that ends the call when
  // memory runs out. What the program throws once it has the call is its own: the caller may have
  // been answered by then. The caller is told outside, so that nothing it does is caught here.
  int err = 0;
  try {
    ctx = RpcCallContext::Alloc();
    if (program == nullptr || !FlattenMsgIntoContext(*wa, ctx.get())) {
      err = ENOSYS;
    } else {
      RPC_TRACE(kTraceCalls, ">LRpc %s %d.%d len:%zu dlen:%d\n",
                PeerText(binding->GetPeer()).c_str(), wa->programId, wa->procedureId,
                ctx->decryptedMsg.size(), ctx->dataLen);
    }
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  if (err != 0) {
    CompleteCaller(wa, err);
    return;
  }
  ctx->binding = binding;
  ctx->program = program;
  ctx->procedureId = wa->procedureId;
  ctx->hdr.set_request(true);
  ctx->allowImpersonation = true;
  ctx->localWA = wa;
  serverStats->rpc.localCallsRecd.Add();
  program->DispatchNewCall(ctx.release());
}

void LocalReply(RpcWorkArea* replyWA) {
  RpcCallContext::Ptr ctx(std::exchange(replyWA->context, nullptr));
  RpcWorkArea* caller = std::exchange(ctx->localWA, nullptr);
  ctx->dataLen = TotalLength(PiecesAfterMessage(replyWA->outMsg, replyWA->data));
  // A caller that is not given the reply must still be told, since it has no time-out to end its
  // wait; and so must the replier, to have its work area back.
  int err;
  try {
    RPC_TRACE(kTraceCalls, ">Lreply %s %d.%d\n", PeerText(ctx->binding->GetPeer()).c_str(),
              replyWA->programId, replyWA->procedureId);
    err = GiveReplyToCaller(*replyWA, ctx->dataLen, *caller);
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  caller->replied_ = true;
  if (err != 0 || ctx->dataLen == 0) {
    CompleteCaller(caller, err);
    Complete(replyWA, err);
    return;
  }
  ctx->hdr.set_request(false);
  ctx->localWA = replyWA;
  caller->moreToRead = ctx->dataLen;
  caller->context = ctx.release();
  CompleteCaller(caller, 0);
}

void LocalReject(RpcCallContext::Ptr ctx) {
  RpcWorkArea* caller = std::exchange(ctx->localWA, nullptr);
  caller->replied_ = true;
  CompleteCaller(caller, ENOSYS);
}

void LocalGetData(RpcCallContext* ctx, RpcWorkArea* wa) {
  const RpcWorkArea& sender = *ctx->localWA;
  const bool fits = ctx->dataLen == 0 ||
                    CopyPieces(PiecesAfterMessage(sender.outMsg, sender.data), wa->data.pieces);
  if (!ctx->hdr.request()) RpcCallContext::Recycler()(ctx);
  Complete(wa, fits ? 0 : EPROTO);
}

}  // namespace vesk::fs
