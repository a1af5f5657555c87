#pragma once

#include <sys/uio.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

#include "fs/common/base/free_list.h"
#include "fs/common/base/intrusive_list.h"
#include "fs/rpc/work_area.h"

namespace vesk::fs {

struct RpcCallContext;

// The host's answers that its threads have copied for the RPC thread, which has yet to take them
// and weigh them as AllReplies does. Threads that answer faster than the RPC thread takes their
// answers would otherwise hold any amount here, out of any bound's sight. So a thread that is
// about to copy an answer, while those that wait here weigh their bound with it, waits until the
// RPC thread has taken enough of them; an answer goes whatever it weighs when none waits. Answers
// of at most kSmall wait apart from larger ones, within a bound of their own, so that no small
// answer waits behind the copy of a large one; in each lane threads copy in the order that they
// came, so none that waits is passed by smaller answers of its lane. It waits for the RPC thread
// alone, which waits for no peer, and the RPC thread itself never waits.
//
// There is one, never destroyed. Thread-safe; `mutex_` guards the rest.
class RepliesInTransit {
 public:
  static constexpr size_t kBound = 32 << 20;
  static constexpr size_t kSmall = 64 << 10;
  static constexpr size_t kSmallBound = 4 << 20;

  static RepliesInTransit& Get();

  // Before the calling thread copies an answer of `bytes` for the RPC thread.
  void Enter(size_t bytes);
  // The RPC thread has taken the answer, or it will never be copied.
  void Leave(size_t bytes);

  // For tests: what the answers that wait here weigh, the most that they have weighed, and how
  // many threads wait to copy theirs; and the bound of those larger than kSmall.
  size_t held() const;
  size_t mostHeld() const;
  int waiting() const;
  void LowerBoundForTest(size_t bytes);
  void RestoreBoundForTest() { LowerBoundForTest(kBound); }

 private:
  // The threads that wait to copy, in the order that they came; each turn lives on its thread's
  // stack, and leaves the line however its thread leaves Enter, a cancellation too.
  struct Turn : ListEntry<Turn> {};
  struct Lane {
    explicit Lane(size_t bound) : bound(bound) {}
    size_t bound;
    size_t bytes = 0;
    IntrusiveList<Turn, Turn> line;
  };

  RepliesInTransit() = default;
  Lane& LaneOf(size_t bytes) { return bytes <= kSmall ? small_ : large_; }

  mutable std::mutex mutex_;
  std::condition_variable room_;
  Lane small_{kSmallBound};
  Lane large_{kBound};
  size_t most_ = 0;
  int waiting_ = 0;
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
  void Start(size_t capacity);
  // The next `length` bytes, within the room that Start made, for the caller to write.
  uint8_t* Extend(size_t length);
  // Copies `piece` behind what it holds, within the room that Start made; on the heap without
  // filling the room first.
  void Append(const iovec& piece);
  std::span<const uint8_t> bytes() const;
  // Lets go of all, but for a heap buffer of up to `kept` bytes.
  void Release(size_t kept);

 private:
  void Unmap();

  std::string heap_;
  std::span<uint8_t> mapped_;
  size_t mappedUsed_ = 0;
};

// A reply that the transport holds for the thread that made it: its message, serialised on that
// thread, and a copy of its raw data, in one buffer. It is recycled on the RPC thread once the
// reply has been written or has failed, and an idle one keeps a buffer of an ordinary size, so that
// such replies cost no allocation. Any thread hands one over (RpcThr::SendReply).
class HandedReply {
 public:
  static HandedReply* Get() { return Idle().Get(); }

  // Takes what the reply consists of. ESTALE, -EINVAL, -E2BIG or ENOMEM when it cannot leave, as
  // the caller may be told at once; the request must then still be ended.
  int Take(RpcCallContext* ctx, const MessageLite* reply, std::span<const iovec> data);
  // Has the RPC thread send the reply that was taken, or else end its request without one.
  void Hand(int err) { PostToRpcThread(&rpcWA_, err == 0 ? Send : EndUnanswered); }
  // Puts back one whose reply was never handed over.
  static void PutBack(HandedReply* reply) { Recycle(reply, 0); }

  HandedReply* next = nullptr;

 private:
  // What an idle one keeps.
  static constexpr size_t kKeptBytes = 4 << 10;

  static FreeList<HandedReply>& Idle();
  // Whether an answer of `bytes` to `ctx` will leave, or would be dropped as soon as it reached the
  // RPC thread, and is not worth copying: the RPC thread judges, when all replies, with the answers
  // in transit, would pass their bound with it or a share drops replies of connections that have
  // gone (AllReplies::MakeRoomFor). What it then weighs there is `reserved_`.
  bool WillLeave(RpcCallContext& ctx, size_t bytes);
  // On the RPC thread, once the answer is queued or will never be.
  void Unreserve();
  static int KnownFailure(const RpcCallContext& ctx, const MessageLite* reply, size_t msgLen,
                          std::span<const iovec> data);
  RawData Copy(const MessageLite& reply, size_t msgLen, std::span<const iovec> data);
  // Keeps what tells the pieces apart: a lone piece stands in for the message, and several follow
  // none.
  RawData Copy(std::span<const iovec> data);
  void Append(std::span<const iovec> data);

  // The host's answers are what may weigh the most, so each is kept within the bound of all
  // replies at once; no connection's work is under way here.
  static void Send(void* wa, int err);
  static void EndUnanswered(void* wa, int err);
  static void Recycle(void* self, int err);

  RpcWorkArea rpcWA_;
  size_t transitBytes_ = 0;  // What it weighs for RepliesInTransit, from Take until Send.
  size_t reserved_ = 0;      // What AllReplies weighs of it from WillLeave until Unreserve.
  AnswerBytes bytes_;
  std::array<iovec, 2> pieces_;
};

}  // namespace vesk::fs
