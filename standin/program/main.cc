// vesk-standin: a cluster in memory, for examples, for benchmarks and for trying a program out.

#include <getopt.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "standin/cluster.h"
#include "standin/installation.h"
#include "standin/test_program.h"

namespace vesk::standin {
namespace {

constexpr char kUsage[] = R"(usage: vesk-standin --home DIR [options]

Runs a VIZE and servers of files and tables on loopback until SIGTERM or SIGINT, and prints "ready"
once DIR is an installation directory for them. Run clients with VESK_HOME=DIR.

  --secure          require tickets and encrypt file data; clients also need
                    VESK_TICKETFILE_LOCATION=DIR/ticket
  --servers N       file servers, on 127.0.0.1 and up (default 3)
  --name NAME       the cluster's name (default standin)
  --port PORT       the first file server's port (default: any free one)
  --latency MICROS  take that much longer over each read and write of a file
  --discard-writes  for benchmarks: store nothing and serve prepared blocks. The directories /plain,
                    /sealed (encrypted with --secure) and /lz4 each hold 8 GiB named "prepared",
                    and a "table" whose rows row00000 to row08191 have 1 KiB in column f:q.
)";

constexpr int kUsageError = 2;
constexpr int kMaxServers = 254;
constexpr uint64_t kPreparedFileSize = uint64_t{8} << 30;
constexpr int kPreparedRows = 8192;
constexpr size_t kPreparedValueSize = 1024;

struct Arguments {
  std::string home;
  ClusterOptions cluster;
  uint32_t latency_micros = 0;
  bool discard_writes = false;
};

template <typename Integer>
bool ParseNumber(const char* text, Integer* number) {
  const char* end = text + std::strlen(text);
  const std::from_chars_result result = std::from_chars(text, end, *number);
  return result.ec == std::errc() && result.ptr == end;
}

std::optional<Arguments> ParseArguments(int argc, char** argv) {
  enum { kHome, kSecure, kServers, kName, kPort, kLatency, kDiscardWrites };
  const option options[] = {{"home", required_argument, nullptr, kHome},
                            {"secure", no_argument, nullptr, kSecure},
                            {"servers", required_argument, nullptr, kServers},
                            {"name", required_argument, nullptr, kName},
                            {"port", required_argument, nullptr, kPort},
                            {"latency", required_argument, nullptr, kLatency},
                            {"discard-writes", no_argument, nullptr, kDiscardWrites},
                            {}};
  Arguments arguments;
  ClusterOptions& cluster = arguments.cluster;
  bool valid = true;
  for (int option; valid && (option = getopt_long(argc, argv, "", options, nullptr)) != -1;) {
    switch (option) {
      case kHome:
        arguments.home = optarg;
        break;
      case kSecure:
        cluster.secure = cluster.layout.wire_security = true;
        break;
      case kServers:
        valid = ParseNumber(optarg, &cluster.servers) && cluster.servers >= 1 &&
                cluster.servers <= kMaxServers;
        break;
      case kName:
        cluster.name = optarg;
        break;
      case kPort:
        valid = ParseNumber(optarg, &cluster.first_server_port);
        break;
      case kLatency:
        valid = ParseNumber(optarg, &arguments.latency_micros);
        break;
      case kDiscardWrites:
        arguments.discard_writes = true;
        break;
      default:
        valid = false;
    }
  }
  if (!valid || optind != argc || arguments.home.empty()) return std::nullopt;
  return arguments;
}

void PrepareTable(Tables& tables, const std::string& path) {
  const fs::FidMsg table = tables.Make(path);
  const std::vector<Cell> cells = {{1, "q", kServerTime, Pattern(kPreparedValueSize)}};
  for (int row = 0; row < kPreparedRows; ++row) {
    char key[sizeof "row00000"];
    std::snprintf(key, sizeof key, "row%05d", row);
    tables.Put(table, key, cells);
  }
}

void PrepareForBenchmarks(Cluster& cluster) {
  cluster.switches().discard_writes = true;
  cluster.tables().Freeze();
  Files& files = cluster.files();
  const std::pair<std::string, Layout> directories[] = {
      {"/plain", {}}, {"/sealed", {.wire_security = true}}, {"/lz4", {.compression = fs::FCT_LZ4}}};
  for (const auto& [directory, layout] : directories) {
    files.MakeDir(directory, layout);
    PrepareTable(cluster.tables(), directory + "/table");
    const fs::FidMsg file = files.MakeFile(directory + "/prepared");
    // A chunk without a filelet is a hole, which a client fills with zeros without asking.
    for (uint64_t end = layout.chunk_size; end <= kPreparedFileSize; end += layout.chunk_size) {
      files.Write(file, end - 1, "x");
    }
  }
}

void Run(const Arguments& arguments) {
  // Blocked before the first thread starts, so that only sigwait() receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Cluster cluster(arguments.cluster);
  cluster.log().Keep(RequestLog::Detail::kNothing);
  if (arguments.discard_writes) PrepareForBenchmarks(cluster);
  if (const std::chrono::microseconds latency(arguments.latency_micros); latency.count() > 0) {
    cluster.On(Reads()).Delay(latency);
    cluster.On(Writes()).Delay(latency);
  }
  WriteInstallation(arguments.home, {&cluster});
  std::puts("ready");
  std::fflush(stdout);

  int received;
  sigwait(&stop_signals, &received);
  for (const std::string& violation : cluster.violations()) {
    std::fprintf(stderr, "vesk-standin: refused a client: %s\n", violation.c_str());
  }
}

}  // namespace
}  // namespace vesk::standin

int main(int argc, char** argv) {
  const auto arguments = vesk::standin::ParseArguments(argc, argv);
  if (!arguments) {
    std::fputs(vesk::standin::kUsage, stderr);
    return vesk::standin::kUsageError;
  }
  try {
    vesk::standin::Run(*arguments);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vesk-standin: %s\n", error.what());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
