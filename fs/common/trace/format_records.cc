/*
 * Reads a text file of addresses and format strings into a table, and finds a text by its address.
 * ReadFmts builds the table a line at a time through ParseRecord, and LookupFmtStr searches it
 * from the index of the last hit, which all tables and threads share. That index only chooses
 * where a search starts, so a stale one costs time but does not change the result.
 */
#include "fs/common/trace/format_records.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace vesk::fs {
namespace {

constexpr size_t kMaxLineLength = 511;

// Where the last lookup hit. Consecutive entries mostly hit at or just after it.
constinit std::atomic<uint32_t> lookupIndex{0};

fmt ParseRecord(const std::string& line) {
  constexpr int kHexadecimal = 16;
  const size_t blank = line.find(' ');
  fmt record{};
  record.key = reinterpret_cast<const char*>(
      std::strtoull(line.substr(0, blank).c_str(), nullptr, kHexadecimal));
  // At most 255 characters are copied, so the zeroed record keeps its terminator.
  if (blank != std::string::npos) line.copy(record.val, sizeof record.val - 1, blank + 1);
  return record;
}

}  // namespace

int ReadFmts(const char* file, uint32_t lines, std::vector<fmt>* fmts) {
  std::ifstream input;
  if (file != nullptr) input.open(file);
  if (!input.is_open()) {
    std::printf("ERROR in dumping trace data. Invalid format string file : %s\n",
                file != nullptr ? file : "(null)");
    return EINVAL;
  }
  fmts->clear();
  for (std::string line; fmts->size() < lines && std::getline(input, line);) {
    fmts->push_back(ParseRecord(line.substr(0, kMaxLineLength)));
  }
  if (fmts->size() < lines) {
    std::printf("ERROR in dumping trace data. Failed to read %d lines instead read %d lines : %s\n",
                static_cast<int>(lines), static_cast<int>(fmts->size()), file);
    return EINVAL;
  }
  return 0;
}

const char* LookupFmtStr(const fmt* fmts, uint32_t size, const char* key) {
  if (key == nullptr) return nullptr;
  const uint64_t start = lookupIndex;
  for (uint32_t step = 0; step < size; ++step) {
    // The remainder wraps the search round and brings an index left by a larger table into range:
    // with size 4 and a start of 2 it visits 2, 3, 0, 1.
    const auto index = static_cast<uint32_t>((start + step) % size);
    if (fmts[index].key == key) {
      lookupIndex = index;
      return fmts[index].val;
    }
  }
  return nullptr;
}

void DumpFmts(const fmt* fmts, uint32_t size) {
  std::printf("-------- Format String Dump --------\n");
  for (uint32_t i = 0; i < size; ++i) {
    std::printf("%p %s\n", static_cast<const void*>(fmts[i].key), fmts[i].val);
  }
}

}  // namespace vesk::fs
