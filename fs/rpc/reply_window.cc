#include "fs/rpc/reply_window.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <utility>

#include "fs/common/base/clock.h"
#include "fs/common/base/fill_waiters.h"
#include "fs/common/base/forever.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/connection.h"
#include "fs/rpc/dispatch/dispatch.h"
#include "fs/rpc/program.h"
#include "fs/rpc/socket.h"

namespace vesk::fs {

// ---- AllReplies.

AllReplies& AllReplies::Get() {
  static Forever<AllReplies> all;
  return *all;
}

void AllReplies::Hold(size_t bytes) {
  bytes_ += bytes;
  Publish();
  if (bytes_ + reserved_ > bound_) Schedule();
}

void AllReplies::GiveBack(size_t bytes) {
  bytes_ -= bytes;
  Publish();
}

void AllReplies::LowerBoundForTest(size_t bytes) {
  bound_ = bytes;
  shownBound_.store(bytes, std::memory_order_relaxed);
}

void AllReplies::KeepWithinBound() {
  while (bytes_ + reserved_ > bound_) {
    ReplyWindow* chosen = ChooseToGiveWay();
    if (chosen == nullptr) return;
    // Out of the line first, so that each round takes one out whatever its connection does.
    IntrusiveList<ReplyWindow, AwaitsReading>::Remove(chosen);
    chosen->conn_.GiveWayToReplies(ENOBUFS);
  }
}

AllReplies::Judgement AllReplies::MakeRoomFor(RpcCallContext& ctx, size_t bytes) {
  Channel& channel = ctx.binding->channel();
  const size_t weight = bytes + kFrameHeadroom;
  Connection* origin = channel.ConnectionOf(ctx);
  while (origin != nullptr && bytes_ + reserved_ + weight > bound_) {
    ReplyWindow* chosen = ChooseToGiveWay(&origin->window_, weight);
    if (chosen == nullptr) break;
    IntrusiveList<ReplyWindow, AwaitsReading>::Remove(chosen);
    chosen->conn_.GiveWayToReplies(ENOBUFS);
    // Not even as a reply of a connection that has gone: it went for this very answer.
    if (chosen == &origin->window_) return {};
    // Looked up again, since those that give way may take its own along.
    origin = channel.ConnectionOf(ctx);
  }
  if (ctx.bindingEpoch != channel.epoch()) return {};
  // One of a connection that has gone is weighed when it is queued; no reader gives way for it,
  // since nobody has shown that it will be read.
  if (origin == nullptr) {
    return {.leaves = ReplyShare::TakesStrays(ctx) && bytes_ + reserved_ + weight <= bound_};
  }
  // Weighed as a reply of its connection from now on, so that the answers that are judged while
  // it is copied see it, until it is queued or its connection goes.
  reserved_ += weight;
  Publish();
  origin->window_.reserved_ += weight;
  origin->window_.WaitFor(weight);
  return {.leaves = true, .weighed = weight};
}

void AllReplies::Unreserve(const RpcCallContext& ctx, size_t weight) {
  // Given back already if its connection has gone.
  Connection* origin = ctx.binding->channel().ConnectionOf(ctx);
  if (origin == nullptr) return;
  origin->window_.Unreserve(weight);
}

void AllReplies::Publish() {
  shownBytes_.store(bytes_ + reserved_, std::memory_order_relaxed);
  if (bytes_ + reserved_ > shownMost_.load(std::memory_order_relaxed)) {
    shownMost_.store(bytes_ + reserved_, std::memory_order_relaxed);
  }
}

ReplyWindow* AllReplies::ChooseToGiveWay(const ReplyWindow* candidate, size_t more) const {
  const uint64_t now = Clock::NowMicros();
  ReplyWindow* chosen = nullptr;
  double longest = 0;
  size_t most = 0;
  const auto consider = [&](const ReplyWindow& window, size_t extra) {
    const double drain = window.DrainMicros(extra, now);
    const size_t bytes = window.replyBytes_ + extra;
    if (drain > longest || (drain == longest && drain > 0 && bytes > most)) {
      chosen = const_cast<ReplyWindow*>(&window);
      longest = drain;
      most = bytes;
    }
  };
  if (candidate != nullptr) consider(*candidate, more);
  for (ReplyWindow* window = waiting_.GetFirst(); window != nullptr;
       window = waiting_.GetNext(window)) {
    if (window != candidate) consider(*window, 0);
  }
  return chosen;
}

// ---- ReplyShare.

ReplyShare& ReplyShare::Of(ReadBudget::Share share) {
  static Forever<ReplyShare> peers(kPeersBound);
  static Forever<ReplyShare> strangers(kStrangersBound);
  return share == ReadBudget::kStrangers ? *strangers : *peers;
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

bool ReplyShare::TakesAllStrays() {
  return !Of(ReadBudget::kStrangers).shownPressed_.load(std::memory_order_relaxed) &&
         !Of(ReadBudget::kPeers).shownPressed_.load(std::memory_order_relaxed);
}

void ReplyShare::WeighStray(RpcCallContext* ctx, size_t bytes) {
  RpcCallContext::ReplyHolding& held = ctx->replyHeld;
  held.bytesIn = StrayShare(*ctx);
  held.bytes += bytes;
  Of(held.bytesIn).Hold(bytes);
  Repay(held);
}

void ReplyShare::Hold(size_t bytes) {
  AllReplies::Get().Hold(bytes);
  bytes_ += bytes;
  if (bytes_ >= bound_ && !pressed_) {
    pressed_ = true;
    shownPressed_.store(true, std::memory_order_relaxed);
  }
  shownBytes_.store(bytes_, std::memory_order_relaxed);
  if (bytes_ > shownMost_.load(std::memory_order_relaxed)) {
    shownMost_.store(bytes_, std::memory_order_relaxed);
  }
}

void ReplyShare::GiveBack(size_t bytes) {
  AllReplies::Get().GiveBack(bytes);
  bytes_ -= bytes;
  shownBytes_.store(bytes_, std::memory_order_relaxed);
  if (!pressed_ || bytes_ > bound_ / 2) return;
  pressed_ = false;
  shownPressed_.store(false, std::memory_order_relaxed);
  // Each may join the line again as it hands its requests on. Those not woken yet when one throws
  // wait in the line again, rather than on a list that is gone.
  IntrusiveList<ReplyWindow, WaitsForRelief> relieved;
  const FillGuard keep([&] {
    while (ReplyWindow* window = relieved.RemoveFirst()) waitingForRelief_.insertLast(window);
  });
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

// ---- HandedRequests.

HandedRequests& HandedRequests::Of(ReadBudget::Share share) {
  static Forever<HandedRequests> all(kBound, kAllBit);
  static Forever<HandedRequests> strangers(kStrangersBound, kStrangersBit);
  return share == ReadBudget::kStrangers ? *strangers : *all;
}

void HandedRequests::Release(RpcCallContext* ctx) { GiveBack(ctx->replyHeld); }

HandedRequests* HandedRequests::Full(const ReplyWindow& window, ReadBudget::Share share,
                                     size_t held, size_t next, uint8_t* little) {
  for (HandedRequests* hands : {&Of(share), &Of(ReadBudget::kPeers)}) {
    switch (hands->Fits(window, held, next)) {
      case Fit::kNone:
        return hands;
      case Fit::kLittle:
        *little |= hands->bit_;
        break;
      case Fit::kRoom:
        break;
    }
  }
  return nullptr;
}

HandedRequests::Fit HandedRequests::Fits(const ReplyWindow& window, size_t held,
                                         size_t next) const {
  if (turn_ == &window && (bytes_ < bound_ || next <= turnRoom_)) return Fit::kRoom;
  // Not while another has a turn: the room is its until it has been judged.
  if (bytes_ < bound_ && waiting_.listIsEmpty() && turn_ == nullptr) return Fit::kRoom;
  if (HoldsLittle(held, next) && littleBytes_ + next <= LittleRoom() && MayTakeLittleRoom()) {
    return Fit::kLittle;
  }
  return Fit::kNone;
}

// What was given back of that room goes first to those that wait for it, which RunDeferred judges
// each in turn, in the order in which they came, before the RPC thread next waits: the first of
// them too, which loses nothing by that, since nobody else may take that room before then. Once
// they have been judged, what is left fitted none of them, and what they wait for meanwhile does
// not change: so it is anybody's, and no head of the line that it cannot fit holds back those
// behind it.
bool HandedRequests::MayTakeLittleRoom() const {
  return !littleFreed_ || waitingLittle_.listIsEmpty();
}

void HandedRequests::Hold(const ReplyWindow& window, RpcCallContext::ReplyHolding& held,
                          ReadBudget::Share share, size_t bytes, uint8_t little) {
  held.handed = bytes;
  held.handedIn = share;
  held.handedLittle = little;
  // In both shares: an answer to a request that it was handed as a stranger's gave it a turn in
  // both, also once it is a peer's.
  EndTurn(window);
  Of(ReadBudget::kPeers).Add(held);
  if (share == ReadBudget::kStrangers) Of(share).Add(held);
}

size_t HandedRequests::GiveBack(RpcCallContext::ReplyHolding& held) {
  if (held.handed == 0) return 0;
  Of(ReadBudget::kPeers).Subtract(held);
  if (held.handedIn == ReadBudget::kStrangers) Of(held.handedIn).Subtract(held);
  held.handedLittle = 0;
  return std::exchange(held.handed, 0);
}

void HandedRequests::GiveTurn(ReplyWindow& window, ReadBudget::Share share, size_t room) {
  const std::array<HandedRequests*, 2> both = {&Of(ReadBudget::kPeers), &Of(share)};
  // Another that waits and holds no more in either share comes first, wherever this one waits in
  // the line: so those that hold the most give way, and a stranger's turn in one share would only
  // take it past the other's line.
  for (HandedRequests* hands : both) {
    const ReplyWindow* first = hands->waiting_.GetFirst();
    if (first == &window) first = hands->waiting_.GetNext(first);
    if (first != nullptr && first->handedBytes_ <= window.handedBytes_) {
      if (window.waitsForHands_ == hands) Leave(&window);
      return;
    }
  }
  for (HandedRequests* hands : both) {
    hands->turn_ = &window;
    hands->turnRoom_ = room;
    hands->ownTurn_ = true;
  }
}

bool HandedRequests::HasOwnTurn(const ReplyWindow& window) {
  for (HandedRequests* hands : {&Of(ReadBudget::kPeers), &Of(ReadBudget::kStrangers)}) {
    if (hands->turn_ == &window && hands->ownTurn_) return true;
  }
  return false;
}

void HandedRequests::Wait(ReplyWindow* window, bool first) {
  if (window->waitsForHands_ != this) {
    Leave(window);
    window->waitsForHands_ = this;
  } else if (first) {
    IntrusiveList<ReplyWindow, WaitsForHands>::Remove(window);
  }
  if (!IntrusiveList<ReplyWindow, WaitsForHands>::IsLinked(window)) {
    if (first) {
      waiting_.insertFirst(window);
    } else {
      waiting_.insertLast(window);
    }
  }
  // A turn puts it at the head of this line alone: the room of those that hold little goes to
  // them in the order in which they came. While it waits, its next request stays and what it holds
  // only shrinks: one that could hold little still can, and one that could not may come to.
  if (!IntrusiveList<ReplyWindow, WaitsForLittleRoom>::IsLinked(window) &&
      HoldsLittle(window->handedBytes_, window->NextCost())) {
    waitingLittle_.insertLast(window);
  }
  // Room below the bound that it may not take, while others wait or have a turn, goes to them at
  // the next run.
  if (bytes_ < bound_) Schedule();
}

void HandedRequests::Leave(ReplyWindow* window) {
  IntrusiveList<ReplyWindow, WaitsForHands>::Remove(window);
  IntrusiveList<ReplyWindow, WaitsForLittleRoom>::Remove(window);
  window->waitsForHands_ = nullptr;
}

void HandedRequests::SetBoundForTest(size_t bytes) {
  bound_ = bytes;
  if (!waiting_.listIsEmpty()) Schedule();
}

void HandedRequests::EndTurn(const ReplyWindow& window) {
  for (HandedRequests* hands : {&Of(ReadBudget::kPeers), &Of(ReadBudget::kStrangers)}) {
    if (hands->turn_ == &window) hands->turn_ = nullptr;
  }
}

void HandedRequests::Add(const RpcCallContext::ReplyHolding& held) {
  bytes_ += held.handed;
  if ((held.handedLittle & bit_) != 0) littleBytes_ += held.handed;
  shownBytes_.store(bytes_, std::memory_order_relaxed);
  if (bytes_ > shownMost_.load(std::memory_order_relaxed)) {
    shownMost_.store(bytes_, std::memory_order_relaxed);
  }
}

void HandedRequests::Subtract(const RpcCallContext::ReplyHolding& held) {
  bytes_ -= held.handed;
  if ((held.handedLittle & bit_) != 0) {
    littleBytes_ -= held.handed;
    // Then RunDeferred is to come, since those wait in `waiting_` too.
    if (!waitingLittle_.listIsEmpty()) littleFreed_ = true;
  }
  shownBytes_.store(bytes_, std::memory_order_relaxed);
  // Not at once, so that the connection whose answer made the room is judged first.
  if (!waiting_.listIsEmpty()) Schedule();
}

void HandedRequests::RunDeferred() {
  IntrusiveList<ReplyWindow, WaitsForLittleRoom> judged;
  bool littleFreed = false;
  // Also when a program that one is handed to throws (its turn ended as it was handed): those not
  // judged yet keep their places, behind those judged already, and the next turn's run offers them
  // the room still, since nothing else may come to wake the line. A run that ends on its own leaves
  // no such room: below the bound nobody waits, and the little room's mark was taken.
  const FillGuard end([&] {
    if (!judged.listIsEmpty()) littleFreed_ |= littleFreed;
    while (ReplyWindow* window = judged.RemoveFirst()) waitingLittle_.insertLast(window);
    if (littleFreed_ || (bytes_ < bound_ && !waiting_.listIsEmpty())) Schedule();
  });
  // Each leaves the line for its turn: it joins the end again if it is handed a request and held
  // back here once more; if it is not handed one, something else holds it back. The room of those
  // that hold little that was given back waits meanwhile for those that wait for it.
  while (bytes_ < bound_ && !waiting_.listIsEmpty()) {
    ReplyWindow* window = waiting_.GetFirst();
    Leave(window);
    turn_ = window;
    turnRoom_ = 0;
    ownTurn_ = false;
    window->LetGo();
  }
  // Past the bound, those that could hold little may still fit the room of their own, once some
  // of it was given back: each is judged once, in the order in which they came, and one that it
  // does not fit keeps its place in the line and joins the line of those again.
  littleFreed = std::exchange(littleFreed_, false);
  if (bytes_ >= bound_ && littleFreed && littleBytes_ < LittleRoom()) {
    while (ReplyWindow* window = waitingLittle_.RemoveFirst()) judged.insertLast(window);
    while (ReplyWindow* window = judged.RemoveFirst()) window->LetGo();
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

uint32_t ReplyWindow::MostInHand() const {
  return ShareNow() == ReadBudget::kStrangers ? ReadBudget::kStrangerConnection.requests
                                              : kMostInHand;
}

size_t ReplyWindow::OwnRequestsBound() const {
  return ShareNow() == ReadBudget::kStrangers ? ReadBudget::kStrangerConnection.bytes
                                              : ReadBudget::kPeerConnection.bytes;
}

size_t ReplyWindow::Weight() const { return std::max(largestAnswer_, kLeastWeight); }

ReplyWindow::Verdict ReplyWindow::Judge(Holders* holders) const {
  const size_t next = NextCost();
  if (handedBytes_ > 0 && handedBytes_ + next > OwnRequestsBound()) return Verdict::kWaitForOwn;
  holders->hands = HandedRequests::Full(*this, ShareNow(), handedBytes_, next, &holders->little);
  if (holders->hands != nullptr) return Verdict::kWaitForHands;
  if (owed() == 0 && replyBytes_ == 0) return Verdict::kHand;
  if (withHost_ >= MostInHand()) return Verdict::kWaitForOwn;
  const bool earned = replyBytes_ + (withHost_ + 1) * Weight() <= earned_;
  ReplyShare& own = ReplyShare::Of(ShareNow());
  ReplyShare& peers = ReplyShare::Of(ReadBudget::kPeers);
  if (ReplyShare* pressed = own.pressed_ ? &own : peers.pressed_ ? &peers : nullptr) {
    holders->replies = pressed;
    return shown_ && earned ? Verdict::kHand : Verdict::kWaitForRelief;
  }
  if (earned) return Verdict::kHand;
  // Loans are for those that have not shown yet that they read; and each may be answered with as
  // much as the largest answer so far.
  if (shown_ || replyBytes_ + (withHost_ + 1) * largestAnswer_ > OwnBound()) {
    return Verdict::kWaitForOwn;
  }
  holders->replies = &own;
  return own.HasLoan() ? Verdict::kHandOnLoan : Verdict::kWaitForLoan;
}

void ReplyWindow::Admit(RpcCallContext* ctx) {
  waiting_.PushBack(ctx);
  LetGo();
}

// A peer that has hung up on requests that wait for replies that it did not take is not worth
// answering: they go with the connection, as soon as it has closed.
void ReplyWindow::LetGo() {
  IntrusiveList<ReplyWindow, WaitsForLoan>::Remove(this);
  IntrusiveList<ReplyWindow, WaitsForRelief>::Remove(this);
  if (conn_.HasSocket()) {
    HandOn();
  } else {
    HandedRequests::Leave(this);
  }
  HandedRequests::EndTurn(*this);
}

void ReplyWindow::HandOn() {
  while (!waiting_.empty()) {
    Holders holders;
    const Verdict verdict = Judge(&holders);
    // One that the same share holds back again keeps its place in that share's line (Wait).
    if (verdict != Verdict::kWaitForHands) HandedRequests::Leave(this);
    switch (verdict) {
      case Verdict::kHand:
        GiveToHost(waiting_.PopFront(), nullptr, holders.little);
        break;
      case Verdict::kHandOnLoan:
        GiveToHost(waiting_.PopFront(), holders.replies, holders.little);
        break;
      case Verdict::kWaitForOwn:
        return;
      case Verdict::kWaitForLoan:
        holders.replies->waitingForLoan_.insertLast(this);
        return;
      case Verdict::kWaitForRelief:
        holders.replies->waitingForRelief_.insertLast(this);
        return;
      case Verdict::kWaitForHands:
        // One that its own answer gave a turn in the other share keeps its place at the head;
        // one that was merely judged in turn there joins the end of this line.
        holders.hands->Wait(this, HandedRequests::HasOwnTurn(*this));
        return;
    }
  }
}

void ReplyWindow::GiveToHost(RpcCallContext* ctx, ReplyShare* lender, uint8_t little) {
  RpcCallContext::ReplyHolding& held = ctx->replyHeld;
  held.withHost = true;
  ++withHost_;
  const size_t bytes = ReadBudget::CostOf(*ctx);
  handedBytes_ += bytes;
  HandedRequests::Hold(*this, held, ShareNow(), bytes, little);
  if (lender != nullptr) lender->Lend(held);
  // Only the queue of the host's fetching threads, which the dispatcher is, takes it.
  if (ctx->program->HasDispatcher()) ctx->nextFetchRound = &nextFetchRound_;
  ctx->program->DispatchNewCall(ctx);
}

void ReplyWindow::ReplyQueued(RpcCallContext* ctx, size_t bytes, bool answer) {
  RpcCallContext::ReplyHolding& held = ctx->replyHeld;
  // Queued behind one that waits for room, it shows a peer that reads slower than the host answers:
  // more calls in hand would only hold more of its replies.
  if (!conn_.RepliesWaitForRoom()) {
    backlogged_ = false;
  } else {
    if (!std::exchange(backlogged_, true)) earned_ /= 2;
    shown_ = false;
  }
  held.bytesIn = ShareNow();
  held.bytes += bytes;
  WaitFor(bytes);
  ReplyShare::Of(held.bytesIn).Hold(bytes);
  if (held.withHost) {
    ++hostReplies_;
    held.hostReply = true;
    held.answer = answer;
    if (answer) largestAnswer_ = std::max(largestAnswer_, bytes);
    // Last, since giving back a loan may hand on what waits, this window's requests too.
    LeftTheHost(held);
  }
  // The host has one request fewer in hand, and the reply tells what the others may weigh.
  LetGo();
}

void ReplyWindow::Ended(RpcCallContext& ctx) {
  RpcCallContext::ReplyHolding& held = ctx.replyHeld;
  LeftTheHost(held);
  if (std::exchange(held.hostReply, false)) --hostReplies_;
  // The share has the bytes back when the context is recycled, also when its connection has gone
  // by then.
  if (!held.carried) RepliesLeft(held.bytes);
  // Only an answer of the host is earned: anybody may have refusals for free.
  if (held.answer && held.written) {
    shown_ = true;
    earned_ = std::min(earned_ + std::max(held.bytes, kLeastEarning), OwnBound() + Weight());
  }
  LetGo();
}

bool ReplyWindow::LeftTheHost(RpcCallContext::ReplyHolding& held) {
  if (!std::exchange(held.withHost, false)) return false;
  --withHost_;
  handedBytes_ -= std::min(handedBytes_, held.handed);
  HandedRequests::GiveTurn(*this, held.handedIn, HandedRequests::GiveBack(held));
  ReplyShare::Repay(held);
  return true;
}

void ReplyWindow::WaitFor(size_t bytes) {
  if (replyBytes_ == 0) AllReplies::Get().waiting_.MoveToLast(this);
  replyBytes_ += bytes;
}

void ReplyWindow::RepliesLeft(size_t bytes) {
  replyBytes_ -= std::min(replyBytes_, bytes);
  if (replyBytes_ == 0) IntrusiveList<ReplyWindow, AwaitsReading>::Remove(this);
}

void ReplyWindow::HandOver(RpcCallContext::ReplyHolding& held) {
  if (held.carried) return;
  RepliesLeft(held.bytes);
  LetGo();
}

void ReplyWindow::Carry(size_t bytes) {
  if (bytes > 0) WaitFor(bytes);
}

void ReplyWindow::CarriedLeft(size_t bytes) {
  if (bytes == 0) return;
  RepliesLeft(bytes);
  LetGo();
}

void ReplyWindow::ReadWhileWaited(size_t bytes, uint64_t micros) {
  // What it showed before counts half as much for each kPaceMicros of waiting since, however the
  // kernel cut up what it took.
  const double kept = std::exp2(-static_cast<double>(micros) / kPaceMicros);
  readBytes_ = readBytes_ * kept + static_cast<double>(bytes);
  readMicros_ = readMicros_ * kept + static_cast<double>(micros);
}

double ReplyWindow::DrainMicros(size_t more, uint64_t now) const {
  const size_t bytes = replyBytes_ + more;
  const uint64_t since = conn_.WaitedForRoomSince();
  if (bytes == 0 || (since == 0 && bytes <= AllReplies::kAtOnce)) return 0;
  if (readBytes_ == 0) return std::numeric_limits<double>::infinity();
  // As if the wait under way had ended now with nothing taken.
  const double waiting = since != 0 && now > since ? static_cast<double>(now - since) : 0;
  const double kept = std::exp2(-waiting / ReplyWindow::kPaceMicros);
  return static_cast<double>(bytes) * (readMicros_ * kept + waiting) / (readBytes_ * kept);
}

void ReplyWindow::Unreserve(size_t weight) {
  reserved_ -= weight;
  AllReplies& all = AllReplies::Get();
  all.reserved_ -= weight;
  all.Publish();
  RepliesLeft(weight);
}

IntrusiveQueue<RpcCallContext> ReplyWindow::Close() {
  // The answers that were judged for it will be dropped once they reach the RPC thread.
  if (reserved_ > 0) {
    AllReplies& all = AllReplies::Get();
    all.reserved_ -= std::exchange(reserved_, 0);
    all.Publish();
  }
  LeaveLines();
  IntrusiveList<ReplyWindow, AwaitsReading>::Remove(this);
  withHost_ = hostReplies_ = 0;
  // The host still holds what it was handed, which weighs in its shares until it lets it go.
  handedBytes_ = 0;
  replyBytes_ = 0;
  earned_ = 0;
  shown_ = false;
  backlogged_ = false;
  largestAnswer_ = 0;
  readBytes_ = readMicros_ = 0;
  return std::move(waiting_);
}

IntrusiveQueue<RpcCallContext> ReplyWindow::TakeWaiting() {
  LeaveLines();
  return std::move(waiting_);
}

void ReplyWindow::LeaveLines() {
  IntrusiveList<ReplyWindow, WaitsForLoan>::Remove(this);
  IntrusiveList<ReplyWindow, WaitsForRelief>::Remove(this);
  HandedRequests::Leave(this);
}

}  // namespace vesk::fs
