#include "bench/bench.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace vesk::bench {

Row::Row(std::string name, Side ours, Side baseline, double goal)
    : name(std::move(name)), ours(std::move(ours)), baseline(std::move(baseline)), goal(goal) {
  All().push_back(this);
}

std::vector<const Row*>& Row::All() {
  static std::vector<const Row*> rows;
  return rows;
}

Curve::Curve(std::string name, std::function<Side(int)> with)
    : name(std::move(name)), with(std::move(with)) {
  All().push_back(this);
}

std::vector<const Curve*>& Curve::All() {
  static std::vector<const Curve*> curves;
  return curves;
}

namespace {

constexpr int kRounds = 5;
constexpr int kRoundsPerPoint = 3;
constexpr double kSecondsPerRound = 0.4;
// Otherwise a first iteration that connects and faults its pages in can be the whole measurement.
constexpr double kWarmUpSeconds = 0.02;
constexpr int kThreadCounts[] = {1, 2, 4, 8, 16};

struct Speed {
  double value = 0;
  const char* unit = nullptr;  // A literal, so the same address in parent and child.
};

struct Result {
  Speed ours;
  Speed baseline;

  double Ratio() const { return ours.value / baseline.value; }
};

const Row* FindRow(std::string_view name) {
  const auto found = std::ranges::find(Row::All(), name, &Row::name);
  return found == Row::All().end() ? nullptr : *found;
}

class SpeedReporter : public benchmark::BenchmarkReporter {
 public:
  explicit SpeedReporter(Speed* speed) : speed_(speed) {}

  bool ReportContext(const Context&) override { return true; }

  void ReportRuns(const std::vector<Run>& runs) override {
    const Run& run = runs.front();
    if (run.error_occurred) {
      std::fprintf(stderr, "%s\n", run.error_message.c_str());
    } else if (run.counters.contains("bytes_per_second")) {
      *speed_ = {run.counters.at("bytes_per_second") / 1e6, "MB/s"};
    } else if (run.counters.contains("items_per_second")) {
      *speed_ = {run.counters.at("items_per_second") / 1e3, "kop/s"};
    }
  }

 private:
  Speed* speed_;
};

[[noreturn]] void MeasureAndExit(const Side& side, Speed* speed) {
  benchmark::RegisterBenchmark("side", side)
      ->UseRealTime()
      ->MinTime(kSecondsPerRound)
      ->MinWarmUpTime(kWarmUpSeconds);
  SpeedReporter reporter(speed);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::exit(EXIT_SUCCESS);
}

std::optional<Speed> MeasureInChild(const Side& side) {
  static auto* const speed = static_cast<Speed*>(
      mmap(nullptr, sizeof(Speed), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  if (speed == MAP_FAILED) return std::nullopt;
  *speed = {};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) MeasureAndExit(side, speed);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || status != 0 || speed->unit == nullptr) {
    return std::nullopt;
  }
  return *speed;
}

Speed Median(std::span<Speed> speeds) {
  std::ranges::sort(speeds, {}, &Speed::value);
  return speeds[speeds.size() / 2];
}

std::optional<Result> Measure(const Row& row) {
  std::array<Speed, kRounds> ours;
  std::array<Speed, kRounds> baseline;
  for (int round = 0; round < kRounds; ++round) {
    const std::optional<Speed> first = MeasureInChild(row.ours);
    const std::optional<Speed> second = MeasureInChild(row.baseline);
    if (!first || !second || std::string_view(first->unit) != second->unit) return std::nullopt;
    ours[round] = *first;
    baseline[round] = *second;
  }
  return Result{Median(ours), Median(baseline)};
}

void Report(const Row& row, const Result& result, std::ostream& tsv) {
  std::printf("%-20s %12.1f %12.1f  %-6s %6.2f %6.2f%s\n", row.name.c_str(), result.ours.value,
              result.baseline.value, result.ours.unit, result.Ratio(), row.goal,
              result.Ratio() < row.goal ? "  missed" : "");
  tsv << row.name << '\t' << result.ours.value << '\t' << result.baseline.value << '\t'
      << result.ours.unit << '\t' << result.Ratio() << std::endl;
}

int RunRows(const std::vector<const Row*>& rows, std::ostream& tsv) {
  int status = EXIT_SUCCESS;
  std::printf("%-20s %12s %12s  %-6s %6s %6s\n", "", "ours", "baseline", "unit", "ratio", "goal");
  for (const Row* row : rows) {
    if (const std::optional<Result> result = Measure(*row)) {
      Report(*row, *result, tsv);
    } else {
      std::printf("%-20s failed\n", row->name.c_str());
      status = EXIT_FAILURE;
    }
  }
  return status;
}

std::optional<Speed> MeasurePoint(const Side& side) {
  std::array<Speed, kRoundsPerPoint> speeds;
  for (Speed& speed : speeds) {
    const std::optional<Speed> measured = MeasureInChild(side);
    if (!measured) return std::nullopt;
    speed = *measured;
  }
  return Median(speeds);
}

bool RunCurve(const Curve& curve) {
  std::printf("%-20s", curve.name.c_str());
  std::optional<Speed> speed;
  for (const int threads : kThreadCounts) {
    speed = MeasurePoint(curve.with(threads));
    if (!speed) break;
    std::printf(" %9.1f", speed->value);
  }
  std::printf("  %s\n", speed ? speed->unit : "failed");
  return speed.has_value();
}

int RunCurves() {
  std::printf("%-20s", "threads");
  for (const int threads : kThreadCounts) std::printf(" %9d", threads);
  std::printf("\n");
  return std::ranges::all_of(Curve::All(), [](const Curve* curve) { return RunCurve(*curve); })
             ? EXIT_SUCCESS
             : EXIT_FAILURE;
}

// Our sides alone and once, which is what a profiler should see.
int RunAlone(const std::vector<const Row*>& rows) {
  for (const Row* row : rows) {
    const std::optional<Speed> speed = MeasureInChild(row->ours);
    if (!speed) return EXIT_FAILURE;
    std::printf("%-20s %12.1f  %s\n", row->name.c_str(), speed->value, speed->unit);
  }
  return EXIT_SUCCESS;
}

}  // namespace

Side OursOf(std::string name) {
  return [name = std::move(name)](benchmark::State& state) {
    const Row* row = FindRow(name);
    if (row == nullptr) return state.SkipWithError("the baseline names no row");
    row->ours(state);
  };
}

}  // namespace vesk::bench

// vesk-bench [--output FILE] [--alone] [ROW...]
// vesk-bench --threads
int main(int argc, char** argv) {
  using vesk::bench::Row;
  const char* output = nullptr;
  bool alone = false;
  std::vector<const Row*> rows;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--output" && i + 1 < argc) {
      output = argv[++i];
    } else if (std::string_view(argv[i]) == "--alone") {
      alone = true;
    } else if (std::string_view(argv[i]) == "--threads") {
      return vesk::bench::RunCurves();
    } else if (const Row* row = vesk::bench::FindRow(argv[i])) {
      rows.push_back(row);
    } else {
      std::fprintf(stderr, "vesk-bench: no row is named %s\n", argv[i]);
      return EXIT_FAILURE;
    }
  }
  if (rows.empty()) rows = Row::All();
  if (alone) return vesk::bench::RunAlone(rows);
  std::ofstream tsv(output != nullptr ? output : "/dev/null");
  if (!tsv) {
    std::perror(output);
    return EXIT_FAILURE;
  }
  return vesk::bench::RunRows(rows, tsv);
}
