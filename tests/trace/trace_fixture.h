/*
 * Gives trace tests a fixed time, captured standard error, a temporary directory and one running
 * tracer. Tests call StartTracing, trace, and compare what Printed or Messages leaves once the
 * varying line prefix is cut off.
 */
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/common/trace/gtrace_single_thread.h"
#include "fs/common/trace/trace.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"
#include "tests/support/temp_dir.h"

namespace vesk::test {

// Holds the clock at a known local time and lets the Client module record up to INFO.
class TraceFixture : public testing::Test {
 protected:
  static constexpr char kNow[] = "2014-06-03 14:07:55,0412";

  TraceFixture() {
    // The members are built before this body runs, so TZ is already set when the C library reads
    // it.
    tzset();
    fs::ModuleInfo[fs::Module::Client].SetLevel(fs::TraceLevel::Info);
  }

  static void StartTracing(uint32_t size = fs::kDefaultTraceBufferSize,
                           const char* logFile = nullptr,
                           uint32_t maxLogSize = fs::kDefaultMaxLogSize) {
    ASSERT_EQ(fs::GT.Initialize(size, fs::GTraceMode::DEFAULT, true, logFile, maxLogSize, 1), 0);
  }

  static fs::GTraceSingleThread& tracer() { return fs::GT.tracers().front(); }

  // What follows the thread id in each line; other lines whole.
  static std::vector<std::string> Messages(std::string_view text) {
    std::vector<std::string> lines = SplitLines(text);
    for (std::string& line : lines) {
      const size_t id = line.find("Thread: ");
      // sizeof counts the terminator, so the search starts after the id's first digit: "Thread: 5
      // even 0" becomes "even 0". Without a later space, npos + 1 is 0 and nothing is erased.
      if (id != std::string::npos) line.erase(0, line.find(' ', id + sizeof "Thread: ") + 1);
    }
    return lines;
  }

  std::vector<std::string> Printed() const { return Messages(stderr_.Text()); }

  ScopedEnv zone_{"TZ", "UTC0"};
  HeldClock clock_{std::chrono::microseconds(1'401'804'475'041'299)};
  CapturedStderr stderr_;
  TempDir dir_;
};

}  // namespace vesk::test
