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

std::string IpText(uint32_t ip);      // "10.1.2.3"
std::string PeerText(uint64_t peer);  // "10.1.2.3:5660"

}  // namespace vesk::fs
