#include <memory>
#include <string>
#include <vector>

#include "standin/frame_client.h"
#include "tests/java/harness/jvm.h"

namespace vesk::test {
namespace {

void CallServer(const std::string& caller, bool secure) {
  Jvm server("RpcCases.serve", {.arguments = {secure ? "true" : "false"}});
  ASSERT_TRUE(server.RunTo("listening"));
  EXPECT_TRUE(RunJava(caller, {.arguments = {server.said()}}));
  EXPECT_TRUE(server.Finish());
}

TEST(JavaRpc, OneJvmServesTheThreadsOfAnotherAndBothExit) {
  CallServer("RpcCases.callOpenServer", /*secure=*/false);
}

TEST(JavaRpc, ASecureServerLearnsWhoCallsAndRefusesThoseWithoutAGoodTicket) {
  CallServer("RpcCases.callSecureServer", /*secure=*/true);
}

// Each of the server's threads echoes a long request of a stranger that reads nothing, and is free
// again at once for the next caller.
TEST(JavaRpc, NoServerThreadWaitsForAPeerThatDoesNotRead) {
  // As RpcCases.serve has them.
  constexpr int kServerThreads = 4;
  constexpr int kProgram = 700;
  constexpr int kEcho = 1;
  // More than the kernel holds for a stranger with the narrowest window.
  const std::string request(1 << 20, 'r');
  Jvm server("RpcCases.serve", {.arguments = {"false"}});
  ASSERT_TRUE(server.RunTo("listening"));
  const auto port = static_cast<uint16_t>(std::stoi(server.said()));
  std::vector<std::unique_ptr<standin::FrameClient>> strangers;
  for (int i = 0; i < kServerThreads; ++i) {
    strangers.push_back(std::make_unique<standin::FrameClient>(port, standin::Loopback(1),
                                                               standin::Window::kNarrowest));
    ASSERT_TRUE(strangers.back()->Send(strangers.back()->Request(kProgram, kEcho, request)));
  }

  standin::FrameClient caller(port);
  const std::optional<standin::Frame> echo = caller.Call(kProgram, kEcho, std::string("x"));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->message, "x");
  for (auto& stranger : strangers) stranger->Reset();
  EXPECT_TRUE(server.Finish());
}

TEST(JavaRpc, StartsOnceAndSurvivesBadArguments) { EXPECT_TRUE(RunJava("RpcCases.startsOnce")); }

TEST(JavaRpc, TheHandleOfAnEndedCallNeverReachesAnother) {
  EXPECT_TRUE(RunJava("RpcCases.answersEachCallOnce"));
}

TEST(JavaRpc, ARequestThatDoesNotFitIntoTheHeapIsRejected) {
  EXPECT_TRUE(RunJava("RpcCases.rejectsWhatItCannotHold", {.flags = {"-Xmx20m", "-Xmn2m"}}));
}

}  // namespace
}  // namespace vesk::test
