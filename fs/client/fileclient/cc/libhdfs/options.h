#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::fs::libhdfs {

// Relative to the installation directory.
inline constexpr char kCoreSiteFile[] = "hadoop/hadoop-0.20.2/conf/core-site.xml";

// A real core-site.xml nests three deep and holds a few KiB. The parser recurses once for each
// level, so that a file nested thousands deep would overflow a small thread stack; these bounds
// leave room for any real file and cost a few KiB of stack at most.
inline constexpr int kMaxSiteDepth = 32;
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

// A file that is missing, is not XML, nests deeper than kMaxSiteDepth or holds more than
// kMaxSiteFileSize bytes leaves every default.
Options parseOptions(const std::string& path);

}  // namespace vesk::fs::libhdfs
