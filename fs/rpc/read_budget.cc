/*
 * Keeps one account for peers and one for strangers of the memory that their frames and requests
 * hold, and lines up the readers that find no room. A frame passes MayBegin, Open and then TryGrow
 * for further bytes; Hold marks it as a complete request, and Release gives back all of it. Each
 * context records what it was charged, and later changes are settled against that record. Every
 * refund tries to wake one reader in each line, and TurnEnded passes the turn on. Our own calls
 * take the same path but are charged to no account.
 */
#include "fs/rpc/read_budget.h"

#include <cstdint>

#include "fs/common/base/forever.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/connection.h"
#include "fs/rpc/frame_reader.h"
#include "fs/rpc/socket.h"

namespace vesk::fs {
namespace {

using Beginning = IntrusiveList<FrameReader, WaitsToBegin>;
using Growing = IntrusiveList<FrameReader, WaitsToGrow>;

}  // namespace

ReadBudget& ReadBudget::Get() {
  static Forever<ReadBudget> budget;
  return *budget;
}

ReadBudget::ReadBudget() {
  accounts_[kPeers].bound = kPeersShare;
  // No ceiling for peers: their connections that hold no request can begin a frame however much
  // the share holds.
  accounts_[kPeers].ceiling = SIZE_MAX;
  accounts_[kStrangers].bound = kStrangersShare;
  accounts_[kStrangers].ceiling = kStrangersCeiling;
}

ReadBudget::Share ReadBudget::ShareOf(const Socket& socket) {
  const Connection* conn = socket.connection();
  if (conn != nullptr && !conn->incoming()) return kOwnCalls;
  return socket.proven() ? kPeers : kStrangers;
}

size_t ReadBudget::CostOf(const RpcCallContext& ctx) {
  return sizeof(RpcCallContext) + ctx.msg.heapSize() + ctx.plainText.heapSize();
}

bool ReadBudget::Full(const Account& account) const {
  return account.held.requests >= account.bound.requests ||
         account.held.bytes >= account.bound.bytes;
}

// For peers this is 128 MiB / 8 = 16 MiB.
size_t ReadBudget::LittleRoom(const Account& account) { return account.bound.bytes / kLittleRooms; }

// A free overdraft is reason enough to wake a reader, which then finds out in TryGrow whether it
// may take it.
bool ReadBudget::MayGrow(const Account& account) const {
  return account.held.bytes < account.bound.bytes || account.overdraft == nullptr;
}

// Sets `*little` only to true, so the caller must start it at false. A reader refused again while
// it still waits keeps its place in the line.
bool ReadBudget::MayBegin(FrameReader& reader, Share share, bool holdsRequests, bool holdsLittle,
                          bool* little) {
  if (share == kOwnCalls) return true;
  Account& account = accounts_[share];
  if (account.held.bytes < account.ceiling && !(holdsRequests && Full(account))) return true;
  if (holdsLittle && share == kPeers && account.littleBytes < LittleRoom(account)) {
    *little = true;
    return true;
  }
  if (!Beginning::IsLinked(&reader)) account.toBegin.readers.insertLast(&reader);
  return false;
}

// Expects a context that holds nothing yet, since Update charges only the difference from
// `held.bytes`.
void ReadBudget::Open(RpcCallContext* ctx, Share share, bool little) {
  ctx->held.share = share;
  ctx->held.little = little;
  Update(ctx);
}

// Tries the bound, then the ceiling if the piece is small, then the overdraft. With a bound of 128
// MiB, 127 held and 2 more wanted, 129 does not fit; if nobody has the overdraft and complete
// requests hold 100, this reader takes it and is charged past the bound. It keeps it until
// FrameEnded, so its later pieces pass too.
bool ReadBudget::TryGrow(FrameReader& reader, RpcCallContext* ctx, size_t more, bool small) {
  const Share share = ctx->held.share;
  if (share == kOwnCalls) return true;
  Account& account = accounts_[share];
  const size_t after = account.held.bytes + more;
  const bool fits = after <= account.bound.bytes || (small && after <= account.ceiling);
  if (!fits && account.overdraft == nullptr && account.requestBytes < account.bound.bytes) {
    account.overdraft = &reader;
  }
  if (!fits && account.overdraft != &reader) {
    if (!Growing::IsLinked(&reader)) account.toGrow.readers.insertLast(&reader);
    return false;
  }
  // Recorded in the context as well, so that the next Update corrects this charge to the real cost
  // instead of adding to it.
  ctx->held.bytes += more;
  if (ctx->held.little) account.littleBytes += more;
  Charge(share, more);
  return true;
}

void ReadBudget::Update(RpcCallContext* ctx) {
  Holding& held = ctx->held;
  if (held.share == kOwnCalls) return;
  const size_t cost = CostOf(*ctx);
  Account& account = accounts_[held.share];
  // When the cost has shrunk, the unsigned difference wraps and the addition subtracts: from 300
  // to 100 bytes, the sum ends 200 lower.
  if (held.request) account.requestBytes += cost - held.bytes;
  if (held.little) account.littleBytes += cost - held.bytes;
  if (cost >= held.bytes) {
    Charge(held.share, cost - held.bytes);
  } else {
    Refund(held.share, held.bytes - cost, /*request=*/false);
  }
  held.bytes = cost;
}

void ReadBudget::Move(RpcCallContext* ctx, Share share) {
  if (ctx->held.share == share) return;
  // Read before Release, which clears it. The little mark is not restored, so in the new share the
  // context no longer draws on the room for little ones.
  const bool request = ctx->held.request;
  Release(ctx);
  ctx->held.share = share;
  if (request) {
    Hold(ctx);
  } else {
    Update(ctx);
  }
}

void ReadBudget::FrameEnded(FrameReader& reader) {
  for (Account& account : accounts_) {
    if (account.overdraft != &reader) continue;
    // Cleared before the wake, so that the next reader in the line to grow can take the overdraft.
    account.overdraft = nullptr;
    WakeNext(account);
  }
}

void ReadBudget::Hold(RpcCallContext* ctx) {
  Holding& held = ctx->held;
  if (held.share == kOwnCalls) return;
  Account& account = accounts_[held.share];
  // A repeated Hold counts the request once. The bytes charged so far join `requestBytes` here,
  // and Update then adds only what came since: with 4096 charged and a cost of 5000, first 4096
  // and then 904.
  if (!std::exchange(held.request, true)) {
    ++account.held.requests;
    account.requestBytes += held.bytes;
  }
  Update(ctx);
  Publish(account);
}

void ReadBudget::Release(RpcCallContext* ctx) {
  Holding& held = ctx->held;
  if (held.share == kOwnCalls) return;
  Account& account = accounts_[held.share];
  // Both sums need `held.bytes` before the exchange below zeroes it. A second Release then gives
  // back nothing.
  if (held.request) account.requestBytes -= held.bytes;
  if (std::exchange(held.little, false)) account.littleBytes -= held.bytes;
  Refund(held.share, std::exchange(held.bytes, 0), std::exchange(held.request, false));
}

bool ReadBudget::MayHold(Share share, size_t bytes) const {
  if (share == kOwnCalls) return true;
  const Account& account = accounts_[share];
  // The first test keeps the subtraction from wrapping, and subtracting rather than adding `bytes`
  // keeps a huge value from overflowing.
  return account.held.bytes < account.ceiling && account.ceiling - account.held.bytes >= bytes;
}

// No context records these bytes, so the caller must give back the same number to the same share.
void ReadBudget::HoldBytes(Share share, size_t bytes) {
  if (share != kOwnCalls) Charge(share, bytes);
}

void ReadBudget::ReleaseBytes(Share share, size_t bytes) {
  if (share != kOwnCalls) Refund(share, bytes, /*request=*/false);
}

void ReadBudget::Charge(Share share, size_t bytes) {
  Account& account = accounts_[share];
  account.held.bytes += bytes;
  Publish(account);
}

void ReadBudget::Refund(Share share, size_t bytes, bool request) {
  Account& account = accounts_[share];
  account.held.bytes -= bytes;
  if (request) --account.held.requests;
  Publish(account);
  WakeNext(account);
}

void ReadBudget::Publish(Account& account) {
  account.shownRequests.store(account.held.requests, std::memory_order_relaxed);
  account.shownBytes.store(account.held.bytes, std::memory_order_relaxed);
  // A plain load and store are enough for the maximum, because only one thread writes it.
  if (account.held.bytes > account.shownMost.load(std::memory_order_relaxed)) {
    account.shownMost.store(account.held.bytes, std::memory_order_relaxed);
  }
}

void ReadBudget::WakeNext(Account& account) {
  const auto wake = [](auto& line) {
    // While a woken reader has the turn, further refunds wake nobody else in that line.
    if (line.woken != nullptr) return;
    line.woken = line.readers.RemoveFirst();
    if (line.woken != nullptr) line.woken->RoomMade();
  };
  // A reader that holds requests finds out for itself whether the share still is full.
  if (account.held.bytes < account.ceiling) wake(account.toBegin);
  if (MayGrow(account)) wake(account.toGrow);
}

void ReadBudget::Wake(FrameReader& reader) {
  if (!Beginning::IsLinked(&reader) && !Growing::IsLinked(&reader)) return;
  Beginning::Remove(&reader);
  Growing::Remove(&reader);
  reader.RoomMade();
}

void ReadBudget::TurnEnded(FrameReader& reader) {
  for (Account& account : accounts_) {
    if (account.toBegin.woken == &reader) {
      account.toBegin.woken = nullptr;
      // A reader that is back in the line found too little room, so the turn rests until more is
      // given back or the overdraft is freed, rather than going round the line in vain.
      if (!Beginning::IsLinked(&reader)) WakeNext(account);
    }
    if (account.toGrow.woken == &reader) {
      account.toGrow.woken = nullptr;
      if (!Growing::IsLinked(&reader)) WakeNext(account);
    }
  }
}

// Unlinked first, since the two calls below may wake the first in a line, which must not be this
// reader. They also clear the pointers to it that the accounts keep.
void ReadBudget::Forget(FrameReader& reader) {
  Beginning::Remove(&reader);
  Growing::Remove(&reader);
  FrameEnded(reader);
  TurnEnded(reader);
}

// The two values are loaded separately, so on another thread they may come from different moments.
ReadBudget::Limits ReadBudget::held(Share share) const {
  if (share == kOwnCalls) return {0, 0};
  const Account& account = accounts_[share];
  return {account.shownRequests.load(std::memory_order_relaxed),
          account.shownBytes.load(std::memory_order_relaxed)};
}

size_t ReadBudget::mostHeld(Share share) const {
  if (share == kOwnCalls) return 0;
  return accounts_[share].shownMost.load(std::memory_order_relaxed);
}

}  // namespace vesk::fs
