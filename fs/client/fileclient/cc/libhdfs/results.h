// Results in the form in which a C caller takes them over: all memory comes from malloc(). Running
// out of it throws std::bad_alloc and leaks nothing.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/namespace_ops.h"

namespace vesk::fs::libhdfs {

// For the results that have only 31 bits.
inline tSize Clamped(uint64_t size) {
  return static_cast<tSize>(std::min<uint64_t>(size, std::numeric_limits<tSize>::max()));
}

// An array of one.
hdfsFileInfo* createHdfsFileInfo(const std::string& path, const VesClntFileAttr& fattr);
// Not null even when empty. An entry for which memory runs out is left out, after a trace.
hdfsFileInfo* CreateListing(const std::string& dir, std::span<const VesClntFileAttr> entries,
                            int* numEntries);
void FreeFileInfo(hdfsFileInfo* infos, int count);

char*** CreateHostLists(const std::string& path, const BlockHosts& blocks);
void FreeHostLists(char*** lists);

}  // namespace vesk::fs::libhdfs
