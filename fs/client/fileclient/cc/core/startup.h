// Start-up of the process, in two stages that are never undone. Either may be called again, from
// any thread: what has succeeded is not repeated, and what has failed is tried anew.
#pragma once

#include <atomic>
#include <mutex>

namespace vesk::fs {

// For the hosts, which add start-up steps of their own: they hold the mutex around the whole and
// set the flag at the end. Nothing in the core takes the mutex.
inline std::mutex clientInitMutex;
inline std::atomic<bool> clientInit = false;

// The first step of common_init(), for a host that has a failure to report before that.
[[nodiscard]] int StartTracing();

// Starts tracing and the transport and reads the process's credentials, which is enough for a
// client that writes no data. Anything but 0 is a failure.
[[nodiscard]] int common_init();

// What a host may choose. A number that is not positive leaves the default.
struct HostOptions {
  int memPoolSize = 0;          // Pages of shared memory: none, or at least 512.
  const char* trace = nullptr;  // A level name for the client's modules.
  bool disableLocalIO = false;
  bool aggregateWrites = true;
  int numWriterThreads = 0;
  int rpcTimeout = 0;  // Seconds; counts only above 30.
  int dbPutThresholdMB = 0;
  int dbPutThresholdSec = 0;
  int dbPutBufSize = 0;
  int slowOpsThreshold = 0;  // Milliseconds.
};

// How many writer threads `options` come to.
int WriterThreadCount(const HostOptions& options);

// After common_init(): makes the page pool, applies `options` and starts the writer threads. Once
// it has succeeded, later options are ignored. 0 or a positive error number.
[[nodiscard]] int hadoop_common_init(const HostOptions& options);

inline constexpr int kMinRpcTimeoutSecs = 30;

// The time allowed for the three attempts of a call together, 30 to 904 seconds. Returns 0 or -1;
// errno is set, to EINVAL, only for too short a time. The first common_init() sets it to 300.
[[nodiscard]] int SetRpcTimeout(int seconds);

}  // namespace vesk::fs
