// The clusters file: one line for each cluster, with its name, its security options and its VIZE
// servers. docs/configuration.md gives the grammar.
//
// Parsing a line has effects beyond its result: its options are stored process-wide in the security
// object, even if the line is then rejected, and its host names are resolved, which may block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/common/base/unique_fd.h"
#include "fs/common/config/vize_host.h"

namespace vesk::fs {

// Relative to the installation directory.
inline constexpr char kClustersFile[] = "conf/vesk-clusters.conf";

// One accepted line. A plain value that owns its texts.
class ClusterConfEntry {
 public:
  static constexpr size_t MaxVIZEHosts = 12;

  // Where a '#' starts a comment line.
  enum class Comments { kInFirstColumn, kAfterLeadingSpaces };

  // Nothing when `line` (without its newline) has no name, a refused option or no usable host.
  static std::optional<ClusterConfEntry> Parse(std::string_view line);
  // The next accepted line of an open clusters file; nothing at its end.
  static std::optional<ClusterConfEntry> ReadNext(std::FILE* file, Comments comments);

  const char* GetClusterName() const { return name_.c_str(); }
  // Between 1 and MaxVIZEHosts hosts, each with at least one address.
  const std::vector<VIZEHost>& GetVIZEHosts() const { return vec_; }
  // Of the line's text, to tell whether it has been edited.
  uint64_t GetHash() const { return hash_; }

 private:
  ClusterConfEntry() = default;

  std::string name_;
  std::vector<VIZEHost> vec_;
  uint64_t hash_ = 0;
};

// Reads a clusters file. For one thread, and usually for one question. What it returns is valid
// until its next call.
class ClusterConfParser {
 public:
  // Null means the file of the installation. If the file cannot be opened, says so on standard
  // output and answers null from then on.
  explicit ClusterConfParser(const char* confFile = nullptr);

  // The next accepted line, or null at the end of the file.
  const ClusterConfEntry* GetNextEntry();
  // The first accepted line of that name, whatever its case, or null.
  const ClusterConfEntry* FindEntry(const char* clusterName);
  // The name of the first accepted line, or null.
  const char* GetDefaultClusterName();

 private:
  void Rewind();

  UniqueFile confFp_;
  std::optional<ClusterConfEntry> entry_;
};

}  // namespace vesk::fs
