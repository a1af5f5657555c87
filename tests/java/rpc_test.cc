#include <string>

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

TEST(JavaRpc, StartsOnceAndSurvivesBadArguments) { EXPECT_TRUE(RunJava("RpcCases.startsOnce")); }

TEST(JavaRpc, TheHandleOfAnEndedCallNeverReachesAnother) {
  EXPECT_TRUE(RunJava("RpcCases.answersEachCallOnce"));
}

TEST(JavaRpc, ARequestThatDoesNotFitIntoTheHeapIsRejected) {
  EXPECT_TRUE(RunJava("RpcCases.rejectsWhatItCannotHold", {.flags = {"-Xmx20m", "-Xmn2m"}}));
}

}  // namespace
}  // namespace vesk::test
