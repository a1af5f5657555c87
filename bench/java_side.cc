#include "bench/java_side.h"

#include "bench/standin_program.h"
#include "tests/java/harness/jvm.h"
#include "tests/support/standin_process.h"

namespace vesk::bench {

void IterateInJava(benchmark::State& state, const std::string& method) {
  static const test::StandinProcess cluster(kStandinProgram, {"--discard-writes"});
  // A heap that has been touched, as that of a program which has run for a while.
  static test::Jvm jvm(method, {.flags = {"-Xms64m", "-Xmn16m", "-XX:+AlwaysPreTouch"},
                                .classes = "java_benchmarks",
                                .checked = false});
  static testing::AssertionResult running = jvm.RunTo("batch");
  for (auto _ : state) {
    if (running) running = jvm.RunTo("batch");
    if (!running) {
      state.SkipWithError(running.message());
      break;
    }
  }
}

}  // namespace vesk::bench
