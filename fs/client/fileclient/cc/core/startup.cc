/*
 * Brings the process up in stages, each of which runs under its own lock until it has succeeded
 * once. The common stage starts tracing, the transport, the client ids, the default timeout and
 * the credentials, in that order. The host stage then makes the page pool, copies the host's
 * options into the process-wide settings and starts the writers. The first step to fail ends its
 * stage and gives it its result. The RPC timeout belongs to no stage and can be changed at any
 * time.
 */
#include "fs/client/fileclient/cc/core/startup.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/client/fileclient/cc/core/write_queue.h"
#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {
namespace {

constexpr char kProgramName[] = "fileclient";
constexpr char kCidCacheExpiryVariable[] = "VESK_CIDCACHE_EXPIRE_SECS";
constexpr int kDefaultRpcTimeoutSecs = 300;
// A smaller pool that is asked for is raised to this; asking for none stays none.
constexpr int kMinPoolPages = 512;
constexpr uint64_t kBytesPerMB = 1 << 20;

// Without aggregation every write is a request of its own, so more of them have to overlap.
constexpr int kWritersWithAggregation = 8;
constexpr int kWritersWithoutAggregation = 32;

// A stage of start-up: it runs until it has succeeded once.
class Stage {
 public:
  // The lock is held while the steps run, so a second caller waits and then either finds the stage
  // done or tries it itself. The steps must not enter their own stage again, since the mutex is
  // not recursive. After a failure the next call begins at the first step.
  template <class Steps>
  int Run(Steps steps) {
    const std::lock_guard lock(mutex_);
    if (done_) return 0;
    const int err = steps();
    done_ = err == 0;
    return err;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

// Failures go to stderr, as there is no tracer yet to take them.
int StartTracer() {
  const int err = GT.Initialize(kDefaultTraceBufferSize, GTraceMode::DEFAULT, /*isFileClient=*/true,
                                /*logFile=*/nullptr, kDefaultMaxLogSize, /*thrCount=*/1);
  if (err != 0) {
    std::fprintf(stderr, "Failed to initialize trace buffer error: %s(%d)\n", STRERROR(err), err);
    return err;
  }
  GT.SetHeader(nullptr, 0, 0, 0, kProgramName, nullptr);
  return 0;
}

int StartTransport() {
  const int port = RpcThr::Initialize(/*port=*/0, /*clusterName=*/nullptr, /*numThreads=*/0);
  // A result that is not negative is the port in use, so it must not be passed on as it is:
  // callers take anything but 0 for a failure.
  if (port >= 0) return 0;
  std::fprintf(stderr, "Failed to initialize Rpc, error %s(%d)\n", STRERROR(port), port);
  // Tracing has made the stream buffered, and no trace follows that would flush it.
  std::fflush(stderr);
  return port;
}

void ChooseClientIds() {
  constexpr int kAddressShift = 32;
  constexpr int kScanPidShift = 16;  // A scanner counts its scans in the bits below.
  uint32_t address = 0;
  RpcThr::GetLocalIpAddresses(&address, 1);
  const uint64_t host = uint64_t{address} << kAddressShift;
  const auto pid = static_cast<uint32_t>(getpid());
  // With the address 0x0A000001 and the pid 0x1234, this is 0x0A00000100001234 and the next is
  // 0x0A00000112340000. The pid is shifted as a 32-bit number, which keeps it out of the address
  // half.
  ReadaheadClientId = host | pid;
  ScanaheadClientId = host | pid << kScanPidShift;
}

int StartCommon() {
  // Comes first because the later steps trace. It has a stage of its own, so a host that has
  // already called it costs nothing here.
  if (const int err = StartTracing()) return err;
  if (const int err = StartTransport()) return err;
  ChooseClientIds();
  if (const int err = SetRpcTimeout(kDefaultRpcTimeoutSecs)) return err;
  const int err = InitCreds();
  if (err != 0) TRACE_ERROR(Client, "Failed to initialize credentials, error: %lld", err);
  return err;
}

int StartPagePool(int wanted) {
  // A wish for 100 pages gives 512, one for 2000 gives 2000, and 0 or less gives none.
  const int pages = wanted > 0 ? std::max(wanted, kMinPoolPages) : 0;
  const int err = shmem.Init(pages);
  if (err != 0) {
    std::fprintf(stderr, "shmem init of %d pages failed, error: %s(%d)\n", pages, STRERROR(err),
                 err);
    std::fflush(stderr);
  }
  return err;
}

void SetClientTraceLevel(const char* levelName) {
  const int level = GTraceProgram::FindLevelId(levelName);
  // An unknown name changes neither the levels nor the trace mode.
  if (level < 0) return;
  // The range follows the order of the module ids and includes both ends, so a new client module
  // is covered only if its id lies between them.
  for (int module = Module::Cidcache; module <= Module::LibHdfsFCClusterconf; ++module) {
    ModuleInfo[module].SetLevel(level);
  }
  ModuleInfo[Module::Tabletcache].SetLevel(level);
  GT.SetMode(GTraceMode::CONTINUOUS);
}

void SetPutBufferLimits(const HostOptions& options) {
  if (options.dbPutThresholdMB > 0) {
    // The 64-bit factor makes the product 64 bits wide, so 4096 MB does not overflow an int.
    PUT_BUFFER_MEMORY_THRESHOLD = options.dbPutThresholdMB * kBytesPerMB;
  }
  if (options.dbPutThresholdSec > 0) PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = options.dbPutThresholdSec;
  if (options.dbPutBufSize > 0) TARGET_PUTBUFFER_SIZE = options.dbPutBufSize;
  TRACE_DEBUG(
      Client,
      "PutBuffer memory threshold = %llu MB, flush interval = %lld secs, bufferSize =  %lld bytes",
      PUT_BUFFER_MEMORY_THRESHOLD.load(), PUT_BUFFER_PERIODIC_FLUSH_INTERVAL.load(),
      TARGET_PUTBUFFER_SIZE.load());
}

void SetLocationExpiryFromEnvironment() {
  const char* text = std::getenv(kCidCacheExpiryVariable);
  if (text == nullptr) return;
  constexpr int kDecimal = 10;
  // Capped rather than cut off: where long has 64 bits, 4294967297 would otherwise turn into 1.
  const auto seconds = static_cast<unsigned>(
      std::min<unsigned long>(std::strtoul(text, nullptr, kDecimal), UINT_MAX));
  TRACE_DEBUG(Client, "CidCache expiry = %lld", seconds);
  SetExpireCidCacheInSecs(seconds);
}

int StartForHost(const HostOptions& options) {
  if (const int err = StartPagePool(options.memPoolSize)) return err;
  // Too long a time leaves the default, which is no reason not to start.
  if (options.rpcTimeout > kMinRpcTimeoutSecs) static_cast<void>(SetRpcTimeout(options.rpcTimeout));
  if (options.trace != nullptr) SetClientTraceLevel(options.trace);
  UseSystemLookupBufferSizes();
  // The option can only switch local I/O off, whereas the next line sets aggregation either way.
  if (options.disableLocalIO) configuredLocalIO = false;
  aggregateWrites = options.aggregateWrites;
  // Runs after the two settings above, so the writers start with them in place. No later step
  // reports a failure, so a repeated stage does not follow an Init() that succeeded.
  if (const int err = g_WriteQueue.Init(WriterThreadCount(options))) return err;
  SetPutBufferLimits(options);
  SetLocationExpiryFromEnvironment();
  if (options.slowOpsThreshold > 0) slowOpsTraceThreshold = options.slowOpsThreshold;
  return 0;
}

int ApplyRpcTimeout(int seconds) {
  // A soft-mounted call makes three attempts, with a second's pause between them.
  constexpr int kAttempts = 3;
  constexpr int kPauseSecs = 2;
  if (seconds < kMinRpcTimeoutSecs) {
    TRACE_ERROR(Client, "seconds should be either 0 or >= %lld", kMinRpcTimeoutSecs);
    errno = EINVAL;
    return -1;
  }
  // Rounds down, so that attempts and pauses stay within the total: 300 seconds give 99 for each
  // attempt, and 3 * 99 + 2 is 299. The shortest total, 30, gives 9.
  const int perAttempt = (seconds - kPauseSecs) / kAttempts;
  // Like the refusal above, this leaves the timeout in force as it was.
  if (perAttempt > RpcBinding::MaxTimeout) return -1;
  RpcBinding::SetTimeoutSeconds(perAttempt);
  return 0;
}

}  // namespace

int StartTracing() {
  static Stage stage;
  return stage.Run(StartTracer);
}

int common_init() {
  // Not the stage of StartTracing(), which runs inside this one and would otherwise wait for a
  // lock that its own thread holds.
  static Stage stage;
  return stage.Run(StartCommon);
}

int WriterThreadCount(const HostOptions& options) {
  // A host's own number wins whether or not writes are aggregated.
  if (options.numWriterThreads > 0) return options.numWriterThreads;
  return options.aggregateWrites ? kWritersWithAggregation : kWritersWithoutAggregation;
}

int hadoop_common_init(const HostOptions& options) {
  static Stage stage;
  // Capturing by reference is enough, because Run() calls the steps before it returns and keeps
  // nothing of them.
  return stage.Run([&] { return StartForHost(options); });
}

// The last successful call counts. A value set before common_init() first succeeds is replaced by
// the default there.
int SetRpcTimeout(int seconds) {
  TRACE_DEBUG(Client, " -- Enter SetRpcTimeout -- %lld seconds", seconds);
  const int result = ApplyRpcTimeout(seconds);
  TRACE_DEBUG(Client, " -- Exit SetRpcTimeout -- %lld seconds, ret = %lld", seconds, result);
  return result;
}

}  // namespace vesk::fs
