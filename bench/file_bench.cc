// Reads and writes through the C API of the shipped library, against a stand-in in another process
// that serves prepared blocks and discards what is written.

#include <hdfs.h>
#include <lz4.h>
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_sockets.h"
#include "bench/bench.h"
#include "bench/standin_program.h"
#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/libhdfs/options.h"
#include "tests/support/sample_data.h"
#include "tests/support/standin_process.h"

namespace vesk::bench {
namespace {

constexpr tSize kCallSize = 256 << 10;  // Of each sequential read and write.
constexpr tSize kSmallRead = 4 << 10;
constexpr size_t kRequestSize = 64;
constexpr size_t kWriteBufferSize = 128 << 10;
constexpr tOffset kPreparedSize = tOffset{8} << 30;
constexpr long kMaxPeakKiB = 128 << 10;

// Where the data lies, and how it travels.
struct Route {
  std::string directory;
  bool sharedMemory = false;
  bool secure = false;
  bool slow = false;  // The server takes a millisecond over each read and write.
};

const Route kRemote = {.directory = "/plain"};
const Route kLocal = {.directory = "/plain", .sharedMemory = true};
const Route kSecure = {.directory = "/sealed", .secure = true};
const Route kCompressed = {.directory = "/lz4"};
const Route kSlow = {.directory = "/plain", .slow = true};

// One file server, so that there is one connection as in the baselines.
std::vector<std::string> StandinOptions(const Route& route) {
  std::vector<std::string> options = {"--discard-writes", "--servers=1"};
  if (route.secure) options.emplace_back("--secure");
  if (route.slow) options.emplace_back("--latency=1000");
  return options;
}

// A process measures one side, and so has one route.
hdfsFS Connect(const Route& route) {
  static test::StandinProcess standin(kStandinProgram, StandinOptions(route));
  if (!route.sharedMemory) {
    standin.home().Write(fs::libhdfs::kCoreSiteFile,
                         "<configuration><property><name>fs.vesk.io.remoteonly</name>"
                         "<value>true</value></property></configuration>");
  }
  const hdfsFS fs = hdfsConnect("default", 0);
  if (fs == nullptr) throw std::runtime_error("cannot connect to the stand-in");
  return fs;
}

// A handle on the prepared file. Its methods say whether they succeeded.
class Reader {
 public:
  Reader(hdfsFS fs, const Route& route)
      : fs_(fs),
        file_(hdfsOpenFile(fs, (route.directory + "/prepared").c_str(), O_RDONLY, 0, 0, 0)) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() { hdfsCloseFile(fs_, file_); }

  bool ReadNext() {
    if (hdfsTell(fs_, file_) == kPreparedSize) hdfsSeek(fs_, file_, 0);
    return hdfsRead(fs_, file_, buffer_.data(), kCallSize) == kCallSize;
  }

  bool ReadSmallAtRandom() {
    const tOffset position = random_() % (kPreparedSize / kSmallRead) * kSmallRead;
    return hdfsPread(fs_, file_, position, buffer_.data(), kSmallRead) == kSmallRead;
  }

  bool UsedSharedMemory() const {
    hdfsReadStatistics* stats = nullptr;
    const bool used = hdfsFileGetReadStatistics(file_, &stats) == 0 && stats->totalLocalBytesRead;
    hdfsFileFreeReadStatistics(stats);
    return used;
  }

 private:
  const hdfsFS fs_;
  const hdfsFile file_;
  std::vector<char> buffer_ = std::vector<char>(kCallSize);
  std::minstd_rand random_;
};

Side Read(const Route& route) {
  return [=](benchmark::State& state) {
    Reader reader(Connect(route), route);
    for (auto _ : state) {
      if (!reader.ReadNext()) return state.SkipWithError("a read failed");
    }
    if (reader.UsedSharedMemory() != route.sharedMemory) {
      return state.SkipWithError("the data took another route");
    }
    state.SetBytesProcessed(state.iterations() * kCallSize);
  };
}

// Runs `work(thread)`, which moves `bytes` and says whether it has, on that many threads at once.
void IterateOnThreads(benchmark::State& state, int threads, int64_t bytes,
                      const std::function<bool(int thread)>& work) {
  std::atomic<bool> failed = false;
  for (auto _ : state) {
    std::vector<std::jthread> running;
    for (int thread = 0; thread < threads; ++thread) {
      running.emplace_back([&, thread] {
        if (!work(thread)) failed = true;
      });
    }
  }
  if (failed) return state.SkipWithError("a read or write failed");
  state.SetBytesProcessed(state.iterations() * threads * bytes);
}

// Each thread has a handle of its own.
Side ReadOnThreads(const Route& route, int threads, bool (Reader::*read)(), tSize size) {
  return [=](benchmark::State& state) {
    constexpr int kCallsPerThread = 256;
    const hdfsFS fs = Connect(route);
    IterateOnThreads(state, threads, kCallsPerThread * size, [&](int /*thread*/) {
      Reader reader(fs, route);
      int calls = 0;
      while (calls < kCallsPerThread && (reader.*read)()) ++calls;
      return calls == kCallsPerThread;
    });
  };
}

Side ReadLarge(const Route& route, int threads) {
  return ReadOnThreads(route, threads, &Reader::ReadNext, kCallSize);
}

Side ReadSmall(const Route& route, int threads) {
  return ReadOnThreads(route, threads, &Reader::ReadSmallAtRandom, kSmallRead);
}

void ReadAtRandom(benchmark::State& state) {
  Reader reader(Connect(kRemote), kRemote);
  for (auto _ : state) {
    if (!reader.ReadSmallAtRandom()) return state.SkipWithError("a read failed");
  }
  state.SetBytesProcessed(state.iterations() * kSmallRead);
}

long PeakMemoryKiB() {
  rusage usage = {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Closes the file too, so that only acknowledged data counts.
bool WriteFile(hdfsFS fs, const std::string& path, const std::string& text, int times) {
  const hdfsFile file = hdfsOpenFile(fs, path.c_str(), O_WRONLY, 0, 0, 0);
  int calls = 0;
  while (calls < times && hdfsWrite(fs, file, text.data(), kCallSize) == kCallSize) ++calls;
  return hdfsCloseFile(fs, file) == 0 && calls == times;
}

// In an iteration each thread writes a file of its own.
Side Write(const Route& route, int threads = 1) {
  return [=](benchmark::State& state) {
    const int callsPerFile = 1024 / threads;
    const hdfsFS fs = Connect(route);
    const std::string text = test::SampleText(kCallSize);
    IterateOnThreads(state, threads, callsPerFile * kCallSize, [&](int thread) {
      const std::string path = route.directory + "/written" + std::to_string(thread);
      return WriteFile(fs, path, text, callsPerFile);
    });
    if (PeakMemoryKiB() > threads * kMaxPeakKiB) state.SkipWithError("too much memory was taken");
  };
}

// The text that Write() sends, block by block as the library compresses it.
void BareLz4(benchmark::State& state) {
  const std::string text = test::SampleText(kCallSize);
  char out[LZ4_COMPRESSBOUND(fs::kBlockSize)];
  for (auto _ : state) {
    for (size_t at = 0; at < text.size(); at += fs::kBlockSize) {
      benchmark::DoNotOptimize(LZ4_compress_default(&text[at], out, fs::kBlockSize, sizeof out));
    }
  }
  state.SetBytesProcessed(state.iterations() * kCallSize);
}

const Row kRows[] = {
    {"read_remote", Read(kRemote), BareExchange(kRequestSize, kCallSize), 0.55},
    {"read_remote_many", ReadLarge(kRemote, 4), BareExchange(kRequestSize, kCallSize), 0.85},
    {"write_remote", Write(kRemote), BareStream(kWriteBufferSize), 0.7},
    {"read_local", Read(kLocal), OursOf("read_remote"), 1.1},
    {"write_local", Write(kLocal), OursOf("write_remote"), 1.2},
    {"read_secure", Read(kSecure), BareExchange(kRequestSize, kCallSize, Data::kSealed), 0.7},
    {"write_secure", Write(kSecure), BareStream(kWriteBufferSize, Data::kSealed), 0.7},
    {"write_compressed", Write(kCompressed), BareLz4, 0.7},
    {"pread_small", ReadAtRandom, BareExchange(kRequestSize, kSmallRead), 0.38},
};

const Curve kCurves[] = {
    {"read", std::bind_front(ReadLarge, kRemote)},
    {"read_1ms", std::bind_front(ReadLarge, kSlow)},
    {"pread", std::bind_front(ReadSmall, kRemote)},
    {"pread_1ms", std::bind_front(ReadSmall, kSlow)},
    {"write", std::bind_front(Write, kRemote)},
    {"write_1ms", std::bind_front(Write, kSlow)},
};

}  // namespace
}  // namespace vesk::bench
