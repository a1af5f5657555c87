#include "fs/rpc/reply_window.h"

#include <algorithm>
#include <utility>

#include "fs/rpc/connection.h"
#include "fs/rpc/program.h"
#include "fs/rpc/socket.h"

namespace vesk::fs {

// ---- ReplyShare.

ReplyShare& ReplyShare::Of(ReadBudget::Share share) {
  static auto& peers = *new ReplyShare(kPeersBound);
  static auto& strangers = *new ReplyShare(kStrangersBound);
  return share == ReadBudget::kStrangers ? strangers : peers;
}

void ReplyShare::Release(RpcCallContext* ctx) {
  RpcCallContext::ReplyHolding& held = ctx->replyHeld;
  FreeSlot(held);
  if (held.bytes > 0) Of(held.bytesIn).GiveBack(std::exchange(held.bytes, 0));
}

namespace {

ReadBudget::Share StrayShare(const RpcCallContext& ctx) {
  return ctx.held.share == ReadBudget::kStrangers ? ReadBudget::kStrangers : ReadBudget::kPeers;
}

}  // namespace

bool ReplyShare::TakesStrays(const RpcCallContext& ctx) {
  return !Of(StrayShare(ctx)).pressed_ && !Of(ReadBudget::kPeers).pressed_;
}

void ReplyShare::WeighStray(RpcCallContext* ctx, size_t bytes) {
  RpcCallContext::ReplyHolding& held = ctx->replyHeld;
  held.bytesIn = StrayShare(*ctx);
  held.bytes += bytes;
  Of(held.bytesIn).Hold(bytes);
  AnswerMade(held);
}

void ReplyShare::Hold(size_t bytes) {
  bytes_ += bytes;
  if (bytes_ >= bound_) pressed_ = true;
  shownBytes_.store(bytes_, std::memory_order_relaxed);
  if (bytes_ > shownMost_.load(std::memory_order_relaxed)) {
    shownMost_.store(bytes_, std::memory_order_relaxed);
  }
}

void ReplyShare::GiveBack(size_t bytes) {
  bytes_ -= bytes;
  shownBytes_.store(bytes_, std::memory_order_relaxed);
  if (!pressed_ || bytes_ > bound_ / 2) return;
  pressed_ = false;
  // Each may join the line again as it hands its requests on.
  IntrusiveList<ReplyWindow, WaitsForRelief> relieved;
  while (ReplyWindow* window = waitingForRelief_.RemoveFirst()) relieved.insertLast(window);
  while (ReplyWindow* window = relieved.RemoveFirst()) window->LetGo();
}

void ReplyShare::TakeSlot(RpcCallContext::ReplyHolding& held) {
  ++slotsTaken_;
  held.slotOf = this;
  held.slotUntilWritten = pressed_;
}

void ReplyShare::AnswerMade(RpcCallContext::ReplyHolding& held) {
  if (!held.slotUntilWritten) FreeSlot(held);
}

void ReplyShare::FreeSlot(RpcCallContext::ReplyHolding& held) {
  ReplyShare* share = std::exchange(held.slotOf, nullptr);
  if (share == nullptr) return;
  --share->slotsTaken_;
  while (share->HasFreeSlot()) {
    ReplyWindow* window = share->waitingForSlot_.RemoveFirst();
    if (window == nullptr) return;
    window->LetGo();
  }
}

// ---- ReplyWindow.

ReadBudget::Share ReplyWindow::ShareNow() const {
  return ReadBudget::ShareOf(*conn_.socket()) == ReadBudget::kStrangers ? ReadBudget::kStrangers
                                                                        : ReadBudget::kPeers;
}

size_t ReplyWindow::OwnBound() const {
  return ShareNow() == ReadBudget::kStrangers ? kStrangerBound : kPeerBound;
}

ReplyWindow::Verdict ReplyWindow::Judge(ReplyShare** holder) const {
  if (owed() == 0 && replyBytes_ == 0) return Verdict::kHand;
  if (stopped_ || owed() >= kMostOwed ||
      replyBytes_ + (withHost_ + 1) * largestAnswer_ > OwnBound()) {
    return Verdict::kWaitForOwn;
  }
  ReplyShare& own = ReplyShare::Of(ShareNow());
  ReplyShare& peers = ReplyShare::Of(ReadBudget::kPeers);
  const bool keepsUp = replyBytes_ == 0 && taken_ >= kShowsItReads;
  if ((own.pressed_ || peers.pressed_) && !keepsUp) {
    *holder = own.pressed_ ? &own : &peers;
    return Verdict::kWaitForRelief;
  }
  *holder = &own;
  return own.HasFreeSlot() ? Verdict::kHandInSlot : Verdict::kWaitForSlot;
}

void ReplyWindow::Admit(RpcCallContext* ctx) {
  waiting_.PushBack(ctx);
  LetGo();
}

// A peer that has hung up on requests that wait for replies that it did not take is not worth
// answering: they go with the connection, as soon as it has closed.
void ReplyWindow::LetGo() {
  LeaveLines();
  if (!conn_.HasSocket() || conn_.socket()->draining()) return;
  while (!waiting_.empty()) {
    ReplyShare* holder = nullptr;
    switch (Judge(&holder)) {
      case Verdict::kHand:
        GiveToHost(waiting_.PopFront(), nullptr);
        break;
      case Verdict::kHandInSlot:
        GiveToHost(waiting_.PopFront(), holder);
        break;
      case Verdict::kWaitForOwn:
        return;
      case Verdict::kWaitForSlot:
        holder->waitingForSlot_.insertLast(this);
        return;
      case Verdict::kWaitForRelief:
        holder->waitingForRelief_.insertLast(this);
        return;
    }
  }
}

void ReplyWindow::GiveToHost(RpcCallContext* ctx, ReplyShare* slotOf) {
  RpcCallContext::ReplyHolding& held = ctx->replyHeld;
  held.withHost = true;
  if (slotOf != nullptr) slotOf->TakeSlot(held);
  ++withHost_;
  ctx->program->DispatchNewCall(ctx);
}

void ReplyWindow::ReplyQueued(RpcCallContext* ctx, size_t bytes) {
  RpcCallContext::ReplyHolding& held = ctx->replyHeld;
  held.bytesIn = ShareNow();
  held.bytes += bytes;
  replyBytes_ += bytes;
  if (replyBytes_ >= OwnBound()) stopped_ = true;
  ReplyShare::Of(held.bytesIn).Hold(bytes);
  if (LeftTheHost(held)) {
    ++hostReplies_;
    held.hostReply = true;
    largestAnswer_ = std::max(largestAnswer_, bytes);
    ReplyShare::AnswerMade(held);
  }
  // The answer may have freed a slot, and tells what the others may weigh.
  LetGo();
}

void ReplyWindow::Ended(RpcCallContext& ctx) {
  RpcCallContext::ReplyHolding& held = ctx.replyHeld;
  LeftTheHost(held);
  if (std::exchange(held.hostReply, false)) --hostReplies_;
  // The share has the bytes and the slot back when the context is recycled, also when its
  // connection has gone by then.
  replyBytes_ -= std::min(replyBytes_, held.bytes);
  if (stopped_ && replyBytes_ <= OwnBound() / 2) stopped_ = false;
  LetGo();
}

bool ReplyWindow::LeftTheHost(RpcCallContext::ReplyHolding& held) {
  if (!std::exchange(held.withHost, false)) return false;
  --withHost_;
  return true;
}

IntrusiveQueue<RpcCallContext> ReplyWindow::Close() {
  LeaveLines();
  withHost_ = hostReplies_ = 0;
  replyBytes_ = 0;
  stopped_ = false;
  largestAnswer_ = 0;
  taken_ = 0;
  return std::move(waiting_);
}

IntrusiveQueue<RpcCallContext> ReplyWindow::TakeWaiting() {
  LeaveLines();
  return std::move(waiting_);
}

void ReplyWindow::LeaveLines() {
  IntrusiveList<ReplyWindow, WaitsForSlot>::Remove(this);
  IntrusiveList<ReplyWindow, WaitsForRelief>::Remove(this);
}

}  // namespace vesk::fs
