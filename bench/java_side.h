#pragma once

#include <benchmark/benchmark.h>

#include <string>

namespace vesk::bench {

// Runs the loop of `state` in a JVM without checks, on a stand-in that discards writes. The static
// Java `method`, "Class.method" in bench/java, warms up and then alternates for ever between
// Harness.pause("batch") and one iteration's work. For one method in a process.
void IterateInJava(benchmark::State& state, const std::string& method);

}  // namespace vesk::bench
