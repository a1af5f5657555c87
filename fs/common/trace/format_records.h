#pragma once

// Entries hold only the address of their format. To decode another process's image, a file says
// which text lay at which address: one "%p text" a line.

#include <cstdint>
#include <vector>

namespace vesk::fs {

struct fmt {
  const char* key;  // Never dereferenced. Null matches nothing.
  char val[256];
};

// Reads `lines` records. Returns 0, or EINVAL after saying why on standard output.
[[nodiscard]] int ReadFmts(const char* file, uint32_t lines, std::vector<fmt>* fmts);

// The text recorded for `key`, or null.
const char* LookupFmtStr(const fmt* fmts, uint32_t size, const char* key);

// Lists the records on standard output.
void DumpFmts(const fmt* fmts, uint32_t size);

}  // namespace vesk::fs
