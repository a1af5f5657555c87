#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::fs::libhdfs {

// Relative to the installation directory.
inline constexpr char kCoreSiteFile[] = "hadoop/hadoop-0.20.2/conf/core-site.xml";

// A real core-site.xml nests three deep, gives an element no more than a few attributes and holds
// a few KiB. The parser recurses once for each level, so that a file nested thousands deep would
// overflow a small thread stack, and compares each attribute with all before it in its element,
// so that one element of a hundred thousand would take minutes. These bounds leave room for any
// real file; within them a file costs a few KiB of stack at most, and time in proportion to its
// size.
inline constexpr int kMaxSiteDepth = 32;
inline constexpr int kMaxSiteAttributes = 256;
inline constexpr size_t kMaxSiteFileSize = size_t{4} << 20;

// What core-site.xml sets; docs/configuration.md has the keys. A plain value.
struct Options {
  // The permissions of a new file or directory.
  int NewMode() const { return 0777 & ~umask.value_or(022); }

  std::optional<std::string> defaultName;  // The URI of the default cluster.
  bool disableNameCache = false;
  bool aggregateWrites = true;
  int writerThreads = 0;
  int memPoolSize = 2560;
  int rpcTimeout = 0;
  std::optional<std::string> trace;
  bool disableLocalIO = false;
  std::optional<uint64_t> chunkSize;
  std::optional<int> umask;
  std::vector<std::string> workingDirs;  // Each is relative to the one before.
  int slowOpsThreshold = 0;
};

// A file that is missing, is not XML, nests deeper than kMaxSiteDepth, has an element of more
// than kMaxSiteAttributes attributes, holds more than kMaxSiteFileSize bytes or refers to a
// character beyond one byte leaves every default.
Options parseOptions(const std::string& path);

}  // namespace vesk::fs::libhdfs
