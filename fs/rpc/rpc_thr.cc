#include "fs/rpc/rpc_thr.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "fs/common/base/fill_waiters.h"
#include "fs/common/base/thread.h"
#include "fs/rpc/addresses.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/fetch_queue.h"
#include "fs/rpc/handed_reply.h"
#include "fs/rpc/program.h"
#include "fs/rpc/server.h"

namespace vesk::fs {
namespace {

constinit std::mutex startUpMtx;
constinit std::atomic<bool> isInitialized = false;

// One blocking operation. It lives on the stack of the thread that waits for it.
class RpcThrWorkArea {
 public:
  RpcThrWorkArea() { sem_init(&done_, 0, 0); }
  ~RpcThrWorkArea() { sem_destroy(&done_); }

  // Runs `start` on the RPC thread, and returns what it or a later step gives to Wakeup.
  template <typename Start>
  int ScheduleOnServerThreadAndWait(Start start) {
    if (GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) return EDEADLK;
    if (!isInitialized) return ENOTCONN;
    const auto run = [](void* arg, int /*err*/) {
      // The waiter's copy may be gone before this one returns.
      Start own = *static_cast<Start*>(arg);
      own();
    };
    GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, run, &start, 0, 0, &globalWA_);
    while (sem_wait(&done_) != 0) {
    }
    return err_;
  }

  // The work area is gone as soon as this is called.
  static void Wakeup(void* arg, int err) {
    auto* self = static_cast<RpcThrWorkArea*>(arg);
    self->err_ = err;
    sem_post(&self->done_);
  }

 private:
  GlobalDispatchWA globalWA_;
  // Unlike a condition variable it costs one system call on each side, and no lock to wake up into.
  sem_t done_;
  int err_ = 0;
};

struct BlockingCall {
  int Run(RpcBinding* binding, uint16_t programId, uint16_t procedureId, const MessageLite* request,
          std::span<const iovec> data, MessageLite* reply, const RawBytesReceiver* receiver) {
    rpcWA.Begin(binding, ReplyReady, this);
    rpcWA.SetRequest(programId, procedureId, request, {data}, rpcWA.timeoutSeconds_, reply);
    rpcWA.envCB = receiver;
    rpcWA.srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
    return waiter.ScheduleOnServerThreadAndWait(
        [binding, wa = &rpcWA] { binding->channel().NewCall(wa); });
  }

  static void ReplyReady(void* arg, int err) {
    auto* call = static_cast<BlockingCall*>(arg);
    // Before the data read, which starts afresh in the same work area.
    call->wentOut = call->rpcWA.wentOut_;
    call->replied = call->rpcWA.replied_;
    if (err == 0 && call->rpcWA.moreToRead > 0) {
      call->ReadData();
    } else {
      RpcThrWorkArea::Wakeup(&call->waiter, err);
    }
  }

  void ReadData() {
    RpcBinding* binding = rpcWA.callBinding;
    dataLen = rpcWA.moreToRead;
    RPC_TRACE(kTraceCalls, "RPC: getdata: %s %d.%d mtr:%d\n", PeerText(binding->GetPeer()).c_str(),
              rpcWA.programId, rpcWA.procedureId, dataLen);
    std::span<const iovec> pieces;
    if (replyData != nullptr) {
      pieces = replyData->supplier ? replyData->supplier(dataLen) : replyData->pieces;
    }
    binding->GetData(rpcWA.context, pieces, RpcThrWorkArea::Wakeup, &waiter, &rpcWA);
  }

  const ReplyData* replyData = nullptr;
  uint32_t dataLen = 0;
  bool wentOut = false;
  bool replied = false;
  RpcThrWorkArea waiter;
  RpcWorkArea rpcWA;
};

void ServeFetchedCalls() {
  for (;;) {
    RpcCallContext* ctx = RpcThr::FetchNewCall();
    ctx->program->RequestArrived(ctx->binding, ctx, ctx->procedureId, ctx->decryptedMsg.size(),
                                 ctx->decryptedMsg.data());
  }
}

}  // namespace

int RpcThr::Initialize(uint16_t port, const char* clusterName, int numThreads,
                       std::span<const int> programIds) {
  std::lock_guard lock(startUpMtx);
  if (isInitialized) return port;

  auto server = std::make_unique<RpcServer>(clusterName);
  const int chosen = server->ListenOn(port, /*isWellKnownServer=*/false);
  if (chosen < 0) return chosen;
  std::for_each(programIds.begin(), programIds.end(), ExportProgramId);
  const int startErr = server->Start();
  // Even a start that fails may leave the accept thread using the server.
  if (g_Server == server.get()) static_cast<void>(server.release());
  if (startErr != 0) return -startErr;

  isInitialized = true;
  for (int i = 0; i < numThreads; ++i) {
    if (const int err = StartDetachedThread("vesk-fetch", ServeFetchedCalls)) return -err;
  }
  return chosen;
}

bool RpcThr::IsInitialized() { return isInitialized; }

int RpcThr::GetLocalIpAddresses(uint32_t* ips, int max) {
  const std::span<const uint32_t> advertised = LocalAddresses::Get().advertised();
  const int count = std::clamp(max, 0, static_cast<int>(advertised.size()));
  std::copy_n(advertised.begin(), count, ips);
  return count;
}

int RpcThr::SendRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                        const MessageLite* request, MessageLite* reply) {
  return SendRequest(binding, programId, procedureId, request, {}, reply, nullptr);
}

int RpcThr::SendRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                        const MessageLite* request, std::span<const iovec> data, MessageLite* reply,
                        ReplyData* replyData) {
  BlockingCall call;
  call.replyData = replyData;
  const int err = call.Run(binding, programId, procedureId, request, data, reply, nullptr);
  if (replyData != nullptr) {
    replyData->received = err == 0 ? call.dataLen : 0;
    replyData->requestWentOut = call.wentOut;
    replyData->replied = call.replied;
  }
  return err;
}

int RpcThr::SendRawRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                           std::span<const uint8_t> request, const RawBytesReceiver& receiver) {
  const iovec piece = PieceOf(request);
  BlockingCall call;
  return call.Run(binding, programId, procedureId, nullptr, {&piece, 1}, nullptr, &receiver);
}

void RpcThr::ExportProgram(RpcProgram* program) {
  program->SetDispatcher([](RpcBinding*, RpcCallContext* ctx) { FetchQueue::Get().Push(ctx); });
  fs::ExportProgram(program, GlobalDispatch::CpuQ_Rpc);
}

void RpcThr::ExportProgramId(int programId) {
  if (programId != RpcProgram::ReservedProgramId) ExportProgram(new RpcProgram(programId));
}

RpcCallContext* RpcThr::FetchNewCall() { return FetchQueue::Get().Pop(); }

size_t RpcThr::RequestsWaiting() { return FetchQueue::Get().Waiting(); }

void RpcThr::LetUnfetchedGo(const RpcBinding* binding, uint32_t epoch, uint32_t connId) {
  IntrusiveQueue<RpcCallContext> unfetched =
      FetchQueue::Get().Withdraw([&](const RpcCallContext& ctx) {
        return ctx.binding == binding && ctx.bindingEpoch == epoch && ctx.myConnId == connId;
      });
  while (RpcCallContext* ctx = unfetched.PopFront()) {
    (void)ctx->binding->channel().ReleaseRequest(RpcCallContext::Ptr(ctx));
  }
}

namespace {

// Has the RPC thread end a request that never reached a HandedReply.
void EndUnhanded(RpcCallContext* ctx) {
  const auto unanswered = [](void* arg, int /*err*/) {
    RpcCallContext::Ptr request(static_cast<RpcCallContext*>(arg));
    (void)request->binding->channel().ReleaseRequest(std::move(request));
  };
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, unanswered, ctx, 0, 0, &ctx->globalWA);
}

}  // namespace

int RpcThr::SendReply(RpcCallContext* ctx, const MessageLite* reply, std::span<const iovec> data) {
  if (!isInitialized) return ENOTCONN;
  HandedReply* handed;
  try {
    handed = HandedReply::Get();
  } catch (const std::bad_alloc&) {
    EndUnhanded(ctx);
    return ENOMEM;
  }
  // A thread cancelled while it waits for room in transit leaves nothing behind.
  FillGuard cancelled([&] {
    HandedReply::PutBack(handed);
    EndUnhanded(ctx);
  });
  const int err = handed->Take(ctx, reply, data);
  cancelled.Finish();
  handed->Hand(err);
  return err;
}

int RpcThr::SendRawReply(RpcCallContext* ctx, std::span<const uint8_t> reply) {
  const iovec piece = PieceOf(reply);
  return SendReply(ctx, nullptr, {&piece, 1});
}

int RpcThr::RejectCall(RpcCallContext* ctx) {
  ctx->binding->RejectCall(ctx);
  return 0;
}

int RpcThr::RunOnRpcThread(const std::function<void()>& job) {
  RpcThrWorkArea waiter;
  return waiter.ScheduleOnServerThreadAndWait([&] {
    job();
    RpcThrWorkArea::Wakeup(&waiter, 0);
  });
}

}  // namespace vesk::fs
