/*
 * Prepares a work area for one operation, delivers its reply and hands it back. Begin() comes
 * first, since it resets the fields that SetRequest() or SetReply() then fills in. TakeReply()
 * only stores the message and returns a result; Complete() runs the caller's callback, on the
 * queue where Begin() was called.
 */
#include "fs/rpc/work_area.h"

#include <cerrno>
#include <new>

#include "fs/rpc/binding.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/program.h"

namespace vesk::fs {
namespace {

void DropContext(void* ctx, int /*err*/) {
  RpcCallContext::Recycler()(static_cast<RpcCallContext*>(ctx));
}

}  // namespace

void RpcWorkArea::Init() {
  DeInit();
  outMsg = nullptr;
  replyMsg = nullptr;
  envCB = nullptr;
  data = {};
  isReply_ = isAuthRequest_ = doNotTimeout_ = pinned_ = keepsPlace_ = responseReceived_ = wentOut_ =
      replied_ = false;
  encryptMsg_ = true;
  relCB_ = nullptr;
}

void RpcWorkArea::DeInit() {
  moreToRead = 0;
  // The exchange makes a repeated call harmless: Init() and the destructor both come here, yet a
  // context is posted for recycling once. It travels on its own `globalWA`, so this work area may
  // be reused or destroyed meanwhile.
  if (RpcCallContext* unread = std::exchange(context, nullptr)) {
    GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, DropContext, unread, 0, 0,
                              &unread->globalWA);
  }
}

void RpcWorkArea::Begin(RpcBinding* binding, CallbackFunc* doneCB, void* cbarg) {
  Init();
  callBinding = binding;
  doneCB_ = doneCB;
  cbarg_ = cbarg;
  srcCpuQid_ = GlobalDispatch::GetMyQid();
  timeoutSeconds_ = std::max(RpcBinding::TimeoutSeconds(), 1);
}

void RpcWorkArea::SetRequest(uint16_t program, uint16_t procedure, const MessageLite* request,
                             const RawData& rawData, uint32_t timeoutSeconds, ReplyMessage reply) {
  programId = program;
  // The no-timeout flag travels as a bit of the procedure number and must be stripped before the
  // number is used.
  procedureId = procedure & ~RpcBinding::kDoNotTimeoutBit;
  doNotTimeout_ = (procedure & RpcBinding::kDoNotTimeoutBit) != 0;
  outMsg = request;
  data = rawData;
  timeoutSeconds_ = timeoutSeconds;
  replyMsg = reply;
}

void RpcWorkArea::SetReply(RpcCallContext* ctx, const MessageLite* reply, const RawData& rawData) {
  isReply_ = true;
  context = ctx;
  programId = static_cast<uint16_t>(ctx->program->programId());
  procedureId = ctx->procedureId;
  outMsg = reply;
  data = rawData;
}

int RpcWorkArea::TakeReply(std::span<const uint8_t> message, uint32_t dataLen, bool partial) const {
  // This runs on the RPC thread, which an exception would end: a reply that finds no memory fails
  // its own call and no other, and leaves the caller a message that it may use again.
  try {
    if (replyMsg) {
      const bool parsed = partial ? replyMsg->ParsePartialFromArray(
                                        message.data(), static_cast<int>(message.size()))
                                  : ParseMessage(message, replyMsg.get());
      return parsed ? 0 : EPROTO;
    }
    // Without a message to parse into, a reply with raw data is refused; one without data succeeds
    // even if nobody takes its bytes.
    if (dataLen > 0) return EPROTO;
    if (envCB != nullptr) (*envCB)(message);
  } catch (const std::bad_alloc&) {
    if (replyMsg) replyMsg.Empty();
    return ENOMEM;
  }
  return 0;
}

void RunOnQueue(unsigned qid, CallbackFunc* cb, void* arg, int err, GlobalDispatchWA* item) {
  constexpr unsigned kPostEvery = 64;
  thread_local unsigned inlineRuns = 0;
  // The count is per thread: 63 callbacks run inline and the 64th is posted, which lets a chain of
  // completions unwind its stack.
  if (qid != GlobalDispatch::CpuQ_Rpc && qid == GlobalDispatch::GetMyQid() &&
      // Nobody would ever run what is posted to the queue of the unbound threads.
      (qid == GlobalDispatch::CpuQ_None || ++inlineRuns % kPostEvery != 0)) {
    cb(arg, err);
  } else {
    GlobalDispatch::ExecuteAt(qid, cb, arg, err, 0, item);
  }
}

void Complete(RpcWorkArea* wa, int err) {
  // `doneCB_` is cleared before the callback runs, and `wa` is not touched afterwards, because the
  // callback may start another operation on it or free it.
  RunOnQueue(wa->srcCpuQid_, std::exchange(wa->doneCB_, nullptr), wa->cbarg_, err, &wa->globalWA);
}

}  // namespace vesk::fs
