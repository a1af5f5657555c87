#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::fs {

// A count that any thread may raise.
class Counter {
 public:
  void Add(uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_ = 0;
};

struct RpcStats {
  Counter callsRecd;
  Counter bytesRecd;
  Counter callsMade;
  Counter bytesSent;
  Counter localCallsRecd;
  Counter pokes;
  Counter falsePokes;
};

// What the process has done so far, for debuggers, benchmarks and monitoring tools.
struct Stats {
  static constexpr int MaxStatsSize = 4096;

  // A record in the System V segment `key`, or null after a message on standard output. CreateShm
  // replaces an existing segment that will not do.
  static Stats* CreateShm(int key, int size);
  static Stats* AttachShm(int key, int size);

  RpcStats rpc;
};

// The process's own record. A host may point it at a shared one before the RPC server starts.
extern Stats* serverStats;

}  // namespace vesk::fs
