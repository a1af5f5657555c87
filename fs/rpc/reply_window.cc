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
  Repay(held);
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
  Repay(held);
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

void ReplyShare::Lend(RpcCallContext::ReplyHolding& held) {
  ++loansOut_;
  held.lender = this;
}

void ReplyShare::Repay(RpcCallContext::ReplyHolding& held) {
  ReplyShare* share = std::exchange(held.lender, nullptr);
  if (share == nullptr) return;
  --share->loansOut_;
  while (share->HasLoan()) {
    ReplyWindow* window = share->waitingForLoan_.RemoveFirst();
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

// As many as the connection may hold of requests that the host has not taken yet.
uint32_t ReplyWindow::MostCalls() const {
  return ShareNow() == ReadBudget::kStrangers ? ReadBudget::kStrangerConnection.requests
                                              : ReadBudget::kPeerConnection.requests;
}

ReplyWindow::Verdict ReplyWindow::Judge(ReplyShare** holder) const {
  if (owed() == 0 && replyBytes_ == 0) return Verdict::kHand;
  if (stopped_ || withHost_ >= MostCalls()) return Verdict::kWaitForOwn;
  ReplyShare& own = ReplyShare::Of(ShareNow());
  ReplyShare& peers = ReplyShare::Of(ReadBudget::kPeers);
  const bool pressed = own.pressed_ || peers.pressed_;
  if (pressed && !shown_) {
    *holder = own.pressed_ ? &own : &peers;
    return Verdict::kWaitForRelief;
  }
  if (withHost_ - onLoan_ < callsEarned_) return Verdict::kHand;
  // Loans are for those that have not earned their calls yet, not for those whose replies wait;
  // and each may be answered with as much as the largest answer so far.
  if (pressed || replyBytes_ + (withHost_ + 1) * largestAnswer_ > OwnBound()) {
    return Verdict::kWaitForOwn;
  }
  *holder = &own;
  return own.HasLoan() ? Verdict::kHandOnLoan : Verdict::kWaitForLoan;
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
      case Verdict::kHandOnLoan:
        GiveToHost(waiting_.PopFront(), holder);
        break;
      case Verdict::kWaitForOwn:
        return;
      case Verdict::kWaitForLoan:
        holder->waitingForLoan_.insertLast(this);
        return;
      case Verdict::kWaitForRelief:
        holder->waitingForRelief_.insertLast(this);
        return;
    }
  }
}

void ReplyWindow::GiveToHost(RpcCallContext* ctx, ReplyShare* lender) {
  RpcCallContext::ReplyHolding& held = ctx->replyHeld;
  held.withHost = true;
  ++withHost_;
  if (lender != nullptr) {
    lender->Lend(held);
    ++onLoan_;
  }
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
  }
  // The host has one request fewer in hand, and the reply tells what the others may weigh.
  LetGo();
}

void ReplyWindow::RepliesWait() {
  callsEarned_ = std::max(kFirstCalls, callsEarned_ / 2);
  shown_ = false;
}

void ReplyWindow::Ended(RpcCallContext& ctx) {
  RpcCallContext::ReplyHolding& held = ctx.replyHeld;
  LeftTheHost(held);
  const bool answered = std::exchange(held.hostReply, false);
  if (answered) --hostReplies_;
  // The share has the bytes back when the context is recycled, also when its connection has gone
  // by then.
  replyBytes_ -= std::min(replyBytes_, held.bytes);
  if (stopped_ && replyBytes_ <= OwnBound() / 2) stopped_ = false;
  // Only an answer of the host is earned: anybody may have refusals for free. The kernel took it
  // whole, and nothing of the connection's waits for room.
  if (answered && held.written && !conn_.RepliesWaitForRoom()) {
    shown_ = true;
    callsEarned_ = std::min(callsEarned_ + 1, MostCalls());
  }
  LetGo();
}

bool ReplyWindow::LeftTheHost(RpcCallContext::ReplyHolding& held) {
  if (!std::exchange(held.withHost, false)) return false;
  --withHost_;
  if (held.lender != nullptr) {
    --onLoan_;
    ReplyShare::Repay(held);
  }
  return true;
}

IntrusiveQueue<RpcCallContext> ReplyWindow::Close() {
  LeaveLines();
  withHost_ = onLoan_ = hostReplies_ = 0;
  replyBytes_ = 0;
  stopped_ = false;
  callsEarned_ = kFirstCalls;
  shown_ = false;
  largestAnswer_ = 0;
  return std::move(waiting_);
}

IntrusiveQueue<RpcCallContext> ReplyWindow::TakeWaiting() {
  LeaveLines();
  return std::move(waiting_);
}

void ReplyWindow::LeaveLines() {
  IntrusiveList<ReplyWindow, WaitsForLoan>::Remove(this);
  IntrusiveList<ReplyWindow, WaitsForRelief>::Remove(this);
}

}  // namespace vesk::fs
