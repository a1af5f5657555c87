#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace vesk::fs {

// A statement is recorded when its level is at most its module's. A module at Total records all.
struct TraceLevel {
  enum : uint8_t { Fatal, Err, Warn, Info, Debug, Total };
};

extern const char* const LevelInfo[TraceLevel::Total];

// The ids are shared with the cluster's servers and appear in saved trace buffers. The client's are
// Cidcache to LibHdfsFCClusterconf, and Tabletcache.
struct Module {
  enum : uint8_t {
    Global,
    RPC,
    MessageQueue,
    CacheMgr,
    IOMgr,
    Transaction,
    Log,
    Cleaner,
    Allocator,
    BTreeMgr,
    BTree,
    BTreeDelete,
    BTreeOwnership,
    VesServerFile,
    VesServerDir,
    Container,
    Snapshot,
    Util,
    Replication,
    PunchHole,
    KvStore,
    Truncate,
    Orphanage,
    FileServer,
    Defer,
    ServerCommand,
    Write,
    DB,
    DBRpc,
    HighLatency,
    DBLocks,
    DBMemIndex,
    DBPermission,
    NFSD,
    Cidcache,
    Client,
    Fidcache,
    Fidmap,
    Inode,
    JniCommon,
    Shmem,
    Table,
    FSCommon,
    LibHdfsApi,
    LibHdfsApiSupport,
    LibHdfsFCClusterconf,
    FSCK,
    FsckInf,
    Hoststats,
    Tabletcache,
    Total,
  };
};

struct moduleInfo {
  // Any thread may change the level at any time; nothing is ordered by it.
  bool Wants(uint8_t statementLevel) const {
    return statementLevel <= level.load(std::memory_order_relaxed);
  }
  void SetLevel(uint8_t newLevel) { level.store(newLevel, std::memory_order_relaxed); }

  const char* name;
  uint8_t defaultLevel;
  std::atomic<uint8_t> level;
  // Write a statement's identification word as text; the second counts like snprintf.
  void (*printID)(FILE* out, uint64_t id);
  int (*printIDBuf)(char* buffer, int remaining, uint64_t id);
};

extern constinit moduleInfo ModuleInfo[Module::Total];

// The client's modules identify a statement by its thread.
void FCPrintID(FILE* out, uint64_t id);
int FCPrintID(char* buffer, int remaining, uint64_t id);
// The NFS gateway, by its peer's address and a transaction id.
void NFSPrintID(FILE* out, uint64_t id);
int NFSPrintID(char* buffer, int remaining, uint64_t id);
// The other servers, by their peer's address and port if the word is marked as holding them.
void VSKPrintID(FILE* out, uint64_t id);
int VSKPrintID(char* buffer, int remaining, uint64_t id);

struct GTraceProgram {
  // The level of that name in any case, TraceLevel::Total for "DEFAULT", otherwise -1.
  static int FindLevelId(const char* name);
};

}  // namespace vesk::fs
