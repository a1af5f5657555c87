#pragma once

// Whether a request goes to a program of the host now, or waits with its connection; and what the
// host's answers, and every other reply, hold while they wait to be written. This is the one place
// where that is decided: when a request is admitted, and each time that what holds it back changes.
// What has gone to the host is never taken back while its connection lasts, so each connection's
// requests reach the host in the order in which they came, whatever holds them back; only a
// connection that gives way to others' replies takes with it those that the host has yet to fetch.
//
// What a connection's replies weigh counts against a window of its own (ReplyWindow) and against
// its share (ReplyShare): peers' connections have one, strangers' the other, and those that the
// process opened count as peers'. A reply, the host's or any other, is weighed by its frame from
// the moment that it is queued until it has been written or has failed. What waits is weighed in
// bytes; the calls in hand are weighed against what their connection earned, and are at most
// kMostInHand, whatever the other connections hold.
//
// One rule decides it: a connection is handed a further request while its replies that wait and
// its calls in hand fit within what its peer has shown that it reads, and the host's hands have
// room for the request (HandedRequests).
//
// - A connection that the host owes nothing and that has no reply waiting is handed its next
//   request whatever the others' replies hold. So a peer that calls once at a time is held back
//   only by what the host's hands hold.
// - Past that, it is handed a further one while the host has fewer than kMostInHand of its
//   requests in hand, and while its replies and those calls, each weighed as its largest answer so
//   far (at least kLeastWeight), stay within what it has earned. It earns, up to its bound and one
//   answer more, what each answer of the host that the kernel has taken whole weighs (at least
//   kLeastEarning), and loses half of it once its replies begin to queue behind one that waits for
//   room, and what it had shown with each reply so queued: it reads slower than the host answers.
//   So a peer whose replies leave as they come has its calls at the host within a few round trips
//   when its answers weigh a KiB or more, and adds a quarter to them with each round trip when they
//   are tiny, however many another connection holds there. Earning and backlogs are counted where
//   replies are written: on a secure channel, that may be another connection of the same peer.
// - A connection that has not shown yet that it reads may borrow one of its share's kLoans calls
//   beyond what it has earned, which it gives back once the host has answered, while its replies
//   and the calls in hand, each weighed as its largest answer so far, stay within its bound. So a
//   new connection that pipelines is not served one call at a time, and a crowd that pipelines
//   requests and reads nothing is answered about one at a time each.
// - While the replies of a share are past its bound (until they are back to half), a connection of
//   it is handed a further request only if it has shown that it reads (an answer of it was written
//   since a reply of it last waited behind another) and it has earned the call. The others wait for
//   the share's relief, or for their own replies to leave. So what holds the share gives way, and
//   those that take their replies keep their pace. A stranger's connection is held so by the peers'
//   bound as well, since the host's answer makes it a peer's.
//
// What the host makes of a call is known only once it is made: a connection that earned its calls
// with small answers and then asks for large ones, reading none, may hold kMostInHand of them
// beyond its bound. So all replies that wait, of both shares, have a bound of the whole process as
// well (AllReplies), past which the connections that read the least give way.
//
// RPC thread only, but for the held() and mostHeld() of ReplyShare and AllReplies.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fs/common/base/intrusive_list.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/event_loop.h"
#include "fs/rpc/read_budget.h"

namespace vesk::fs {

class Connection;
class ReplyWindow;
template <typename T>
class Forever;

// The tags of the lines of windows that wait for a loan of their share, and for its replies to be
// back within its bound; of the line of those whose replies wait to be written; and of those that
// wait for room in the host's hands, and of those of them that could take the room of connections
// that hold little.
struct WaitsForLoan {};
struct WaitsForRelief {};
struct AwaitsReading {};
struct WaitsForHands {};
struct WaitsForLittleRoom {};

// All replies that wait to be written, of both shares and of connections that have gone, weighed
// as their shares weigh them. No rule of handing requests on keeps them within a bound, since an
// answer weighs what the host makes it weigh; so once they pass kBound, connections give way until
// they are back within it: each is closed at once with all that it holds, and the host's later
// answers to it are dropped, as for a connection that can no longer be written.
//
// The one that goes first is the one whose replies would take the longest to leave at the pace at
// which its peer reads: what they weigh, over what the peer read while the connection's writes
// waited for room (Connection::PeerReadSinceTheWait), in the time that they waited, the wait under
// way included. The kernel's buffers take what a peer does not read as readily as what it reads,
// so only its reading shows a pace; one that has shown none would take for ever, and of those the
// one that holds the most goes first. Replies that do not wait for room and weigh at most kAtOnce
// leave at the next write, and give way for nothing. The choice is made from the first instant, by
// a clock of microseconds, among all the connections whose replies wait: a peer's last read tells
// nothing of its pace, so none may be passed over.
//
// The host's large answers are weighed before they are copied, while all replies, with the answers
// in transit, would pass the bound with them (MakeRoomFor): one whose own connection would be the
// first to go is not copied at all, and that connection goes; another is weighed from then on, as
// a reply of its connection. Once queued, every reply is kept within the bound before the RPC
// thread next waits. So what waits is at most kBound and the answers that the host's threads copy
// (RepliesInTransit).
//
// There is one, never destroyed. RPC thread only, but for held(), mostHeld() and WouldPass().
class AllReplies final : public DeferredTask {
 public:
  static constexpr size_t kBound = 128 << 20;
  static constexpr size_t kAtOnce = 256 << 10;
  // What a reply's frame adds to its message and raw data, at most.
  static constexpr size_t kFrameHeadroom = 4 << 10;

  static AllReplies& Get();

  // Any thread, for tests and diagnosis: what all replies that wait weigh now, and the most that
  // they have weighed.
  size_t held() const { return shownBytes_.load(std::memory_order_relaxed); }
  size_t mostHeld() const { return shownMost_.load(std::memory_order_relaxed); }
  // Any thread: whether a reply of `bytes` more would take them past the bound now.
  bool WouldPass(size_t bytes) const {
    return held() + bytes > shownBound_.load(std::memory_order_relaxed);
  }

  // Closes connections, as above, until what waits is within the bound. Only from a step that
  // works on no connection, since it may close any.
  void KeepWithinBound();
  // The same before the RPC thread next waits: a connection has begun to wait for room.
  void CheckSoon() {
    if (bytes_ > bound_) Schedule();
  }
  // Before the host's answer of `bytes` to `ctx` is copied: closes connections, as above, until it
  // fits within the bound beside what waits, and weighs it there from then on as one of its
  // connection's replies, until Unreserve or until that connection goes; or says that the answer
  // would not leave, without closing others: its connection is the one that would go first, and
  // goes, or it has gone and its share takes no reply of a connection that has gone
  // (ReplyShare::TakesStrays) or it does not fit: nobody gives way for a reply that no connection
  // has shown it will read.
  struct Judgement {
    bool leaves = false;
    size_t weighed = 0;  // What Unreserve gives back.
  };
  [[nodiscard]] Judgement MakeRoomFor(RpcCallContext& ctx, size_t bytes);
  // The answer that MakeRoomFor weighed at `weight` is queued now, or will never be.
  void Unreserve(const RpcCallContext& ctx, size_t weight);

  // For tests, on the RPC thread: a low bound shows with a few replies who gives way.
  void LowerBoundForTest(size_t bytes);
  void RestoreBoundForTest() { LowerBoundForTest(kBound); }

 private:
  friend class ReplyShare;
  friend class ReplyWindow;
  friend class Forever<AllReplies>;

  AllReplies() = default;
  void Hold(size_t bytes);
  void GiveBack(size_t bytes);
  void Publish();
  void RunDeferred() override { KeepWithinBound(); }
  // The window whose replies would take the longest to leave, with `more` bytes beside those of
  // `candidate`, which wins a tie; null when none would wait.
  ReplyWindow* ChooseToGiveWay(const ReplyWindow* candidate = nullptr, size_t more = 0) const;

  size_t bound_ = kBound;
  size_t bytes_ = 0;
  size_t reserved_ = 0;  // By MakeRoomFor, of connections that are open.
  // Windows with replies that wait, in the order in which they began to wait.
  IntrusiveList<ReplyWindow, AwaitsReading> waiting_;
  std::atomic<size_t> shownBytes_ = 0;
  std::atomic<size_t> shownMost_ = 0;
  std::atomic<size_t> shownBound_ = kBound;
};

// The replies of all the connections of one share. There are two, never destroyed.
class ReplyShare {
 public:
  static constexpr size_t kPeersBound = 16 << 20;
  static constexpr size_t kStrangersBound = 4 << 20;
  // Calls that the host may have in hand beyond what their connections have earned: enough to keep
  // its threads busy for connections that have not shown yet that they read, and few, since each
  // may weigh what the host makes it weigh.
  static constexpr uint32_t kLoans = 16;

  // The share whose bounds hold for replies on a connection of `share`: the process's own
  // connections count as peers'.
  static ReplyShare& Of(ReadBudget::Share share);

  // Any thread, for tests and diagnosis: what the replies of the share that wait to be written
  // weigh now, and the most that they have weighed.
  size_t held() const { return shownBytes_.load(std::memory_order_relaxed); }
  size_t mostHeld() const { return shownMost_.load(std::memory_order_relaxed); }

  // Gives back what the reply of `ctx` weighs, and its loan, once the reply has been written or has
  // failed, or the request has ended without one; also when its connection has gone.
  static void Release(RpcCallContext* ctx);

  // A reply whose request's connection has gone may leave on another connection of the same
  // peer, which no window of its own holds back. So it is weighed against the request's share
  // alone, and dropped instead while that share's replies, or the peers', are past their bound; so
  // are those that wait when the connection goes. What waits of them is thus within the shares'
  // bounds, and one under way counts as its writer's (Connection::CarryIfAnothers).
  static bool TakesStrays(const RpcCallContext& ctx);
  // Whether TakesStrays holds for every request. Any thread.
  static bool TakesAllStrays();
  static void WeighStray(RpcCallContext* ctx, size_t bytes);

 private:
  friend class ReplyWindow;
  friend class Forever<ReplyShare>;

  explicit ReplyShare(size_t bound) : bound_(bound) {}
  void Hold(size_t bytes);
  void GiveBack(size_t bytes);
  bool HasLoan() const { return loansOut_ < kLoans; }
  void Lend(RpcCallContext::ReplyHolding& held);
  static void Repay(RpcCallContext::ReplyHolding& held);

  const size_t bound_;
  size_t bytes_ = 0;
  bool pressed_ = false;  // Past the bound, and not yet back to half.
  std::atomic<bool> shownPressed_ = false;
  uint32_t loansOut_ = 0;
  IntrusiveList<ReplyWindow, WaitsForLoan> waitingForLoan_;
  IntrusiveList<ReplyWindow, WaitsForRelief> waitingForRelief_;
  std::atomic<size_t> shownBytes_ = 0;
  std::atomic<size_t> shownMost_ = 0;
};

// What the requests that the host has been handed, and has yet to answer or let go, hold of the
// process's memory, each weighed as the read budget weighs it (ReadBudget::CostOf) when it is
// handed: a program may keep a request for as long as it likes, so only this keeps a crowd that
// sends large ones from making the host hold all that they send. One share counts the requests
// of every connection, of strangers too; the other those of strangers alone. A request is weighed
// in the share of its connection when it was handed, until the host answers it or lets it go, also
// once its connection has gone, since the host holds it still.
//
// - A connection's requests in the host's hands stay within its own bound, that of its reads
//   (Connection::OwnBound), but for the one that passes it: the first that the host has of it is
//   judged by the shares alone.
// - A request is handed while its share weighs less than its bound and no connection waits for
//   room there ahead of it; so the share passes its bound by one request at most, besides the
//   room of connections that hold little (below), which is on top of the bound. A connection
//   that its share holds back waits in that share's line, and keeps its place there for as long as
//   the share holds it back, whatever else its connection does meanwhile: it leaves the line once
//   it is handed a request, once something else holds it back (its own bound, its replies, or the
//   other share, at the end of whose line it then waits), when its answer makes it give way
//   (below), or when it closes. One that is held back again once handed joins the end. So the
//   connections that wait take the room that answers make one request each in turn, in the order
//   in which they came. A stranger's waits for room in both shares, in the line of the one that
//   holds it back.
// - Past its bound, and while others wait for its room, a share still hands the requests of a
//   connection that holds little there (ReadBudget::kLittle with the request), while those so
//   handed weigh at most an eighth of the bound: so a peer of small calls keeps its pace beside a
//   crowd of large ones that holds the bound, and a newcomer is heard beside strangers that hold
//   theirs, until that room is full too.
//   Then those that wait and could hold little take what answers give back of it, in the order in
//   which they came, each keeping its place in the line until it fits, also while its own answer
//   gives it a turn (below); one judged meanwhile, the answered connection and a newcomer too,
//   takes none of it before they have tried, but may take what fits none of them.
// - The room that an answer makes goes first to its own connection, unless another that waits
//   holds no more there, in either share: then it gives way to that one, and goes to the end of
//   the line if it waits there. Else it may be handed one request, within the bound or of as much
//   as the answer gave back, which takes nothing of the room of those that hold little; and if a
//   share holds it back still, it waits at the head of that share's line, but keeps its place in
//   the line of those that could hold little, or joins its end. Then, before the RPC thread next
//   waits, the room goes to those that wait. So a connection whose requests the host answers keeps
//   its pace beside a crowd whose requests the host keeps, and those that hold the most give way to
//   those that hold less.
//
// There are two, never destroyed. RPC thread only, but for held() and mostHeld().
class HandedRequests final : public DeferredTask {
 public:
  static constexpr size_t kBound = 128 << 20;
  static constexpr size_t kStrangersBound = 4 << 20;

  // kPeers: those of all connections; kStrangers: those of strangers'.
  static HandedRequests& Of(ReadBudget::Share share);

  // Any thread, for tests and diagnosis: what the requests in the host's hands weigh now, and the
  // most that they have weighed.
  size_t held() const { return shownBytes_.load(std::memory_order_relaxed); }
  size_t mostHeld() const { return shownMost_.load(std::memory_order_relaxed); }

  // Gives back what the request of `ctx` weighs if the host still had it; when it is recycled.
  static void Release(RpcCallContext* ctx);

  // For tests, on the RPC thread: a low bound shows with a few requests what the share does past
  // it, and a high one lets others be seen alone.
  void SetBoundForTest(size_t bytes);
  void RestoreBoundForTest() { SetBoundForTest(normalBound_); }

 private:
  friend class ReplyWindow;
  friend class Forever<HandedRequests>;

  enum class Fit : uint8_t { kNone, kRoom, kLittle };

  // The bits of RpcCallContext::ReplyHolding::handedLittle.
  static constexpr uint8_t kAllBit = 1;
  static constexpr uint8_t kStrangersBit = 2;

  HandedRequests(size_t bound, uint8_t bit) : normalBound_(bound), bound_(bound), bit_(bit) {}
  // What requests of connections that hold little may weigh, handed past the bound.
  size_t LittleRoom() const { return bound_ / ReadBudget::kLittleRooms; }
  // The share that has no room for a further request of `next` bytes of `window`, which holds
  // `held` there already; null when both have, and then `*little` has the bit of each that would
  // take it as one of a connection that holds little.
  static HandedRequests* Full(const ReplyWindow& window, ReadBudget::Share share, size_t held,
                              size_t next, uint8_t* little);
  Fit Fits(const ReplyWindow& window, size_t held, size_t next) const;
  // Whether a request may take room of connections that hold little now: not while some that was
  // given back waits for RunDeferred to offer it to those that wait for it.
  bool MayTakeLittleRoom() const;
  // Whether a connection that holds `held` here would hold little with a further request of `next`.
  static bool HoldsLittle(size_t held, size_t next) { return held + next <= ReadBudget::kLittle; }
  static void Hold(const ReplyWindow& window, RpcCallContext::ReplyHolding& held,
                   ReadBudget::Share share, size_t bytes, uint8_t little);
  // Returns what it gave back.
  static size_t GiveBack(RpcCallContext::ReplyHolding& held);
  // `window` may be handed one request now before those that wait: within the bound, or of at
  // most `room` bytes, what its answer gave back. Until it has been judged. Not where another that
  // waits holds no more, in either share: it gives way, and leaves its place in that line. Only the
  // first other of each line is weighed, which is the next to take the room there; those behind it
  // may hold less, and still wait for it.
  static void GiveTurn(ReplyWindow& window, ReadBudget::Share share, size_t room);
  static void EndTurn(const ReplyWindow& window);
  // Whether an answer of `window` gave it a turn (GiveTurn) that it has still, in either share.
  static bool HasOwnTurn(const ReplyWindow& window);
  // `window` waits for room in line: at its head when `first`; else where it waits already, or at
  // the end if it waited in the other share's line or in none. One that could hold little waits in
  // the line of those too: where it has a place already, or else at its end, also when `first`.
  void Wait(ReplyWindow* window, bool first);
  // `window` waits for room in neither share.
  static void Leave(ReplyWindow* window);
  void Add(const RpcCallContext::ReplyHolding& held);
  void Subtract(const RpcCallContext::ReplyHolding& held);
  // Lets those that wait take the room, one request each in turn.
  void RunDeferred() override;

  const size_t normalBound_;
  size_t bound_;
  const uint8_t bit_;  // Its bit in RpcCallContext::ReplyHolding::handedLittle.
  size_t bytes_ = 0;
  size_t littleBytes_ = 0;  // Of `bytes_`, those handed as of connections that held little.
  // Some of that room was given back while others waited for it, and RunDeferred has yet to let
  // them try.
  bool littleFreed_ = false;
  IntrusiveList<ReplyWindow, WaitsForHands> waiting_;
  // Of those in `waiting_`, those that could hold little, in the order in which they joined this
  // line: only they are judged again as the room of those that hold little frees past the bound.
  IntrusiveList<ReplyWindow, WaitsForLittleRoom> waitingLittle_;
  // May pass those in the line with one request: by its own answer (GiveTurn), or while
  // RunDeferred judges it in turn.
  const ReplyWindow* turn_ = nullptr;
  size_t turnRoom_ = 0;
  bool ownTurn_ = false;  // Given by GiveTurn.
  std::atomic<size_t> shownBytes_ = 0;
  std::atomic<size_t> shownMost_ = 0;
};

// What the host has in hand of one connection's requests and what its replies weigh, and the
// requests that wait to be handed to the host, oldest first. Its connection owns it, and it starts
// afresh with each socket.
class ReplyWindow : public ListEntry<WaitsForLoan>,
                    public ListEntry<WaitsForRelief>,
                    public ListEntry<AwaitsReading>,
                    public ListEntry<WaitsForHands>,
                    public ListEntry<WaitsForLittleRoom> {
 public:
  static constexpr size_t kPeerBound = 8 << 20;
  static constexpr size_t kStrangerBound = 256 << 10;
  // The most calls of a peer's connection that the host has in hand at once: a connection that
  // pipelines more has replies waiting already, or a host that is slower than its peer.
  static constexpr uint32_t kMostInHand = 128;
  // What a call in hand weighs at least, and what an answer taken whole earns at least. Tiny
  // answers earn a call for every four, so that a peer of tiny answers adds a quarter to its calls
  // with each round trip, and the kernel's buffers, which take tiny answers that nobody reads,
  // earn it few calls for the large answers that may follow.
  static constexpr size_t kLeastWeight = 1 << 10;
  static constexpr size_t kLeastEarning = kLeastWeight / 4;
  // The pace of a peer's reading is judged by what it has shown in about the last few seconds that
  // it was waited for, so that one that read fast once and slowly since is soon known for it.
  static constexpr double kPaceMicros = 2 * 1000 * 1000;

  explicit ReplyWindow(Connection& conn) : conn_(conn) {}
  ~ReplyWindow() {
    LeaveLines();
    IntrusiveList<ReplyWindow, AwaitsReading>::Remove(this);
  }
  ReplyWindow(const ReplyWindow&) = delete;
  ReplyWindow& operator=(const ReplyWindow&) = delete;

  // A request for a program of the host has arrived: it goes to the host now if nothing holds it
  // back, or else waits behind those that wait already.
  void Admit(RpcCallContext* ctx);
  // The reply to `ctx`, the host's or any other, waits to be written in a frame of `bytes`; it is
  // the `answer` of a program, or else a refusal.
  void ReplyQueued(RpcCallContext* ctx, size_t bytes, bool answer);
  // `ctx` has ended: its reply or refusal has been written or has failed, or the host has let it
  // go unanswered.
  void Ended(RpcCallContext& ctx);
  // Its peer has read `bytes` in the `micros` that the connection's writes waited for room.
  void ReadWhileWaited(size_t bytes, uint64_t micros);
  // Another connection of the peer writes the reply of `held`, and counts it from now on instead.
  void HandOver(RpcCallContext::ReplyHolding& held);
  // A reply of `bytes` to a request of another connection, or of one that has gone, is being
  // written on this connection, and counts as one of its replies until it has been written
  // (Connection::CarryIfAnothers). One that fails under way breaks the stream, or its socket
  // drains, and goes with the connection.
  void Carry(size_t bytes);
  void CarriedLeft(size_t bytes);
  // The connection now counts against another share.
  void ShareChanged() { LetGo(); }
  // The connection is closing. Forgets what the window counts, and hands over the requests that
  // were waiting, which the host will never get.
  [[nodiscard]] IntrusiveQueue<RpcCallContext> Close();
  // The connection can no longer be written, so the requests that wait are not worth answering:
  // hands them over, and goes on counting what the host has.
  [[nodiscard]] IntrusiveQueue<RpcCallContext> TakeWaiting();
  // No request waits, the host owes nothing and no reply waits to be written.
  bool OwesNothing() const { return waiting_.empty() && owed() == 0 && replyBytes_ == 0; }

 private:
  friend class ReplyShare;
  friend class AllReplies;
  friend class HandedRequests;

  enum class Verdict : uint8_t {
    kHand,
    kHandOnLoan,
    kWaitForOwn,
    kWaitForLoan,
    kWaitForRelief,
    kWaitForHands,
  };
  struct Holders {
    ReplyShare* replies = nullptr;    // That it borrows from, or waits for.
    HandedRequests* hands = nullptr;  // That it waits for.
    uint8_t little = 0;               // HandedRequests::Full.
  };

  // What the host owes: requests that it has, and its answers that wait to be written.
  uint32_t owed() const { return withHost_ + hostReplies_; }
  // The share whose bounds hold for the connection now: kPeers or kStrangers.
  ReadBudget::Share ShareNow() const;
  size_t OwnBound() const;
  // What its requests in the host's hands may weigh.
  size_t OwnRequestsBound() const;
  uint32_t MostInHand() const;
  // What its next request weighs, as the read budget weighs it.
  size_t NextCost() const { return ReadBudget::CostOf(*waiting_.front()); }
  // What a call in hand may weigh.
  size_t Weight() const;
  // Whether the next request may go to the host now; if it borrows from or waits for a share,
  // `*holders` says which.
  Verdict Judge(Holders* holders) const;
  // Hands on what waits, for as long as nothing holds it back.
  void LetGo();
  void HandOn();
  void GiveToHost(RpcCallContext* ctx, ReplyShare* lender, uint8_t little);
  // The host no longer has the request, which it has answered or let go; false if it never had.
  bool LeftTheHost(RpcCallContext::ReplyHolding& held);
  void LeaveLines();
  // Replies of `bytes` wait to be written, or no longer wait.
  void WaitFor(size_t bytes);
  void RepliesLeft(size_t bytes);
  // An answer that AllReplies::MakeRoomFor weighed is queued now, or will never be.
  void Unreserve(size_t weight);
  // How long its replies that wait, and `more` bytes beside them, would take to leave at the pace
  // that its peer has shown by reading, in microseconds at `now`: 0 when they leave at once, and
  // infinite when it has shown none (AllReplies).
  double DrainMicros(size_t more, uint64_t now) const;

  Connection& conn_;
  IntrusiveQueue<RpcCallContext> waiting_;
  uint32_t withHost_ = 0;
  uint32_t hostReplies_ = 0;
  size_t handedBytes_ = 0;  // What its requests in the host's hands weigh (HandedRequests).
  size_t replyBytes_ = 0;   // Of all its replies that wait to be written, and reserved_.
  size_t reserved_ = 0;     // Of its answers that AllReplies::MakeRoomFor weighed before the copy.
  size_t earned_ = 0;       // In bytes of its answers that the kernel has taken.
  size_t largestAnswer_ = 0;
  // An answer of it has been written since a reply of it last waited behind another.
  bool shown_ = false;
  bool backlogged_ = false;  // A reply of it waits behind another, and it has lost for it.
  // What the kernel has taken of its writes after they waited for room, and the time that they
  // waited, each weighed by how long ago in waiting it was.
  double readBytes_ = 0;
  double readMicros_ = 0;
  uint64_t nextFetchRound_ = 0;              // RpcCallContext::nextFetchRound of its requests.
  HandedRequests* waitsForHands_ = nullptr;  // The share in whose line it waits for room.
};

}  // namespace vesk::fs
