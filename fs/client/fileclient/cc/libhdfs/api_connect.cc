// The exported functions that connect, and those that change settings of the process.

#include <cstring>
#include <utility>

#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/client/fileclient/cc/libhdfs/connections.h"
#include "fs/client/fileclient/cc/libhdfs/failure.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/common/trace/trace.h"

// The list holds borrowed pointers: key and val stay the caller's strings, and freeing a node does
// not free them.
struct hdfsBuilderConfOpt {
  hdfsBuilderConfOpt* next;
  const char* key;
  const char* val;
};

struct hdfsBuilder {
  int forceNewInstance;
  const char* nn;
  tPort port;
  const char* kerbTicketCachePath;
  const char* userName;
  hdfsBuilderConfOpt* opts;
};

namespace vesk::fs::libhdfs {
namespace {

bool RequireBuilder(const hdfsBuilder* bld) { return Require(bld != nullptr, "NULL builder"); }

int SetTimeout(int seconds) {
  // The core traces too short a time, and this may be the process's first call.
  static_cast<void>(StartTracing());
  if (ChooseRpcTimeout(seconds)) return 0;
  // Zero succeeds in ChooseRpcTimeout, so only refused non-zero values arrive here. Those below
  // the minimum fail with plain EINVAL, the others with a message.
  return seconds < kMinRpcTimeoutSecs ? Fail(EINVAL) : Refuse("seconds should be at most 904");
}

}  // namespace

extern "C" {

// The other connect calls, hdfsBuilderConnect included, come through here, so the handlers that
// VESK_OR_ENOMEM supplies serve them all.
hdfsFS hdfsConnect(const char* host, tPort port) try { return connectCluster(host, port); }
VESK_OR_ENOMEM

hdfsFS hdfsConnectAsUser(const char* host, tPort port, const char* /*user*/) {
  return hdfsConnect(host, port);
}

hdfsFS hdfsConnectNewInstance(const char* host, tPort port) { return hdfsConnect(host, port); }

hdfsFS hdfsConnectAsUserNewInstance(const char* host, tPort port, const char* /*user*/) {
  return hdfsConnect(host, port);
}

// Only checks the handle. Nothing is closed or freed, so the client stays usable for other
// holders.
int hdfsDisconnect(hdfsFS fs) { return RequireFs(fs) ? 0 : kFailed; }

hdfsBuilder* hdfsNewBuilder() {
  // calloc zeroes the fields, so a fresh builder has a null name node, port 0 and an empty option
  // list that hdfsFreeBuilder can walk.
  auto* bld = static_cast<hdfsBuilder*>(std::calloc(1, sizeof(hdfsBuilder)));
  return bld != nullptr ? bld : Fail(ENOMEM);
}

void hdfsFreeBuilder(hdfsBuilder* bld) {
  if (bld == nullptr) return;
  while (bld->opts != nullptr) std::free(std::exchange(bld->opts, bld->opts->next));
  std::free(bld);
}

void hdfsBuilderSetNameNode(hdfsBuilder* bld, const char* nn) {
  // Only the pointer is kept, so the string must live until hdfsBuilderConnect has read it.
  if (RequireBuilder(bld)) bld->nn = nn;
}

void hdfsBuilderSetNameNodePort(hdfsBuilder* bld, tPort port) {
  if (RequireBuilder(bld)) bld->port = port;
}

void hdfsBuilderSetForceNewInstance(hdfsBuilder* bld) {
  if (RequireBuilder(bld)) bld->forceNewInstance = 1;
}

void hdfsBuilderSetUserName(hdfsBuilder* bld, const char* /*userName*/) { RequireBuilder(bld); }

void hdfsBuilderSetKerbTicketCachePath(hdfsBuilder* bld, const char* /*kerbTicketCachePath*/) {
  RequireBuilder(bld);
}

int hdfsBuilderConfSetStr(hdfsBuilder* bld, const char* key, const char* val) {
  if (!RequireBuilder(bld)) return kFailed;
  auto* option = static_cast<hdfsBuilderConfOpt*>(std::malloc(sizeof(hdfsBuilderConfOpt)));
  if (option == nullptr) return -ENOMEM;
  *option = {bld->opts, key, val};
  bld->opts = option;
  return 0;
}

// An unset name node goes on as null, which connectCluster refuses. The builder is not consumed
// and still needs hdfsFreeBuilder.
hdfsFS hdfsBuilderConnect(hdfsBuilder* bld) {
  if (!RequireBuilder(bld)) return kFailed;
  return hdfsConnect(bld->nn, bld->port);
}

// Returns the previous choice: before start-up, asking for 8 and then 16 returns 0 and then 8.
// Start-up reads the choice, so a call after a successful start changes only what the next call
// returns.
int hdfsSetThreads(int threads) {
  if (threads <= 0) return Refuse("number of threads should be greater than 0");
  return ChooseWriterThreads(threads);
}

// A non-zero time is applied at once and also remembered, because start-up sets a time-out of its
// own that has to be replaced. Zero leaves the time-out alone and records the wish for a hard
// mount.
int hdfsSetRpcTimeout(int seconds) {
  TRACE_DEBUG(LibHdfsApiSupport, " -- Enter libhdfs SetRpcTimeout -- %d seconds", seconds);
  const int result = SetTimeout(seconds);
  TRACE_DEBUG(LibHdfsApiSupport, " -- Exit libhdfs SetRpcTimeout -- %d seconds, ret = %d", seconds,
              result);
  return result;
}

char* hdfsGetWorkingDirectory(hdfsFS fs, char* buffer, size_t bufferSize) try {
  if (!RequireFs(fs) || !Require(buffer != nullptr, "NULL buffer")) return kFailed;
  const std::string directory = WorkingDirectory();
  // The terminating zero needs room too: a directory of 5 characters takes a buffer of 6 bytes.
  if (directory.size() >= bufferSize) return Refuse("buffer is too short", ERANGE);
  std::memcpy(buffer, directory.c_str(), directory.size() + 1);
  return buffer;
}
VESK_OR_ENOMEM

int hdfsSetWorkingDirectory(hdfsFS fs, const char* path) try {
  return RequireFs(fs) && setWorkingDirectory(path) ? 0 : kFailed;
}
VESK_OR_ENOMEM

}  // extern "C"
}  // namespace vesk::fs::libhdfs
