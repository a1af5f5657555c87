// What reading and writing cost from Java, against the same calls from C. Both have the default
// settings, so data for the local server goes through shared memory: the faster the path, the more
// the natives' own work shows.

#include <fcntl.h>

#include <string>

#include "bench/bench.h"
#include "bench/java_side.h"
#include "bench/standin_program.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "tests/support/sample_data.h"
#include "tests/support/standin_process.h"

namespace vesk::bench {
namespace {

// As in java/FileBench.java.
constexpr tSize kReadSize = 256 << 10;
constexpr tSize kWriteSize = 128 << 10;
constexpr int64_t kBatchSize = 32 << 20;
// Both sides stay within the first chunk, since other chunks have other servers.
constexpr tOffset kSweepSize = 256 << 20;

struct OpenFile {
  OpenFile(const char* path, int flags) : file(hdfsOpenFile(fs, path, flags, 0, 0, 0)) {}

  bool ReadBatch() {
    for (int64_t done = 0; done < kBatchSize; done += kReadSize) {
      if (hdfsRead(fs, file, buffer.data(), kReadSize) != kReadSize) return false;
    }
    return true;
  }

  bool WriteBatch() {
    for (int64_t done = 0; done < kBatchSize; done += kWriteSize) {
      if (hdfsWrite(fs, file, buffer.data(), kWriteSize) != kWriteSize) return false;
    }
    return hdfsFlush(fs, file) == 0;
  }

  const test::StandinProcess cluster{kStandinProgram, {"--discard-writes"}};
  const hdfsFS fs = hdfsConnect("default", 0);
  const hdfsFile file;
  std::string buffer = test::RandomBytes(kReadSize);
};

Side FromC(const char* path, int flags, bool (OpenFile::*batch)()) {
  return [=](benchmark::State& state) {
    static OpenFile open(path, flags);
    for (auto _ : state) {
      if (hdfsTell(open.fs, open.file) == kSweepSize) hdfsSeek(open.fs, open.file, 0);
      if (!(open.*batch)()) {
        state.SkipWithError("the C API failed");
        break;
      }
    }
    state.SetBytesProcessed(state.iterations() * kBatchSize);
  };
}

Side FromJava(const char* method) {
  return [=](benchmark::State& state) {
    IterateInJava(state, method);
    state.SetBytesProcessed(state.iterations() * kBatchSize);
  };
}

const Row kRead("jni_read", FromJava("FileBench.read"),
                FromC("/plain/prepared", O_RDONLY, &OpenFile::ReadBatch), /*goal=*/0.85);
const Row kWrite("jni_write", FromJava("FileBench.write"),
                 FromC("/plain/written", O_WRONLY, &OpenFile::WriteBatch), /*goal=*/0.85);

}  // namespace
}  // namespace vesk::bench
