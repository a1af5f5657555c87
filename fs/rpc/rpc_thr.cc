#include "fs/rpc/rpc_thr.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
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

// What a thread that waits for the RPC thread sleeps on, rung once. The thread that rings it does
// so as its last touch, since the waiter may destroy it as soon as it wakes.
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer loses its record of a thread that a cancellation takes out of sem_wait (it
// follows one out of a condition variable's wait), so its builds wait on a condition variable.
class Doorbell {
 public:
  void Ring() {
    const std::lock_guard lock(mutex_);
    rung_ = true;
    ringing_.notify_one();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    ringing_.wait(lock, [this] { return rung_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ringing_;
  bool rung_ = false;
};
#else
// Unlike a condition variable it costs one system call on each side, and no lock to wake up into.
class Doorbell {
 public:
  Doorbell() { sem_init(&rung_, 0, 0); }
  ~Doorbell() { sem_destroy(&rung_); }
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  void Ring() { sem_post(&rung_); }
  // A cancellation point.
  void Wait() {
    while (sem_wait(&rung_) != 0) {
    }
  }

 private:
  sem_t rung_;
};
#endif

// One blocking operation. It lives on the stack of the thread that waits for it.
//
// A thread may be cancelled in its wait, and its stack then unwinds while the RPC thread may still
// hold the operation. So, on its way out, it has the RPC thread end the operation (`cancel`), and
// waits until the RPC thread has done with both the operation and that request of its own.
class RpcThrWorkArea {
 public:
  // Ends the operation of a waiter that has gone, at once or through its later steps, and returns
  // true; or false, to be called again a moment later.
  using Cancel = bool (*)(void* arg);

  // Runs `start` on the RPC thread, and returns what it or a later step gives to Wakeup. `cancel`,
  // when the waiter is cancelled, runs on the RPC thread unless Wakeup came first.
  template <typename Start>
  int ScheduleOnServerThreadAndWait(Start start, Cancel cancel = nullptr,
                                    void* cancelArg = nullptr) {
    if (GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) return EDEADLK;
    if (!isInitialized) return ENOTCONN;
    const auto run = [](void* arg, int /*err*/) {
      // The waiter's copy may be gone before this one returns.
      Start own = *static_cast<Start*>(arg);
      own();
    };
    cancel_ = cancel;
    cancelArg_ = cancelArg;
    CancelledWait cancelled(*this);
    GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, run, &start, 0, 0, &globalWA_);
    done_.Wait();
    cancelled.Finish();
    return err_;
  }

  // The operation has ended, and the RPC thread will not touch it again. The work area may be gone
  // as soon as this returns. RPC thread only.
  static void Wakeup(void* arg, int err) {
    auto* self = static_cast<RpcThrWorkArea*>(arg);
    self->err_ = err;
    self->ended_ = true;
    if (!self->cancelled_) {
      self->done_.Ring();
    } else if (!self->cancelPending_) {
      self->released_.Ring();
    }
  }

  // The waiter has gone. RPC thread only.
  bool Cancelled() const { return cancelled_; }

 private:
  // Ends the wait of a cancelled thread once the RPC thread has let go of it.
  class CancelledWait {
   public:
    explicit CancelledWait(RpcThrWorkArea& waiter) : waiter_(waiter) {}
    CancelledWait(const CancelledWait&) = delete;
    CancelledWait& operator=(const CancelledWait&) = delete;
    ~CancelledWait() {
      if (!finished_) waiter_.LeaveOnCancel();
    }
    void Finish() { finished_ = true; }

   private:
    RpcThrWorkArea& waiter_;
    bool finished_ = false;
  };

  // The first item ran before this one, since one sender's items run in order. The waiter goes once
  // both this and the operation have ended.
  static void CancelOnRpcThread(void* arg, int /*err*/) {
    constexpr uint64_t kRetryMillis = 10;
    auto* self = static_cast<RpcThrWorkArea*>(arg);
    self->cancelPending_ = false;
    if (self->ended_) {
      self->released_.Ring();
      return;
    }
    self->cancelled_ = true;
    if (self->cancel_ != nullptr && !self->cancel_(self->cancelArg_)) {
      self->cancelPending_ = true;
      GlobalDispatch::AddTimed(kRetryMillis, CancelOnRpcThread, self, 0, 0, &self->cancelWA_);
    }
  }

  // A thread that acts on a cancellation is cancelled no more, so this wait runs to its end.
  void LeaveOnCancel() {
    GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, CancelOnRpcThread, this, 0, 0, &cancelWA_);
    released_.Wait();
  }

  GlobalDispatchWA globalWA_;
  GlobalDispatchWA cancelWA_;
  Doorbell done_;
  Doorbell released_;  // For a cancelled waiter.
  int err_ = 0;
  Cancel cancel_ = nullptr;
  void* cancelArg_ = nullptr;
  // RPC thread only.
  bool ended_ = false;
  bool cancelled_ = false;
  bool cancelPending_ = false;  // A cancellation is to be tried again.
};

struct BlockingCall {
  int Run(RpcBinding* binding, uint16_t programId, uint16_t procedureId, const MessageLite* request,
          std::span<const iovec> data, ReplyMessage reply, const RawBytesReceiver* receiver) {
    rpcWA.Begin(binding, ReplyReady, this);
    rpcWA.SetRequest(programId, procedureId, request, {data}, rpcWA.timeoutSeconds_, reply);
    rpcWA.envCB = receiver;
    rpcWA.srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
    const int err = waiter.ScheduleOnServerThreadAndWait(
        [this, binding] {
          try {
            binding->channel().NewCall(&rpcWA);
          } catch (const std::bad_alloc&) {
            EndAfterException(ENOMEM);
          }
        },
        Cancel, this);
    if (thrown) std::rethrow_exception(thrown);
    return err;
  }

  static void ReplyReady(void* arg, int err) {
    auto* call = static_cast<BlockingCall*>(arg);
    // Before the data read, which starts afresh in the same work area.
    call->wentOut = call->rpcWA.wentOut_;
    call->replied = call->rpcWA.replied_;
    if (err != 0 || call->rpcWA.moreToRead == 0 || call->waiter.Cancelled()) {
      RpcThrWorkArea::Wakeup(&call->waiter, err);
      return;
    }
    std::span<const iovec> pieces;
    try {
      pieces = call->Pieces();
    } catch (...) {
      // The caller's own, to be thrown on its own thread. The unread data goes with the work area.
      call->thrown = std::current_exception();
      RpcThrWorkArea::Wakeup(&call->waiter, ENOMEM);
      return;
    }
    call->ReadData(pieces);
  }

  // The caller has gone: a call still under way ends here, and one whose completion is on its way
  // ends there.
  static bool Cancel(void* arg) {
    auto* call = static_cast<BlockingCall*>(arg);
    if (!IntrusiveList<RpcWorkArea, InChannel>::IsLinked(&call->rpcWA)) return true;
    return call->rpcWA.callBinding->channel().EndForGoneCaller(&call->rpcWA, ECANCELED);
  }

  // What NewCall had done when it threw is undone as a failed call.
  void EndAfterException(int err) {
    if (IntrusiveList<RpcWorkArea, InChannel>::IsLinked(&rpcWA)) {
      rpcWA.callBinding->channel().CallAllCBs(&rpcWA, err);
    } else {
      RpcThrWorkArea::Wakeup(&waiter, err);
    }
  }

  // Where the raw data goes. May throw, since it may run the caller's supplier.
  std::span<const iovec> Pieces() {
    dataLen = rpcWA.moreToRead;
    if (replyData == nullptr) return {};
    return replyData->supplier ? replyData->supplier(dataLen) : replyData->pieces;
  }

  void ReadData(std::span<const iovec> pieces) {
    RpcBinding* binding = rpcWA.callBinding;
    RPC_TRACE(kTraceCalls, "RPC: getdata: %s %d.%d mtr:%d\n", PeerText(binding->GetPeer()).c_str(),
              rpcWA.programId, rpcWA.procedureId, dataLen);
    binding->GetData(rpcWA.context, pieces, RpcThrWorkArea::Wakeup, &waiter, &rpcWA);
  }

  const ReplyData* replyData = nullptr;
  uint32_t dataLen = 0;
  bool wentOut = false;
  bool replied = false;
  std::exception_ptr thrown;  // By what the caller gave to run on the RPC thread.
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
                        const MessageLite* request, ReplyMessage reply) {
  return SendRequest(binding, programId, procedureId, request, {}, reply, nullptr);
}

int RpcThr::SendRequest(RpcBinding* binding, uint16_t programId, uint16_t procedureId,
                        const MessageLite* request, std::span<const iovec> data, ReplyMessage reply,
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
  std::exception_ptr thrown;
  const int err = waiter.ScheduleOnServerThreadAndWait([&] {
    try {
      job();
    } catch (...) {
      thrown = std::current_exception();  // The caller's, not the RPC thread's.
    }
    RpcThrWorkArea::Wakeup(&waiter, 0);
  });
  if (thrown) std::rethrow_exception(thrown);
  return err;
}

}  // namespace vesk::fs
