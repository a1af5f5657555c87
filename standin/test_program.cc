/*
 * Serves the test procedures through one wrapper, which counts the call, copies the request's
 * message into the reply and then runs the procedure's own last step. That step may add data, wait
 * or silence the reply.
 */
#include "standin/test_program.h"

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "standin/frame_server.h"

namespace vesk::standin {
namespace {

constexpr size_t kPreparedPatternSize = 1 << 20;

uint64_t NumberIn(const Call& call) { return call.As<NumberMsg>().challenge(); }

void AddPattern(size_t length, Reply& reply) {
  // Made once, so that a benchmark does not time the making.
  static const std::string& prepared = *new std::string(Pattern(kPreparedPatternSize));
  // The same seed gives the same bytes, so a prefix of the prepared string equals Pattern(length).
  // The string is never destroyed, so the view stays valid.
  if (length <= prepared.size()) {
    reply.prepared_data = std::string_view(prepared).substr(0, length);
  } else {
    reply.data = Pattern(length);
  }
}

}  // namespace

NumberMsg Number(uint64_t n) {
  NumberMsg message;
  message.set_challenge(n);
  return message;
}

std::string Pattern(size_t length, uint64_t seed) {
  std::mt19937_64 random(seed);
  // Spare room for the last whole word: length 10 writes bytes 0 to 15 and is then cut back.
  std::string bytes(length + sizeof(uint64_t), '\0');
  for (size_t i = 0; i < length; i += sizeof(uint64_t)) {
    const uint64_t word = random();
    std::memcpy(&bytes[i], &word, sizeof word);
  }
  bytes.resize(length);
  return bytes;
}

TestProgram::TestProgram(FrameServer& server) {
  using Dispatch = FrameServer::Dispatch;
  const auto serve = [&](TestProcedure procedure, Dispatch dispatch, Handler finish) {
    // Shares ownership of the counter, so the handlers may outlive the TestProgram.
    const auto handler = [executions = executions_, finish](const Call& call, Reply& reply) {
      ++*executions;
      reply.message = call.message;
      finish(call, reply);
    };
    server.Serve({kTestProgram, procedure}, handler, dispatch);
  };
  serve(kEcho, Dispatch::kInline, [](const Call&, Reply&) {});
  serve(kEchoData, Dispatch::kInline,
        [](const Call& call, Reply& reply) { reply.data = call.data; });
  serve(kPatternData, Dispatch::kInline,
        [](const Call& call, Reply& reply) { AddPattern(NumberIn(call), reply); });
  // Has its own thread because it sleeps.
  serve(kDelayedEcho, Dispatch::kOwnThread, [](const Call& call, Reply& reply) {
    std::this_thread::sleep_for(std::chrono::microseconds(NumberIn(call)));
    reply.data = call.data;
  });
  serve(kNeverAnswer, Dispatch::kInline, [](const Call&, Reply& reply) { reply.silent = true; });
}

}  // namespace vesk::standin
