/*
 * Hands out contexts for received frames from a free list and takes them back when their owning
 * pointer lets go. Blanking happens on the way back, so Alloc passes on whatever the list gives
 * it.
 */
#include "fs/rpc/call_context.h"

#include "fs/common/base/free_list.h"
#include "fs/rpc/frame_reader.h"
#include "fs/rpc/reply_window.h"
#include "fs/rpc/work_area.h"

namespace vesk::fs {
namespace {

FreeList<RpcCallContext>& IdleContexts() {
  constexpr size_t kMaxIdle = 1024;
  // Held by a reference to a heap object that is never deleted, so contexts dropped during process
  // exit still find the list.
  static auto& idle = *new FreeList<RpcCallContext>(kMaxIdle);
  return idle;
}

// Field by field, since the messages keep their memory this way.
void Blank(RpcCallContext& ctx) {
  ctx.binding = nullptr;
  ctx.program = nullptr;
  ctx.procedureId = 0;
  ctx.hdr.Clear();
  ctx.decryptedMsg = ctx.bufferedData = {};
  ctx.dataLen = ctx.bindingEpoch = ctx.myConnId = 0;
  ctx.peerId = 0;
  ctx.allowImpersonation = ctx.validCreds = false;
  ctx.creds.Clear();
  ctx.ticket.reset();
  ctx.state = RpcCallContext::HaveWholeMsg;
  ctx.localWA = nullptr;
  ctx.doNotTimeout = ctx.isAuthRequest = ctx.knowsSessionKey = ctx.charged = false;
  ctx.withProgram = ctx.keepsPlace = false;
  ctx.key.reset();
  ctx.held = {};
  ctx.replyHeld = {};
  ctx.nextFetchRound = nullptr;
  ctx.msg.Reset();
  ctx.plainText.Reset();
}

}  // namespace

RpcCallContext::Ptr RpcCallContext::Alloc() { return Ptr(IdleContexts().Get()); }

void RpcCallContext::Recycler::operator()(RpcCallContext* ctx) const {
  ctx->DiscardData();
  // The releases come before Blank, which wipes `held` and `replyHeld`, the record of what this
  // context counts for.
  ReadBudget::Get().Release(ctx);
  ReplyShare::Release(ctx);
  HandedRequests::Release(ctx);
  Blank(*ctx);
  IdleContexts().Put(ctx);
}

// May run twice, first for the receiver and again on recycling: `localWA` is nulled before
// Complete is called, so a sender is completed only once.
void RpcCallContext::DiscardData() {
  if (reader != nullptr) reader->DiscardData();
  // The sender of a local reply waits until its pieces are no longer needed.
  if (localWA != nullptr && localWA->isReply_) Complete(std::exchange(localWA, nullptr), 0);
}

}  // namespace vesk::fs
