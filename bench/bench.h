// The benchmark frame: each row pairs a piece of the library with the bare operation it is built
// on, so that the result is a ratio that means the same on any machine.
//
//   void Checksum(benchmark::State& state) {
//     for (auto _ : state) ...;
//     state.SetBytesProcessed(state.iterations() * kBlockSize);
//   }
//   const Row kXor32("xor32", Checksum, Memcpy, /*goal=*/0.5);
//
// The two sides are measured in alternation, by the wall clock, each time in a new process. A side
// may therefore choose process-wide settings and start threads. Google Benchmark calls it several
// times in that process, so costly set-up belongs in a function-local static. The process ends with
// exit(), which runs such a static's destructor.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace vesk::bench {

// One side of a row. It reports its work with SetBytesProcessed or SetItemsProcessed, as the other
// side does, and a failure with SkipWithError. A side that keeps its own time sets the counter
// "bytes_per_second" or "items_per_second" instead.
using Side = std::function<void(benchmark::State&)>;

// Registers itself; define rows at namespace scope.
struct Row {
  // `goal` is the least ratio of our speed to the baseline's that we are content with.
  Row(std::string name, Side ours, Side baseline, double goal);

  static std::vector<const Row*>& All();

  std::string name;
  Side ours;
  Side baseline;
  double goal;
};

// How one workload's speed moves with the number of threads. Registers itself, like a row.
struct Curve {
  Curve(std::string name, std::function<Side(int threads)> with);

  static std::vector<const Curve*>& All();

  std::string name;
  std::function<Side(int threads)> with;
};

// Our side of the row `name`, as the baseline of a row in another file.
Side OursOf(std::string name);

}  // namespace vesk::bench
