#include "standin/script.h"

#include <algorithm>
#include <random>

#include "standin/treatment.h"

namespace vesk::standin {
namespace {

// Nobody signals a gate when a server stops, so a waiter has to look now and then.
constexpr std::chrono::milliseconds kGiveUpCheck{5};

// Every reply of every program has its status as field 1.
std::string StatusMessage(int status) {
  fs::AuthenticationResp any_reply;
  any_reply.set_status(status);
  return any_reply.SerializeAsString();
}

}  // namespace

void Gate::Open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

bool Gate::Wait(const std::atomic<bool>& give_up) {
  std::unique_lock lock(mutex_);
  while (!open_ && !give_up) opened_.wait_for(lock, kGiveUpCheck);
  return !give_up;
}

struct Rule::State {
  void ApplyTo(const Call& call, Treatment& treatment) {
    std::lock_guard lock(mutex);
    if (actions.empty() || hits >= max_hits) return;
    if (!std::ranges::all_of(tests, [&](auto& test) { return test(call); })) return;
    if (to_skip > 0) {
      --to_skip;
      return;
    }
    ++hits;
    hit.notify_all();
    for (auto& action : actions) action(treatment);
  }

  const std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  std::mutex mutex;  // guards the rest, and the state of the callbacks
  std::condition_variable hit;
  std::vector<std::function<bool(const Call&)>> tests;
  std::vector<std::function<void(Treatment&)>> actions;
  int to_skip = 0;
  int max_hits = std::numeric_limits<int>::max();
  int hits = 0;
};

Rule Rule::At(int server) {
  return If([server](const Call& call) { return call.server == server; });
}

Rule Rule::If(std::function<bool(const Call&)> test) {
  std::lock_guard lock(state_->mutex);
  state_->tests.push_back(std::move(test));
  return *this;
}

Rule Rule::Skip(int calls) {
  std::lock_guard lock(state_->mutex);
  state_->to_skip = calls;
  return *this;
}

Rule Rule::Times(int calls) {
  std::lock_guard lock(state_->mutex);
  state_->max_hits = calls;
  return *this;
}

Rule Rule::Sometimes(double probability, uint64_t seed) {
  return If([probability, random = std::mt19937_64(seed)](const Call&) mutable {
    return std::bernoulli_distribution(probability)(random);
  });
}

Rule Rule::Act(std::function<void(Treatment&)> action) {
  std::lock_guard lock(state_->mutex);
  state_->actions.push_back(std::move(action));
  return *this;
}

Rule Rule::Status(int status) {
  return Answer([status](const Call&, Reply& reply) { reply.message = StatusMessage(status); });
}

Rule Rule::Reject(int reason) {
  return Answer([reason](const Call&, Reply& reply) { reply.rejection = reason; });
}

Rule Rule::Answer(Handler handler) {
  return Act([handler](Treatment& treatment) {
    if (!treatment.substitute) treatment.substitute = handler;
  });
}

Rule Rule::Ignore() {
  return Answer([](const Call&, Reply& reply) { reply.silent = true; });
}

Rule Rule::BreakRequest(Break how, size_t data_bytes) {
  const Breakpoint point{how, static_cast<ptrdiff_t>(data_bytes), state_->gate};
  return Act([point](Treatment& treatment) { treatment.request_break = point; });
}

Rule Rule::Hold() {
  return Act([gate = state_->gate](Treatment& treatment) { treatment.holds.push_back(gate); });
}

Rule Rule::HoldReply() {
  return Act(
      [gate = state_->gate](Treatment& treatment) { treatment.reply_holds.push_back(gate); });
}

Rule Rule::Delay(std::chrono::microseconds latency) {
  return Act([latency](Treatment& treatment) { treatment.delay += latency; });
}

Rule Rule::RandomDelay(std::chrono::microseconds longest, uint64_t seed) {
  return Act([longest, random = std::mt19937_64(seed)](Treatment& treatment) mutable {
    treatment.delay += std::chrono::microseconds(random() % (longest.count() + 1));
  });
}

Rule Rule::Before(std::function<void(const Call&)> action) {
  return Act([action](Treatment& treatment) { treatment.preludes.push_back(action); });
}

Rule Rule::AnswerEarly() {
  return Act([](Treatment& treatment) { treatment.answer_early = true; });
}

Rule Rule::Edit(Handler edit) {
  return Act([edit](Treatment& treatment) { treatment.reply_edits.push_back(edit); });
}

Rule Rule::EditData(std::function<void(std::string&)> edit) {
  return Edit([edit](const Call&, Reply& reply) { edit(reply.data); });
}

Rule Rule::Garble() {
  // A field that announces more bytes than follow.
  return Edit([](const Call&, Reply& reply) { reply.message = "\x7a\x7f"; });
}

Rule Rule::EditFrame(std::function<void(Frame&)> edit) {
  return Act([edit](Treatment& treatment) { treatment.frame_edits.push_back(edit); });
}

Rule Rule::EditBytes(std::function<void(std::string&)> edit) {
  return Act([edit](Treatment& treatment) { treatment.byte_edits.push_back(edit); });
}

Rule Rule::DropReply() {
  return Edit([](const Call&, Reply& reply) { reply.silent = true; });
}

Rule Rule::Duplicate() {
  return Act([](Treatment& treatment) { ++treatment.copies; });
}

Rule Rule::ByteByByte() {
  return Act([](Treatment& treatment) { treatment.byte_by_byte = true; });
}

Rule Rule::BreakReply(Break how, ptrdiff_t bytes) {
  const Breakpoint point{how, bytes, state_->gate};
  return Act([point](Treatment& treatment) { treatment.reply_break = point; });
}

int Rule::hits() const {
  std::lock_guard lock(state_->mutex);
  return state_->hits;
}

bool Rule::WaitForHits(int count) const {
  std::unique_lock lock(state_->mutex);
  return state_->hit.wait_for(lock, kPatience, [&] { return state_->hits >= count; });
}

void Rule::Release() { state_->gate->Open(); }

void Rule::Cancel() {
  Times(0);
  Release();
}

Rule Script::On(Procedures procedures) {
  Rule rule(std::make_shared<Rule::State>());
  rule.If([procedures](const Call& call) { return procedures.Contains(call); });
  std::lock_guard lock(mutex_);
  return rules_.emplace_back(rule);
}

void Script::Clear() {
  std::lock_guard lock(mutex_);
  for (Rule& rule : rules_) rule.Cancel();
  rules_.clear();
}

Treatment Script::Consult(const Call& call) {
  Treatment treatment;
  std::lock_guard lock(mutex_);
  for (Rule& rule : rules_) rule.state_->ApplyTo(call, treatment);
  return treatment;
}

}  // namespace vesk::standin
