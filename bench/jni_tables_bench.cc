// What puts and scans of 1 KiB rows cost from Java, against the table client used directly.

#include <cstdint>

#include "bench/bench.h"
#include "bench/java_side.h"

namespace vesk::bench {
namespace {

// As in java/TableBench.java.
constexpr int64_t kValueSize = 1024;
constexpr int64_t kRowsPerFlush = 64 << 10;
constexpr int64_t kPreparedRows = 8192;

Side FromJava(const char* method, int64_t rowsPerBatch) {
  return [=](benchmark::State& state) {
    IterateInJava(state, method);
    state.SetBytesProcessed(state.iterations() * rowsPerBatch * kValueSize);
  };
}

const Row kPut("jni_put", FromJava("TableBench.put", kRowsPerFlush), OursOf("table_put"),
               /*goal=*/0.4);
const Row kScan("jni_scan", FromJava("TableBench.scan", kPreparedRows), OursOf("table_scan"),
                /*goal=*/0.3);

}  // namespace
}  // namespace vesk::bench
