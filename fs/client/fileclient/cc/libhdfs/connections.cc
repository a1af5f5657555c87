#include "fs/client/fileclient/cc/libhdfs/connections.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/client/fileclient/cc/libhdfs/cluster_uri.h"
#include "fs/client/fileclient/cc/libhdfs/failure.h"
#include "fs/client/fileclient/cc/libhdfs/fc_cluster_conf.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/base/install_dir.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs::libhdfs {
namespace {

constexpr char kDefaultHost[] = "default";
constexpr char kHomeDirectory[] = "/user/$USERNAME";

// What the program has asked for by calls, which win over the options. Guarded by clientInitMutex.
struct Choices {
  int writerThreads = 0;
  int rpcTimeout = 0;
  bool needHardMount = false;
};
constinit Choices choices;

// What start-up leaves behind. Never destroyed.
struct Library {
  explicit Library(Options read)
      : options(std::move(read)), ccp(options.defaultName, InstallPath(kClustersFile)) {}

  const Options options;
  FCClusterConfParser ccp;
};

// Our own mark of a finished start-up: the Java natives set clientInit too.
constinit std::atomic<Library*> started = nullptr;

bool SetFirstWorkingDirectory(const Options& options) {
  // A relative directory of the options is joined to the home, so the home has to be known first.
  // When it is not, errno tells why.
  if (!setWorkingDirectory(kHomeDirectory)) return false;
  bool usable = true;
  for (const std::string& dir : options.workingDirs) usable = setWorkingDirectory(dir.c_str());
  return Require(usable, "fs.vesk.working.dir is not a usable path");
}

HostOptions ForTheCore(const Options& options) {
  return {
      .memPoolSize = options.memPoolSize,
      .trace = options.trace ? options.trace->c_str() : nullptr,
      .disableLocalIO = options.disableLocalIO,
      .aggregateWrites = options.aggregateWrites,
      .numWriterThreads = choices.writerThreads > 0 ? choices.writerThreads : options.writerThreads,
      .rpcTimeout = options.rpcTimeout,
      .slowOpsThreshold = options.slowOpsThreshold};
}

bool StartProcess(const HostOptions& host) {
  if (common_init() != 0 || hadoop_common_init(host) != 0) return false;
  DisableHardMount(!choices.needHardMount);
  return true;
}

// Needs clientInitMutex.
Library* StartUp() {
  Options options = parseOptions(InstallPath(kCoreSiteFile));
  if (!SetFirstWorkingDirectory(options)) return nullptr;
  const HostOptions host = ForTheCore(options);
  if (!clientInit && !StartProcess(host)) return nullptr;
  choices.writerThreads = WriterThreadCount(host);
  // Starting the process has set a time-out of its own.
  if (choices.rpcTimeout != 0) static_cast<void>(SetRpcTimeout(choices.rpcTimeout));
  auto* library = new Library(std::move(options));
  clientInit = true;
  return library;
}

// Null on failure, which the next call tries again.
Library* init() {
  if (Library* library = started) return library;
  (void)ProcessUserName();  // A slow directory service should not hold up whoever wants the mutex.
  const std::lock_guard lock(clientInitMutex);
  if (started == nullptr) started = StartUp();
  return started;
}

VesClient* GetClient(const Library& library, FCClusterConfEntry* entry) {
  if (entry == nullptr)
    return Refuse("no such cluster is configured, or its host is unknown", ENOENT);
  VesClient* client = entry->GetClient(library.options.disableNameCache);
  if (client == nullptr) return Fail(EIO);
  return client;
}

// Takes "/vesk/<cluster>" off the path. Without that prefix it is the default cluster.
FCClusterConfEntry* TakeCluster(FCClusterConfParser& ccp, std::string_view* path) {
  if (!path->starts_with(kClusterPathPrefix)) return ccp.GetDefaultClusterEntry();
  path->remove_prefix(kClusterPathPrefix.size());
  while (path->starts_with('/')) path->remove_prefix(1);
  const std::string name(path->substr(0, path->find('/')));
  path->remove_prefix(name.size());
  return ccp.LookupCluster(name);
}

std::optional<Place> PlaceOn(VesClient* client, std::string_view path) {
  if (client == nullptr) return std::nullopt;
  return Place{client, path.starts_with('/') ? std::string(path) : JoinPath("/", path)};
}

std::optional<Place> ConnectByPrefix(std::string_view path) {
  Library* library = init();
  if (library == nullptr) return std::nullopt;
  FCClusterConfEntry* entry = TakeCluster(library->ccp, &path);
  return PlaceOn(GetClient(*library, entry), path);
}

}  // namespace

const Options& ConfiguredOptions() {
  static const auto& defaults = *new Options;
  const Library* library = started;
  return library != nullptr ? library->options : defaults;
}

int ChooseWriterThreads(int threads) {
  const std::lock_guard lock(clientInitMutex);
  return std::exchange(choices.writerThreads, threads);
}

bool ChooseRpcTimeout(int seconds) {
  const std::lock_guard lock(clientInitMutex);
  if (seconds != 0) {
    if (SetRpcTimeout(seconds) != 0) return false;
    choices.rpcTimeout = seconds;
  }
  choices.needHardMount = seconds == 0;
  return true;
}

VesClient* connectCluster(const char* host, uint16_t port) {
  Library* library = init();
  if (library == nullptr) return nullptr;
  if (host == nullptr || !FCClusterConfParser::IsPlainHost(host)) {
    return Refuse("NULL or Invalid host");
  }
  FCClusterConfParser& ccp = library->ccp;
  return GetClient(*library, strcasecmp(host, kDefaultHost) == 0
                                 ? ccp.GetDefaultClusterEntry()
                                 : ccp.LookupOrAddCluster(host, port));
}

std::optional<Place> hdfsConnectPath(std::string_view uri) {
  if (uri.empty()) {
    TRACE_ERROR(LibHdfsApiSupport, "NULL uri");
    Fail(EINVAL);
    return std::nullopt;
  }
  if (uri.starts_with('/')) return ConnectByPrefix(uri);
  const std::optional<ClusterUri> parsed = ClusterUri::Parse(uri);
  if (!Require(parsed.has_value(), "Failed to parse uri")) return std::nullopt;
  if (parsed->host.empty()) return ConnectByPrefix(parsed->path);
  return PlaceOn(connectCluster(parsed->host.c_str(), parsed->port), parsed->path);
}

}  // namespace vesk::fs::libhdfs
