#include "fs/rpc/handed_reply.h"

#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "fs/common/base/assert.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/dispatch/dispatch.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/reply_window.h"
#include "fs/rpc/slab.h"

namespace vesk::fs {

// ---- RepliesInTransit.

RepliesInTransit& RepliesInTransit::Get() {
  static auto& inTransit = *new RepliesInTransit;
  return inTransit;
}

void RepliesInTransit::Enter(size_t bytes) {
  std::unique_lock lock(mutex_);
  Lane& lane = LaneOf(bytes);
  if (GlobalDispatch::GetMyQid() != GlobalDispatch::CpuQ_Rpc) {
    // In turn, or a large answer would wait for as long as smaller ones keep coming. A thread that
    // leaves the line, by copying or by a cancellation in its wait, wakes the next, which may fit.
    struct InLine : Turn {
      InLine(RepliesInTransit& all, Lane& lane) : all(all), lane(lane) {
        lane.line.insertLast(this);
      }
      ~InLine() {
        IntrusiveList<Turn, Turn>::Remove(this);
        if (!lane.line.listIsEmpty()) all.room_.notify_all();
      }
      RepliesInTransit& all;
      Lane& lane;
    } turn(*this, lane);
    const auto mayCopy = [&] {
      return lane.line.GetFirst() == &turn && (lane.bytes == 0 || lane.bytes + bytes <= lane.bound);
    };
    if (!mayCopy()) {
      ++waiting_;
      // Also on the way out of a cancellation, which unwinds with the lock held.
      struct Waiting {
        int& count;
        ~Waiting() { --count; }
      } waiting{waiting_};
      room_.wait(lock, mayCopy);
    }
  }
  lane.bytes += bytes;
  most_ = std::max(most_, small_.bytes + large_.bytes);
}

void RepliesInTransit::Leave(size_t bytes) {
  bool wake;
  {
    std::lock_guard lock(mutex_);
    LaneOf(bytes).bytes -= bytes;
    wake = waiting_ > 0;
  }
  if (wake) room_.notify_all();
}

size_t RepliesInTransit::held() const {
  std::lock_guard lock(mutex_);
  return small_.bytes + large_.bytes;
}

size_t RepliesInTransit::mostHeld() const {
  std::lock_guard lock(mutex_);
  return most_;
}

int RepliesInTransit::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void RepliesInTransit::LowerBoundForTest(size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    large_.bound = bytes;
  }
  room_.notify_all();
}

// ---- AnswerBytes.

void AnswerBytes::Start(size_t capacity) {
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

uint8_t* AnswerBytes::Extend(size_t length) {
  if (mapped_.empty()) {
    heap_.resize(heap_.size() + length);
    return reinterpret_cast<uint8_t*>(heap_.data() + heap_.size() - length);
  }
  VESK_ASSERT(mappedUsed_ + length <= mapped_.size());
  mappedUsed_ += length;
  return mapped_.data() + mappedUsed_ - length;
}

void AnswerBytes::Append(const iovec& piece) {
  if (piece.iov_len == 0) return;
  if (mapped_.empty()) {
    heap_.append(static_cast<const char*>(piece.iov_base), piece.iov_len);
  } else {
    std::memcpy(Extend(piece.iov_len), piece.iov_base, piece.iov_len);
  }
}

std::span<const uint8_t> AnswerBytes::bytes() const {
  if (!mapped_.empty()) return mapped_.first(mappedUsed_);
  return {reinterpret_cast<const uint8_t*>(heap_.data()), heap_.size()};
}

void AnswerBytes::Release(size_t kept) {
  Unmap();
  if (heap_.capacity() > kept) {
    std::string().swap(heap_);
  } else {
    heap_.clear();
  }
}

void AnswerBytes::Unmap() {
  if (mapped_.empty()) return;
  munmap(mapped_.data(), mapped_.size());
  mapped_ = {};
  mappedUsed_ = 0;
}

// ---- HandedReply.

FreeList<HandedReply>& HandedReply::Idle() {
  static auto& idle =
      *new FreeList<HandedReply>(BaseSlab::DefaultMaxFreeSize / (sizeof(HandedReply) + kKeptBytes));
  return idle;
}

int HandedReply::Take(RpcCallContext* ctx, const MessageLite* reply, std::span<const iovec> data) {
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
  if (ctx->localWA == nullptr && !WillLeave(*ctx, transitBytes_)) {
    RepliesInTransit::Get().Leave(transitBytes_);
    rpcWA_.context = ctx;
    return ESTALE;
  }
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

int HandedReply::KnownFailure(const RpcCallContext& ctx, const MessageLite* reply, size_t msgLen,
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

bool HandedReply::WillLeave(RpcCallContext& ctx, size_t bytes) {
  // A small answer costs little to copy, and is weighed once it is queued.
  if (bytes <= RepliesInTransit::kSmall) return true;
  // With the copies of others that are on their way to the RPC thread.
  const size_t inTransit = RepliesInTransit::Get().held();
  if (!AllReplies::Get().WouldPass(inTransit + AllReplies::kFrameHeadroom) &&
      ReplyShare::TakesAllStrays()) {
    return true;
  }
  if (GlobalDispatch::GetMyQid() == GlobalDispatch::CpuQ_Rpc) {
    const AllReplies::Judgement judged = AllReplies::Get().MakeRoomFor(ctx, bytes);
    reserved_ = judged.weighed;
    return judged.leaves;
  }
  // The RPC thread waits for no peer, so this is short; and the thread must not leave while the
  // RPC thread may still use what lives on its stack.
  struct Judged {
    Judged(RpcCallContext& ctx, size_t bytes) : ctx(ctx), bytes(bytes) { sem_init(&done, 0, 0); }
    ~Judged() { sem_destroy(&done); }
    Judged(const Judged&) = delete;
    Judged& operator=(const Judged&) = delete;

    RpcCallContext& ctx;
    const size_t bytes;
    AllReplies::Judgement judgement;
    sem_t done;
    GlobalDispatchWA wa;
  } judged(ctx, bytes);
  const auto judge = [](void* arg, int /*err*/) {
    auto* self = static_cast<Judged*>(arg);
    self->judgement = AllReplies::Get().MakeRoomFor(self->ctx, self->bytes);
    sem_post(&self->done);
  };
  int cancelState;
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, judge, &judged, 0, 0, &judged.wa);
  while (sem_wait(&judged.done) != 0) {
  }
  pthread_setcancelstate(cancelState, nullptr);
  reserved_ = judged.judgement.weighed;
  return judged.judgement.leaves;
}

RawData HandedReply::Copy(const MessageLite& reply, size_t msgLen, std::span<const iovec> data) {
  // At once, so that appending the data copies the message no second time.
  bytes_.Start(msgLen + TotalLength(data));
  reply.SerializeWithCachedSizesToArray(bytes_.Extend(msgLen));
  Append(data);
  const std::span<const uint8_t> all = bytes_.bytes();
  pieces_ = {PieceOf(all.first(msgLen)), PieceOf(all.subspan(msgLen))};
  return {.pieces = std::span(pieces_).first(all.size() > msgLen ? 2 : 1), .messageFirst = true};
}

RawData HandedReply::Copy(std::span<const iovec> data) {
  bytes_.Start(TotalLength(data));
  Append(data);
  const std::span<const uint8_t> all = bytes_.bytes();
  const size_t firstLen = data.empty() ? 0 : data.front().iov_len;
  pieces_ = {PieceOf(all.first(firstLen)), PieceOf(all.subspan(firstLen))};
  return {.pieces = std::span(pieces_).first(std::min<size_t>(data.size(), pieces_.size()))};
}

void HandedReply::Append(std::span<const iovec> data) {
  for (const iovec& piece : data) bytes_.Append(piece);
}

void HandedReply::Send(void* wa, int /*err*/) {
  auto* reply = static_cast<RpcWorkArea*>(wa);
  auto* self = static_cast<HandedReply*>(reply->cbarg_);
  // Read first, since the reply may be recycled, and taken by another thread, once it is queued.
  const size_t transit = self->transitBytes_;
  self->Unreserve();
  reply->callBinding->channel().NewReply(reply);
  RepliesInTransit::Get().Leave(transit);
  AllReplies::Get().KeepWithinBound();
}

void HandedReply::EndUnanswered(void* wa, int /*err*/) {
  auto* reply = static_cast<RpcWorkArea*>(wa);
  static_cast<HandedReply*>(reply->cbarg_)->Unreserve();
  RpcCallContext::Ptr ctx(std::exchange(reply->context, nullptr));
  (void)reply->callBinding->channel().ReleaseRequest(std::move(ctx));
  Complete(reply, 0);
}

void HandedReply::Unreserve() {
  if (reserved_ == 0) return;
  AllReplies::Get().Unreserve(*rpcWA_.context, std::exchange(reserved_, 0));
}

void HandedReply::Recycle(void* self, int /*err*/) {
  auto* reply = static_cast<HandedReply*>(self);
  // Only Send and EndUnanswered end what was weighed before the copy.
  VESK_ASSERT(reply->reserved_ == 0);
  reply->bytes_.Release(kKeptBytes);
  Idle().Put(reply);
}

}  // namespace vesk::fs
