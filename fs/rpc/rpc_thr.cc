#include "fs/rpc/rpc_thr.h"

#include <semaphore.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "fs/common/base/assert.h"
#include "fs/common/base/fill_waiters.h"
#include "fs/common/base/free_list.h"
#include "fs/common/base/thread.h"
#include "fs/rpc/addresses.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/program.h"
#include "fs/rpc/reply_window.h"
#include "fs/rpc/server.h"
#include "fs/rpc/slab.h"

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

// The bytes of a copied answer: on the heap, or from kMappedAtLeast on, in pages of their own,
// which go back to the system as soon as the answer has left. The heap keeps what a thread freed
// for that thread's next allocations, so a host of many threads that answer large would keep a
// large answer for each of its threads long after they have left.
class AnswerBytes {
 public:
  static constexpr size_t kMappedAtLeast = 1 << 20;

  AnswerBytes() = default;
  AnswerBytes(const AnswerBytes&) = delete;
  AnswerBytes& operator=(const AnswerBytes&) = delete;
  ~AnswerBytes() { Unmap(); }

  // Empties it, with room for `capacity` bytes.
  void Start(size_t capacity) {
    Unmap();
    heap_.clear();
    if (capacity >= kMappedAtLeast) {
      void* pages =
          mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (pages != MAP_FAILED) {
        mapped_ = {static_cast<uint8_t*>(pages), capacity};
        return;
      }
    }
    heap_.reserve(capacity);
  }

  // The next `length` bytes, within the room that Start made, for the caller to write.
  uint8_t* Extend(size_t length) {
    if (mapped_.empty()) {
      heap_.resize(heap_.size() + length);
      return reinterpret_cast<uint8_t*>(heap_.data() + heap_.size() - length);
    }
    VESK_ASSERT(mappedUsed_ + length <= mapped_.size());
    mappedUsed_ += length;
    return mapped_.data() + mappedUsed_ - length;
  }

  // Copies `piece` behind what it holds, within the room that Start made; on the heap without
  // filling the room first.
  void Append(const iovec& piece) {
    if (piece.iov_len == 0) return;
    if (mapped_.empty()) {
      heap_.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
    } else {
      std::memcpy(Extend(piece.iov_len), piece.iov_base, piece.iov_len);
    }
  }

  std::span<const uint8_t> bytes() const {
    if (!mapped_.empty()) return mapped_.first(mappedUsed_);
    return {reinterpret_cast<const uint8_t*>(heap_.data()), heap_.size()};
  }

  // Lets go of all, but for a heap buffer of up to `kept` bytes.
  void Release(size_t kept) {
    Unmap();
    if (heap_.capacity() > kept) {
      std::string().swap(heap_);
    } else {
      heap_.clear();
    }
  }

 private:
  void Unmap() {
    if (mapped_.empty()) return;
    munmap(mapped_.data(), mapped_.size());
    mapped_ = {};
    mappedUsed_ = 0;
  }

  std::string heap_;
  std::span<uint8_t> mapped_;
  size_t mappedUsed_ = 0;
};

// A reply that the transport holds for the thread that made it: its message, serialised on that
// thread, and a copy of its raw data, in one buffer. It is recycled on the RPC thread once the
// reply has been written or has failed, and an idle one keeps a buffer of an ordinary size, so that
// such replies cost no allocation.
class HandedReply {
 public:
  static HandedReply* Get() { return Idle().Get(); }

  // Takes what the reply consists of. ESTALE, -EINVAL, -E2BIG or ENOMEM when it cannot leave, as
  // the caller may be told at once; the request must then still be ended.
  int Take(RpcCallContext* ctx, const MessageLite* reply, std::span<const iovec> data) {
    rpcWA_.Begin(ctx->binding, Recycle, this);
    // The caller may serve no queue, which nobody would run.
    rpcWA_.srcCpuQid_ = GlobalDispatch::CpuQ_Rpc;
    const size_t msgLen = reply != nullptr ? reply->ByteSizeLong() : 0;
    if (const int err = ctx->localWA != nullptr ? 0 : KnownFailure(*ctx, reply, msgLen, data)) {
      rpcWA_.context = ctx;
      return err;
    }
    transitBytes_ = msgLen + TotalLength(data);
    RepliesInTransit::Get().Enter(transitBytes_);
    RawData copied;
    try {
      copied = reply != nullptr ? Copy(*reply, msgLen, data) : Copy(data);
    } catch (const std::bad_alloc&) {
      // The answer will never reach the RPC thread to leave the transit, where later answers
      // would wait for room for ever.
      RepliesInTransit::Get().Leave(transitBytes_);
      rpcWA_.context = ctx;
      return ENOMEM;
    }
    // A sealed message needs no check byte.
    if (!ctx->binding->secure() && LeadsWithMessage(nullptr, copied)) {
      copied.firstXor = ComputeXor(BytesOf(copied.pieces.front()));
    }
    rpcWA_.SetReply(ctx, nullptr, copied);
    return 0;
  }

  // Has the RPC thread send the reply that was taken, or else end its request without one.
  void Hand(int err) { PostToRpcThread(&rpcWA_, err == 0 ? Send : EndUnanswered); }
  // Puts back one whose reply was never handed over.
  static void PutBack(HandedReply* reply) { Recycle(reply, 0); }

  HandedReply* next = nullptr;

 private:
  // What an idle one keeps.
  static constexpr size_t kKeptBytes = 4 << 10;

  static FreeList<HandedReply>& Idle() {
    static auto& idle = *new FreeList<HandedReply>(BaseSlab::DefaultMaxFreeSize /
                                                   (sizeof(HandedReply) + kKeptBytes));
    return idle;
  }

  static int KnownFailure(const RpcCallContext& ctx, const MessageLite* reply, size_t msgLen,
                          std::span<const iovec> data) {
    RpcBinding& binding = *ctx.binding;
    if (binding.LostItsConnections()) return ESTALE;
    // Only a message is sealed, and several pieces have none to stand in for.
    if (binding.secure() && reply == nullptr && data.size() > 1) return -EINVAL;
    const bool pieceIsMessage = reply == nullptr && data.size() == 1;
    const size_t dataLen = TotalLength(data);
    return -CheckFits(binding.secure(), binding.secure(), pieceIsMessage ? dataLen : msgLen,
                      pieceIsMessage ? 0 : dataLen);
  }

  RawData Copy(const MessageLite& reply, size_t msgLen, std::span<const iovec> data) {
    // At once, so that appending the data copies the message no second time.
    bytes_.Start(msgLen + TotalLength(data));
    reply.SerializeWithCachedSizesToArray(bytes_.Extend(msgLen));
    Append(data);
    const std::span<const uint8_t> all = bytes_.bytes();
    pieces_ = {PieceOf(all.first(msgLen)), PieceOf(all.subspan(msgLen))};
    return {.pieces = std::span(pieces_).first(all.size() > msgLen ? 2 : 1), .messageFirst = true};
  }

  // Keeps what tells the pieces apart: a lone piece stands in for the message, and several follow
  // none.
  RawData Copy(std::span<const iovec> data) {
    bytes_.Start(TotalLength(data));
    Append(data);
    const std::span<const uint8_t> all = bytes_.bytes();
    const size_t firstLen = data.empty() ? 0 : data.front().iov_len;
    pieces_ = {PieceOf(all.first(firstLen)), PieceOf(all.subspan(firstLen))};
    return {.pieces = std::span(pieces_).first(std::min<size_t>(data.size(), pieces_.size()))};
  }

  void Append(std::span<const iovec> data) {
    for (const iovec& piece : data) bytes_.Append(piece);
  }

  // The host's answers are what may weigh the most, so each is kept within the bound of all
  // replies at once; no connection's work is under way here.
  static void Send(void* wa, int /*err*/) {
    auto* reply = static_cast<RpcWorkArea*>(wa);
    // Read first, since the reply may be recycled, and taken by another thread, once it is queued.
    const size_t transit = static_cast<HandedReply*>(reply->cbarg_)->transitBytes_;
    reply->callBinding->channel().NewReply(reply);
    RepliesInTransit::Get().Leave(transit);
    AllReplies::Get().KeepWithinBound();
  }

  static void EndUnanswered(void* wa, int /*err*/) {
    auto* reply = static_cast<RpcWorkArea*>(wa);
    RpcCallContext::Ptr ctx(std::exchange(reply->context, nullptr));
    (void)reply->callBinding->channel().ReleaseRequest(std::move(ctx));
    Complete(reply, 0);
  }

  static void Recycle(void* self, int /*err*/) {
    auto* reply = static_cast<HandedReply*>(self);
    reply->bytes_.Release(kKeptBytes);
    Idle().Put(reply);
  }

  RpcWorkArea rpcWA_;
  size_t transitBytes_ = 0;  // What it weighs for RepliesInTransit, from Take until Send.
  AnswerBytes bytes_;
  std::array<iovec, 2> pieces_;
};

// The requests that wait for a fetching thread, and the threads that wait for a request, the
// latest first. A request goes straight to a waiting thread, which wakes as from RpcThrWorkArea:
// one system call on each side, and no lock to wake up into.
//
// Requests wait in rounds, and are fetched round by round, oldest first in each. A connection has
// one request in each round, the next in the round after, so that the many calls in hand of one
// connection hold back that connection's own and nobody else's; each of the process's own requests
// waits as if it came on a connection of its own. No request joins the round under way, so that
// it always ends: new connections, or the process's own calls, would otherwise keep it going for
// as long as they came, and hold back every connection's next request.
class FetchQueue {
 public:
  static FetchQueue& Get() {
    static auto& queue = *new FetchQueue;
    return queue;
  }

  void Push(RpcCallContext* ctx) {
    uint64_t* const next = std::exchange(ctx->nextFetchRound, nullptr);
    Waiter* waiter;
    {
      std::lock_guard lock(mutex_);
      waiter = idle_.PopFront();
      if (waiter == nullptr) {
        // Never in or behind the round under way, nor out of the ring. Either keeps the
        // connection's order: each round is first in, first out, and no request of the connection
        // that still waits is in a later round.
        const uint64_t earliest = round_ + 1;
        uint64_t round = earliest;
        if (next != nullptr) {
          round = std::clamp(*next, earliest, round_ + kRounds - 1);
          *next = round + 1;
        }
        rounds_[round % kRounds].PushBack(ctx);
        ++waiting_;
        return;
      }
    }
    waiter->ctx = ctx;
    sem_post(&waiter->ready);
  }

  // Tells the RPC thread that a request of a peer no longer waits for the host, before the caller
  // can post anything that ends it. One of this process's own, which counts against nothing, may
  // end before the RPC thread would run.
  RpcCallContext* Pop() {
    RpcCallContext* ctx = TakeOrWait();
    const auto taken = [](void* arg, int /*err*/) {
      auto* request = static_cast<RpcCallContext*>(arg);
      request->binding->channel().RequestTaken(*request);
    };
    if (ctx->charged) {
      GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, taken, ctx, 0, 0, &ctx->takenWA);
    }
    return ctx;
  }

  // Takes out the requests that `picks` chooses, which no thread has taken yet.
  template <typename Picks>
  IntrusiveQueue<RpcCallContext> Withdraw(Picks picks) {
    IntrusiveQueue<RpcCallContext> withdrawn;
    std::lock_guard lock(mutex_);
    for (IntrusiveQueue<RpcCallContext>& round : rounds_) {
      IntrusiveQueue<RpcCallContext> kept;
      while (RpcCallContext* ctx = round.PopFront()) {
        if (!picks(*ctx)) {
          kept.PushBack(ctx);
          continue;
        }
        withdrawn.PushBack(ctx);
        --waiting_;
      }
      round.Append(kept);
    }
    return withdrawn;
  }

  size_t Waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

 private:
  // A thread in Pop, on whose stack this lives.
  struct Waiter {
    Waiter() { sem_init(&ready, 0, 0); }
    ~Waiter() { sem_destroy(&ready); }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    sem_t ready;
    RpcCallContext* ctx = nullptr;  // Set by Push before it posts `ready`.
    Waiter* next = nullptr;
  };

  RpcCallContext* TakeOrWait() {
    Waiter waiter;
    {
      std::lock_guard lock(mutex_);
      // Threads wait only while no request does.
      if (waiting_ > 0) {
        // Every request that waits is in the round under way or one of the next.
        while (rounds_[round_ % kRounds].empty()) ++round_;
        --waiting_;
        return rounds_[round_ % kRounds].PopFront();
      }
      idle_.PushFront(&waiter);
    }
    // A thread cancelled in its wait leaves the line, and passes on a request that was already on
    // its way to it, since its waiter goes with its stack.
    FillGuard cancelled([&] { Leave(&waiter); });
    while (sem_wait(&waiter.ready) != 0) {
    }
    cancelled.Finish();
    return waiter.ctx;
  }

  void Leave(Waiter* waiter) {
    {
      std::lock_guard lock(mutex_);
      IntrusiveQueue<Waiter> others;
      bool waits = false;
      while (Waiter* idle = idle_.PopFront()) {
        if (idle == waiter) {
          waits = true;
        } else {
          others.PushBack(idle);
        }
      }
      idle_.Append(others);
      if (waits) return;
    }
    // Push has taken it out of the line, and posts once it has handed over the request.
    while (sem_wait(&waiter->ready) != 0) {
    }
    PutBack(waiter->ctx);
  }

  // A request that went to a thread that has left, before all that wait.
  void PutBack(RpcCallContext* ctx) {
    Waiter* waiter;
    {
      std::lock_guard lock(mutex_);
      waiter = idle_.PopFront();
      if (waiter == nullptr) {
        rounds_[round_ % kRounds].PushFront(ctx);
        ++waiting_;
        return;
      }
    }
    waiter->ctx = ctx;
    sem_post(&waiter->ready);
  }

  // More than the calls that a connection has in hand at once, so that its requests that wait are
  // all in rounds of their own.
  static constexpr uint64_t kRounds = 256;
  static_assert(kRounds > ReplyWindow::kMostInHand);

  std::mutex mutex_;  // A leaf. Guards the rest.
  std::array<IntrusiveQueue<RpcCallContext>, kRounds> rounds_;
  uint64_t round_ = 0;  // Under way: no request waits in an earlier one.
  size_t waiting_ = 0;
  IntrusiveQueue<Waiter> idle_;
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
