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
  std::lock_guard lock(mutex_);
  awaiting_.insertLast(socket);
  unheard_.insertLast(socket);
}

void AcceptQuota::Discharge(Socket* socket) {
  std::lock_guard lock(mutex_);
  decltype(awaiting_)::Remove(socket);
}

void AcceptQuota::Heard(Socket* socket) {
  std::lock_guard lock(mutex_);
  // Out of whichever line it stands in.
  line_.MoveToLast(socket);
}

void AcceptQuota::LeaveLine(Socket* socket) {
  std::lock_guard lock(mutex_);
  decltype(line_)::Remove(socket);
}

void AcceptQuota::JoinLine(Socket* socket) {
  std::unique_lock lock(mutex_);
  (socket->heard_ ? line_ : unheard_).insertLast(socket);
  lock.unlock();
  // The RPC thread may be about to sleep with nothing to wake it, so it has to come round again.
  if (roomWanted_) WakeUp::Get().Poke();
}

void AcceptQuota::CloseSilent(uint64_t nowSeconds) {
  if (std::exchange(lastSweep_, nowSeconds) == nowSeconds) return;
  for (;;) {
    std::unique_lock lock(mutex_);
    Socket* silent = awaiting_.GetFirst();
    if (silent == nullptr || silent->acceptedAt_ + kFirstFrameSeconds > nowSeconds) return;
    decltype(awaiting_)::Remove(silent);
    lock.unlock();
    silent->CloseSilent();
  }
}

void AcceptQuota::MakeRoom() {
  if (!roomWanted_) return;
  std::unique_lock lock(mutex_);
  // A place that came back meanwhile is the accept thread's already.
  Socket* quietest = nullptr;
  if (roomWanted_ && taken_ >= places_) {
    quietest = unheard_.listIsEmpty() ? line_.GetFirst() : unheard_.GetFirst();
  }
  if (quietest == nullptr) return;
  roomWanted_ = false;
  lock.unlock();
  quietest->GiveWay();
}

}  // namespace vesk::fs
