#pragma once

// The transport's own diagnostics. They go straight to standard error, gated by one level that
// VESK_RPCTRACE and the administration program set. Thread-safe.

#include <atomic>
#include <cstdint>
#include <string>

#include "fs/rpc/peer.h"

// Both evaluate their arguments only when the level is reached.
#define RPC_TRACE(level, ...) \
  (::vesk::fs::RpcTraceLevel() >= (level) ? ::vesk::fs::RpcPrint(__VA_ARGS__) : void())
#define RPC_TRACE_TIMED(level, ...) \
  (::vesk::fs::RpcTraceLevel() >= (level) ? ::vesk::fs::RpcPrintTimed(__VA_ARGS__) : void())

// For a line that whoever reaches the port can cause as often as they like: each call site prints
// a few a second (PrintQuota), and says how many it left out.
#define RPC_PRINT_LIMITED(format, ...)                                                 \
  do {                                                                                 \
    static constinit ::vesk::fs::PrintQuota rpcPrintQuota(format);                     \
    if (rpcPrintQuota.Take()) ::vesk::fs::RpcPrint(format __VA_OPT__(, ) __VA_ARGS__); \
  } while (false)

namespace vesk::fs {

inline constexpr int kTraceCalls = 1;
inline constexpr int kTraceFrames = 2;
inline constexpr int kTraceSteps = 3;
inline constexpr int kTraceSockets = 5;
inline constexpr int kTraceWrites = 6;

inline std::atomic<int> g_rpcTraceLevel = 0;

inline int RpcTraceLevel() { return g_rpcTraceLevel.load(std::memory_order_relaxed); }
// Keeps the low 14 bits.
void SetRpcTraceLevel(long level);

// The level at which a call is traced. The servers' heartbeat would drown the rest, so it never is.
int TraceLevelOfCall(uint32_t programId, uint32_t procedureId);

[[gnu::format(printf, 1, 2)]] void RpcPrint(const char* format, ...);
// The same, after the local date and time.
[[gnu::format(printf, 1, 2)]] void RpcPrintTimed(const char* format, ...);

// Keeps a kind of line from filling standard error: a few of them a second are printed, and the
// first one in a later second comes after a line that says how many were left out meanwhile. Any
// thread; it takes no lock, and costs a look at the coarse clock for each line it is asked about.
class PrintQuota {
 public:
  static constexpr uint64_t kLinesPerSecond = 5;

  // `kind` names the lines in the count of those left out: their format, which is printed up to
  // its first line end.
  explicit constexpr PrintQuota(const char* kind) : kind_(kind) {}

  // Whether a line of this kind may be printed now.
  [[nodiscard]] bool Take();

 private:
  static constexpr int kCountBits = 8;
  static constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;

  const char* const kind_;
  // The second of the last line printed, above the count of lines printed in it.
  std::atomic<uint64_t> window_ = 0;
  std::atomic<uint64_t> dropped_ = 0;
};

std::string IpText(uint32_t ip);      // "10.1.2.3"
std::string PeerText(uint64_t peer);  // "10.1.2.3:5660"

}  // namespace vesk::fs
