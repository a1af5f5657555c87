/*
 * Holds the tables that give trace levels and modules their names, thresholds and identification
 * printers, and turns a level's name back into its number. Each table is indexed by the matching
 * enumeration, so rows and enumerators have to stay in the same order. A module's row picks one of
 * three ways to print the identification word. Each way has a stream and a buffer overload, which
 * wrap their target in a TextSink and share one helper.
 */
#include "fs/common/trace/modules.h"

#include <strings.h>

#include "fs/common/trace/text_sink.h"

namespace vesk::fs {
namespace {

constexpr moduleInfo ClientModule(const char* name) {
  return {name, TraceLevel::Err, TraceLevel::Err, FCPrintID, FCPrintID};
}

constexpr moduleInfo ServerModule(const char* name, uint8_t level) {
  return {name, level, level, VSKPrintID, VSKPrintID};
}

int WriteThreadId(TextSink sink, uint64_t id) {
  sink.Printf("Thread: %ld ", static_cast<long>(id));
  // For a stream the count stays 0, and the FILE overloads ignore it.
  return sink.count();
}

int WriteNfsId(TextSink sink, uint64_t id) {
  sink.WriteAddress(static_cast<uint32_t>(id >> 32));
  sink.Printf("[%#x] ", static_cast<uint32_t>(id));
  return sink.count();
}

int WritePeerId(TextSink sink, uint64_t id) {
  constexpr uint64_t kHoldsAddress = 0b01;  // In the two top bits.
  if (id >> 62 != kHoldsAddress) return 0;
  sink.WriteAddress(static_cast<uint32_t>(id));
  sink.Printf(":%u ", static_cast<uint16_t>(id >> 32));
  return sink.count();
}

}  // namespace

const char* const LevelInfo[TraceLevel::Total] = {"FATAL", "ERROR", "WARN", "INFO", "DEBUG"};

// A row left out would give every later module its neighbour's name and level, and leave the last
// one with null printers. Constant initialisation makes the table usable from the constructors of
// static objects.
constinit moduleInfo ModuleInfo[Module::Total] = {
    ServerModule("Global", TraceLevel::Info),
    ServerModule("RPC", TraceLevel::Err),
    ServerModule("MessageQueue", TraceLevel::Err),
    ServerModule("CacheMgr", TraceLevel::Info),
    ServerModule("IOMgr", TraceLevel::Info),
    ServerModule("Transaction", TraceLevel::Err),
    ServerModule("Log", TraceLevel::Err),
    ServerModule("Cleaner", TraceLevel::Info),
    ServerModule("Allocator", TraceLevel::Err),
    ServerModule("BTreeMgr", TraceLevel::Err),
    ServerModule("BTree", TraceLevel::Err),
    ServerModule("BTreeDelete", TraceLevel::Err),
    ServerModule("BTreeOwnership", TraceLevel::Info),
    ServerModule("VesServerFile", TraceLevel::Err),
    ServerModule("VesServerDir", TraceLevel::Info),
    ServerModule("Container", TraceLevel::Info),
    ServerModule("Snapshot", TraceLevel::Info),
    ServerModule("Util", TraceLevel::Err),
    ServerModule("Replication", TraceLevel::Info),
    ServerModule("PunchHole", TraceLevel::Err),
    ServerModule("KvStore", TraceLevel::Info),
    ServerModule("Truncate", TraceLevel::Err),
    ServerModule("Orphanage", TraceLevel::Info),
    ServerModule("FileServer", TraceLevel::Info),
    ServerModule("Defer", TraceLevel::Err),
    ServerModule("ServerCommand", TraceLevel::Info),
    ServerModule("Write", TraceLevel::Err),
    ServerModule("DB", TraceLevel::Info),
    ServerModule("DBRpc", TraceLevel::Info),
    ServerModule("HighLatency", TraceLevel::Info),
    ServerModule("DBLocks", TraceLevel::Err),
    ServerModule("DBMemIndex", TraceLevel::Err),
    ServerModule("DBPermission", TraceLevel::Info),
    {"NFSD", TraceLevel::Info, TraceLevel::Info, NFSPrintID, NFSPrintID},
    ClientModule("Cidcache"),
    ClientModule("Client"),
    ClientModule("Fidcache"),
    ClientModule("Fidmap"),
    ClientModule("Inode"),
    ClientModule("JniCommon"),
    ClientModule("Shmem"),
    ClientModule("Table"),
    ClientModule("FSCommon"),
    ClientModule("LibHdfsApi"),
    ClientModule("LibHdfsApiSupport"),
    ClientModule("LibHdfsFCClusterConf"),
    ServerModule("FSCK", TraceLevel::Info),
    ServerModule("FsckInf", TraceLevel::Info),
    {"Hoststats", TraceLevel::Info, TraceLevel::Err, FCPrintID, FCPrintID},
    ClientModule("Tabletcache"),
};

void FCPrintID(FILE* out, uint64_t id) { WriteThreadId(TextSink(out), id); }

int FCPrintID(char* buffer, int remaining, uint64_t id) {
  return WriteThreadId(TextSink(buffer, remaining), id);
}

void NFSPrintID(FILE* out, uint64_t id) { WriteNfsId(TextSink(out), id); }

int NFSPrintID(char* buffer, int remaining, uint64_t id) {
  return WriteNfsId(TextSink(buffer, remaining), id);
}

void VSKPrintID(FILE* out, uint64_t id) { WritePeerId(TextSink(out), id); }

int VSKPrintID(char* buffer, int remaining, uint64_t id) {
  return WritePeerId(TextSink(buffer, remaining), id);
}

int GTraceProgram::FindLevelId(const char* name) {
  if (name == nullptr) return -1;
  // "DEFAULT" gives 5, which is no index of the table, so callers can tell it from a real level.
  // By contrast "warn" gives 2, and "err" gives -1 because the table says "ERROR".
  if (strcasecmp(name, "DEFAULT") == 0) return TraceLevel::Total;
  for (int level = 0; level < TraceLevel::Total; ++level) {
    if (strcasecmp(name, LevelInfo[level]) == 0) return level;
  }
  return -1;
}

}  // namespace vesk::fs
