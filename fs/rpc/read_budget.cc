#include "fs/rpc/read_budget.h"

#include <cstdint>

#include "fs/rpc/call_context.h"
#include "fs/rpc/connection.h"
#include "fs/rpc/frame_reader.h"
#include "fs/rpc/socket.h"

namespace vesk::fs {

ReadBudget& ReadBudget::Get() {
  static auto& budget = *new ReadBudget;
  return budget;
}

ReadBudget::ReadBudget() {
  accounts_[kPeers].bound = kPeersShare;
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

bool ReadBudget::MayBegin(FrameReader& reader, Share share, bool holdsRequests) {
  if (share == kOwnCalls) return true;
  Account& account = accounts_[share];
  if (account.held.bytes < account.ceiling && !(holdsRequests && Full(account))) return true;
  if (!decltype(account.toBegin.readers)::IsLinked(&reader)) {
    account.toBegin.readers.insertLast(&reader);
  }
  return false;
}

void ReadBudget::Open(RpcCallContext* ctx, Share share) {
  ctx->held.share = share;
  Update(ctx);
}

void ReadBudget::Update(RpcCallContext* ctx) {
  Holding& held = ctx->held;
  if (held.share == kOwnCalls) return;
  const size_t cost = CostOf(*ctx);
  if (cost >= held.bytes) {
    Charge(held.share, cost - held.bytes);
  } else {
    Refund(held.share, held.bytes - cost, /*request=*/false);
  }
  held.bytes = cost;
}

void ReadBudget::Hold(RpcCallContext* ctx) {
  Holding& held = ctx->held;
  if (held.share == kOwnCalls) return;
  Account& account = accounts_[held.share];
  if (!std::exchange(held.request, true)) ++account.held.requests;
  Update(ctx);
  Publish(account);
}

void ReadBudget::Release(RpcCallContext* ctx) {
  Holding& held = ctx->held;
  if (held.share == kOwnCalls) return;
  Refund(held.share, std::exchange(held.bytes, 0), std::exchange(held.request, false));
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
}

void ReadBudget::WakeNext(Account& account) {
  const auto wake = [](auto& line) {
    if (line.woken != nullptr) return;
    line.woken = line.readers.RemoveFirst();
    if (line.woken != nullptr) line.woken->RoomMade();
  };
  // A reader that holds requests finds out for itself whether the share still is full.
  if (account.held.bytes < account.ceiling) wake(account.toBegin);
}

void ReadBudget::Wake(FrameReader& reader) {
  if (!IntrusiveList<FrameReader, WaitsToBegin>::IsLinked(&reader)) return;
  IntrusiveList<FrameReader, WaitsToBegin>::Remove(&reader);
  reader.RoomMade();
}

void ReadBudget::TurnEnded(FrameReader& reader) {
  for (Account& account : accounts_) {
    if (account.toBegin.woken == &reader) {
      account.toBegin.woken = nullptr;
      if (!IntrusiveList<FrameReader, WaitsToBegin>::IsLinked(&reader)) WakeNext(account);
    }
  }
}

void ReadBudget::Forget(FrameReader& reader) {
  IntrusiveList<FrameReader, WaitsToBegin>::Remove(&reader);
  TurnEnded(reader);
}

ReadBudget::Limits ReadBudget::held(Share share) const {
  const Account& account = accounts_[share];
  return {account.shownRequests.load(std::memory_order_relaxed),
          account.shownBytes.load(std::memory_order_relaxed)};
}

}  // namespace vesk::fs
