// Faults by script. A rule picks calls and says what happens to them:
//
//   cluster.On(Writes()).Nth(2).Status(ENOSPC);
//   cluster.On(vize::ContainerLookupProc).At(1).Times(3).Status(ESRCH);
//   cluster.On(Reads()).Once().EditData([](std::string& data) { data[7] ^= 1; });
//   cluster.On(GetattrProc).EditReply<GetattrResponse>([](auto& reply) { reply.clear_attr(); });
//   Rule held = cluster.On(Writes()).Once().Hold();
//   ... ASSERT_TRUE(held.WaitForHits(1)); ... held.Release();
//
// Name the calls first and the actions last: a rule is live from its first action on. Every rule
// that picks a call acts on it, and each rule counts for itself. Everything is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "standin/call.h"

namespace vesk::standin {

// How long the WaitFor functions wait. Only a failing test ever gets there.
inline constexpr std::chrono::seconds kPatience{30};

// What becomes of a connection in the middle of a frame. A stall lasts until Rule::Release().
enum class Break { kStall, kClose, kReset };
inline constexpr ptrdiff_t kAfterLastByte = std::numeric_limits<ptrdiff_t>::max();

struct Treatment;

// A handle: copies name the same rule, and the rule outlives them.
class Rule {
 public:
  // Which calls. Without any of these, every call of the rule's procedures.

  Rule At(int server);
  // `test` sees the call before its raw data is read, and must not use the script.
  Rule If(std::function<bool(const Call&)> test);
  template <typename Request, typename Test>
  Rule If(Test test) {
    return If([test](const Call& call) { return test(call.As<Request>()); });
  }
  // These count the calls that pass the tests above, from now on.
  Rule Skip(int calls);
  Rule Times(int calls);
  Rule Once() { return Times(1); }
  Rule Nth(int n) { return Skip(n - 1).Once(); }
  Rule Sometimes(double probability, uint64_t seed);

  // In place of executing the call.

  Rule Status(int status);
  Rule Reject(int reason = kCallRefused);
  Rule Answer(Handler handler);
  Rule Ignore();
  // Breaks the connection after the message and so many bytes of the raw data were read.
  Rule BreakRequest(Break how, size_t data_bytes = 0);
  Rule Reset() { return BreakRequest(Break::kReset); }
  Rule StopReading() { return BreakRequest(Break::kStall); }

  // Timing. Other calls go on meanwhile, also those on the same connection.

  Rule Hold();       // executes only after Release()
  Rule HoldReply();  // executes at once and answers after Release()
  Rule Delay(std::chrono::microseconds latency);
  Rule RandomDelay(std::chrono::microseconds longest, uint64_t seed);
  // Runs `action`, which may block or change the cluster, before the call is executed.
  Rule Before(std::function<void(const Call&)> action);
  // Executes the call without its raw data, and reads that only after answering.
  Rule AnswerEarly();

  // The reply of the executed call, from its meaning down to its bytes.

  Rule Edit(Handler edit);
  // `edit` takes a Response&, and optionally the raw data as a std::string&.
  template <typename Response, typename Editor>
  Rule EditReply(Editor edit) {
    return Edit([edit](const Call&, Reply& reply) {
      Response response;
      response.ParsePartialFromString(reply.message);
      if constexpr (std::is_invocable_v<Editor, Response&>) {
        edit(response);
      } else {
        edit(response, reply.data);
      }
      reply.message = response.SerializePartialAsString();
    });
  }
  Rule EditData(std::function<void(std::string&)> edit);
  Rule Garble();                                           // a message that does not parse
  Rule EditFrame(std::function<void(Frame&)> edit);        // header fields, the key
  Rule EditBytes(std::function<void(std::string&)> edit);  // lengths, check bytes, tags
  Rule DropReply();
  Rule Duplicate();
  Rule ByteByByte();
  // Breaks the connection after so many bytes of the frame; a negative count is from its end.
  Rule BreakReply(Break how, ptrdiff_t bytes = 0);

  // Control.

  int hits() const;
  [[nodiscard]] bool WaitForHits(int count) const;
  // Lets held and stalled calls go on, and holds no more.
  void Release();
  // Releases, and picks no further calls.
  void Cancel();

 private:
  friend class Script;
  struct State;

  explicit Rule(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Rule Act(std::function<void(Treatment&)> action);

  std::shared_ptr<State> state_;
};

class Script {
 public:
  Rule On(Procedures procedures);
  // Cancels every rule.
  void Clear();

  // For servers: counts `call` and sums up what the rules want done with it.
  Treatment Consult(const Call& call);

 private:
  std::mutex mutex_;  // taken before a rule's own
  std::vector<Rule> rules_;
};

}  // namespace vesk::standin
