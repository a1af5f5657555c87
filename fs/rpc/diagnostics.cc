#include "fs/rpc/diagnostics.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fs/common/base/clock.h"

namespace vesk::fs {

void SetRpcTraceLevel(long level) {
  constexpr long kLevelMask = 0x3fff;
  g_rpcTraceLevel = static_cast<int>(level & kLevelMask);
}

int TraceLevelOfCall(uint32_t programId, uint32_t procedureId) {
  constexpr uint32_t kVizeProgram = 2345;
  constexpr uint32_t kHeartbeatProc = 33;
  return programId == kVizeProgram && procedureId == kHeartbeatProc ? INT_MAX : kTraceCalls;
}

void RpcPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void RpcPrintTimed(const char* format, ...) {
  constexpr long kMicrosPerUnit = 100;
  const timeval now = Clock::TimeOfDay();
  tm local = {};
  localtime_r(&now.tv_sec, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);

  va_list args;
  va_start(args, format);
  flockfile(stderr);
  std::fprintf(stderr, "%s,%04ld ", stamp, now.tv_usec / kMicrosPerUnit);
  std::vfprintf(stderr, format, args);
  funlockfile(stderr);
  va_end(args);
}

bool PrintQuota::Take() {
  static_assert(kLinesPerSecond <= kCountMask);
  uint64_t printed = 0;
  for (;;) {
    // The clock after the window: a thread that had read it before another began a new second
    // would take that second for an old one, and begin the new one afresh.
    uint64_t seen = window_.load(std::memory_order_acquire);
    const uint64_t now = Clock::CoarseSeconds();
    const bool sameSecond = seen >> kCountBits == now;
    printed = sameSecond ? seen & kCountMask : 0;
    if (printed >= kLinesPerSecond) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (window_.compare_exchange_weak(seen, now << kCountBits | (printed + 1),
                                      std::memory_order_release, std::memory_order_relaxed)) {
      break;
    }
  }
  // Only the first line of a second tells what was left out before it: lines are left out only
  // once a second's lines have all been taken, and the thread that took the last of them may
  // still be on its way here while others leave lines out.
  if (printed > 0) return true;
  if (const uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed)) {
    const int kindLength = static_cast<int>(std::strcspn(kind_, "\n"));
    RpcPrint("%" PRIu64 " lines like \"%.*s\" were left out\n", dropped, kindLength, kind_);
  }
  return true;
}

std::string IpText(uint32_t ip) {
  const in_addr address = {htonl(ip)};
  char text[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &address, text, sizeof text);
}

std::string PeerText(uint64_t peer) {
  return IpText(PeerIp(peer)) + ':' + std::to_string(PeerPort(peer));
}

}  // namespace vesk::fs
