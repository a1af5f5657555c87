#include "fs/rpc/accept_quota.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fs/rpc/socket.h"
#include "fs/rpc/wake_up.h"

namespace vesk::fs {
namespace {

int PlacesForSoftLimit() {
  rlimit limit;
  // Without a limit there is nothing to keep for ourselves.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
  const rlim_t share = limit.rlim_cur / AcceptQuota::kDescriptorsPerPlace;
  return static_cast<int>(std::clamp<rlim_t>(share, AcceptQuota::kMinPlaces, INT_MAX));
}

}  // namespace

AcceptQuota& AcceptQuota::Get() {
  static auto& quota = *new AcceptQuota;
  return quota;
}

AcceptQuota::AcceptQuota() : places_(PlacesForSoftLimit()) {}

int AcceptQuota::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

AcceptQuota::Place AcceptQuota::Take() {
  std::unique_lock lock(mutex_);
  if (taken_ >= places_) {
    roomWanted_ = true;
    lock.unlock();
    // MakeRoom runs once the RPC thread comes round.
    WakeUp::Get().Poke();
    lock.lock();
    placeFreed_.wait(lock, [this] { return taken_ < places_; });
    roomWanted_ = false;
  }
  ++taken_;
  return Place(true);
}

void AcceptQuota::GiveBack() {
  std::lock_guard lock(mutex_);
  if (taken_-- == places_) placeFreed_.notify_one();
}

void AcceptQuota::Enlist(Socket* socket, uint64_t nowSeconds) {
  socket->acceptedAt_ = nowSeconds;
  awaiting_.insertLast(socket);
  strangers_.insertLast(socket);
}

void AcceptQuota::Discharge(Socket* socket) {
  std::lock_guard lock(mutex_);
  decltype(awaiting_)::Remove(socket);
}

void AcceptQuota::Heard(Socket* socket) {
  std::lock_guard lock(mutex_);
  // Out of whichever line it stands in: it may have just become a peer.
  peers_.MoveToLast(socket);
}

void AcceptQuota::LeaveLine(Socket* socket) {
  std::lock_guard lock(mutex_);
  decltype(peers_)::Remove(socket);
}

void AcceptQuota::JoinLine(Socket* socket) {
  std::unique_lock lock(mutex_);
  (socket->proven_ ? peers_ : strangers_).insertLast(socket);
  lock.unlock();
  // The RPC thread may be about to sleep with nothing to wake it, so it has to come round again.
  if (roomWanted_) WakeUp::Get().Poke();
}

void AcceptQuota::FrameArriving(Socket* socket, uint64_t nowSeconds) {
  socket->frameArrivedAt_ = nowSeconds;
  partial_.MoveToLast(socket);
}

void AcceptQuota::FrameEnded(Socket* socket) { decltype(partial_)::Remove(socket); }

bool AcceptQuota::Watches(const Socket* socket) { return decltype(partial_)::IsLinked(socket); }

void AcceptQuota::ReplyMoving(Socket* socket, uint64_t nowSeconds) {
  socket->replyMovedAt_ = nowSeconds;
  replying_.MoveToLast(socket);
}

void AcceptQuota::ReplyEnded(Socket* socket) { decltype(replying_)::Remove(socket); }

bool AcceptQuota::WatchesReply(const Socket* socket) {
  return decltype(replying_)::IsLinked(socket);
}

void AcceptQuota::DrainBegan(Socket* socket, uint64_t nowSeconds) {
  socket->drainBegan_ = nowSeconds;
  draining_.MoveToLast(socket);
}

void AcceptQuota::DrainEnded(Socket* socket) { decltype(draining_)::Remove(socket); }

void AcceptQuota::CloseSilent(uint64_t nowSeconds) {
  if (std::exchange(lastSweep_, nowSeconds) == nowSeconds) return;
  CloseUnheard(nowSeconds);
  CloseStalled(nowSeconds);
  CloseStalledReplies(nowSeconds);
  CloseUndrained(nowSeconds);
}

void AcceptQuota::CloseUndrained(uint64_t nowSeconds) {
  while (Socket* socket = draining_.GetFirst()) {
    if (socket->drainBegan_ + kDrainSeconds > nowSeconds) return;
    DrainEnded(socket);
    socket->CloseUndrained();
  }
}

void AcceptQuota::CloseUnheard(uint64_t nowSeconds) {
  for (;;) {
    std::unique_lock lock(mutex_);
    Socket* silent = awaiting_.GetFirst();
    if (silent == nullptr || silent->acceptedAt_ + kFirstFrameSeconds > nowSeconds) return;
    decltype(awaiting_)::Remove(silent);
    lock.unlock();
    silent->CloseSilent();
  }
}

void AcceptQuota::CloseStalled(uint64_t nowSeconds) {
  // One that the transport holds back goes to the end with a new start, so each is looked at once.
  while (Socket* stalled = partial_.GetFirst()) {
    if (stalled->frameArrivedAt_ + kFirstFrameSeconds > nowSeconds) return;
    // Bytes that reached the kernel while the loop was away, or whose events it has yet to handle,
    // are progress too.
    if (stalled->FrameHeldBackByUs() || stalled->FrameBytesWaiting()) {
      FrameArriving(stalled, nowSeconds);
      continue;
    }
    FrameEnded(stalled);
    stalled->CloseStalled();
  }
}

void AcceptQuota::CloseStalledReplies(uint64_t nowSeconds) {
  while (Socket* stalled = replying_.GetFirst()) {
    if (stalled->replyMovedAt_ + kFirstFrameSeconds > nowSeconds) return;
    ReplyEnded(stalled);
    stalled->CloseStalledReply();
  }
}

void AcceptQuota::MakeRoom() {
  if (!roomWanted_) return;
  ++choice_;
  Search search;
  for (;;) {
    std::unique_lock lock(mutex_);
    // A place that came back meanwhile is the accept thread's already.
    if (!roomWanted_ || taken_ < places_) break;
    Socket* chosen = Choose(search);
    if (chosen == nullptr) break;
    if (chosen->caughtUpIn_ != choice_) {
      chosen->caughtUpIn_ = choice_;
      lock.unlock();
      // A request in what it reads keeps the socket, or leaves it a reply to write; either way it
      // is looked at again. Once for each socket, since the reads of a turn are bounded.
      chosen->CatchUp();
      continue;
    }
    roomWanted_ = false;
    lock.unlock();
    chosen->GiveWay();
    break;
  }
  if (search.lookedAt > mostLookedAt()) mostLookedAt_.store(search.lookedAt);
  // Nothing wakes the loop once those frames are written, so that it could choose again.
  if (search.passedOver && roomWanted_) WakeUp::Get().Poke();
}

Socket* AcceptQuota::Choose(Search& search) {
  const auto lines = this->lines();
  for (; search.line < static_cast<int>(lines.size()); ++search.line, search.after = nullptr) {
    const Line& line = *lines[search.line];
    // Should the one passed over last have left its line after all, the line is searched again.
    Socket* socket = search.after != nullptr && Line::IsLinked(search.after) &&
                             search.after->proven_ == (&line == &peers_)
                         ? line.GetNext(search.after)
                         : line.GetFirst();
    for (; socket != nullptr; socket = line.GetNext(socket)) {
      ++search.lookedAt;
      if (!PassOver(socket)) return socket;
      search.passedOver = true;
      search.after = socket;
    }
    // Peers give way only once no stranger is left that could.
    if (search.passedOver) return nullptr;
  }
  return nullptr;
}

bool AcceptQuota::PassOver(Socket* socket) {
  if (!socket->HasWorkUnderWay()) {
    socket->passedOver_ = false;
    return false;
  }
  if (socket->passedOver_) return socket->framesTaken_ == socket->framesWhenPassedOver_;
  if (std::exchange(socket->mayBePassedOver_, false)) {
    socket->passedOver_ = true;
    socket->framesWhenPassedOver_ = socket->framesTaken_;
    return true;
  }
  return false;
}

}  // namespace vesk::fs
