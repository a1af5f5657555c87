// Settings that all clients of the process share. Start-up writes them; any thread may read them.
#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::fs {

// Data for a server on this node goes through shared memory.
inline std::atomic<bool> configuredLocalIO = true;
// A partly filled write buffer waits for the next write.
inline std::atomic<bool> aggregateWrites = true;

// By these the servers tell this process's sequential reads and scans from those of others.
inline std::atomic<uint64_t> ReadaheadClientId = 0;
inline std::atomic<uint64_t> ScanaheadClientId = 0;

// Table operations that take this many milliseconds are traced; 0 means never.
inline std::atomic<int> slowOpsTraceThreshold = 0;

inline std::atomic<uint64_t> PUT_BUFFER_MEMORY_THRESHOLD = 32 << 20;  // Bytes, for each table.
inline std::atomic<int> PUT_BUFFER_PERIODIC_FLUSH_INTERVAL = 3;       // Seconds.
inline std::atomic<int> TARGET_PUTBUFFER_SIZE = 128 << 10;            // Bytes.

}  // namespace vesk::fs
