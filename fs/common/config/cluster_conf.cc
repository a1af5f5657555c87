/*
 * Turns the lines of a clusters file into entries. ReadNext skips comments and rejected lines and
 * hands the others to the parser class, which keeps just the latest entry and returns pointers
 * into it. Lookups by name and for the default start again from the top, so they parse the lines
 * on the way once more and move the position from which GetNextEntry continues.
 */
#include "fs/common/config/cluster_conf.h"

#include <strings.h>

#include <cerrno>
#include <utility>

#include "fs/common/base/errors.h"
#include "fs/common/base/install_dir.h"
#include "fs/common/config/tokens.h"
#include "fs/common/security/cluster_options.h"

namespace vesk::fs {
namespace {

// The rest of a longer line is read as the next line.
constexpr int kLineBufferSize = 4096;

uint32_t HashLine(std::string_view line) {
  constexpr uint32_t kMultiplier = 31;
  uint32_t hash = 0;
  // Overflow wraps, and the cast gives bytes above 127 the same value whether or not char is
  // signed. "ab" hashes to 97 * 31 + 98 = 3105.
  for (const char c : line) hash = hash * kMultiplier + static_cast<int8_t>(c);
  return hash;
}

bool IsComment(std::string_view line, ClusterConfEntry::Comments comments) {
  // Changes the local view only. In the other mode an indented '#' is not a comment but starts a
  // cluster name.
  if (comments == ClusterConfEntry::Comments::kAfterLeadingSpaces) line = TakeToken(&line, ' ');
  return line.starts_with('#');
}

}  // namespace

std::optional<ClusterConfEntry> ClusterConfEntry::Parse(std::string_view line) {
  ClusterConfEntry entry;
  entry.hash_ = HashLine(line);
  entry.name_ = TakeToken(&line, ' ');

  // Each token is copied to a string, because a slice of the line has no terminator of its own.
  for (std::string token; !(token = TakeToken(&line, ' ')).empty();) {
    if (token.find('=') != std::string::npos) {
      if (ParseClusterOptions(entry.GetClusterName(), token.data()) != 0) return std::nullopt;
    } else if (entry.vec_.size() < MaxVIZEHosts) {
      VIZEHost host(token);
      if (host.GetNumIps() > 0) entry.vec_.push_back(std::move(host));
    }
  }
  if (entry.vec_.empty()) return std::nullopt;
  SetClusterConfParsingDone();
  return entry;
}

std::optional<ClusterConfEntry> ClusterConfEntry::ReadNext(std::FILE* file, Comments comments) {
  char buffer[kLineBufferSize];
  while (std::fgets(buffer, sizeof(buffer), file) != nullptr) {
    std::string_view line = buffer;
    // Missing from a last line without a newline and from the first part of an overlong one.
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (IsComment(line, comments)) continue;
    if (auto entry = Parse(line)) return entry;
  }
  return std::nullopt;
}

ClusterConfParser::ClusterConfParser(const char* confFile) {
  const std::string path = confFile != nullptr ? confFile : InstallPath(kClustersFile);
  // The 'e' closes the descriptor on exec, so that child programs do not inherit it.
  confFp_.reset(std::fopen(path.c_str(), "re"));
  if (!confFp_) std::printf("error opening %s, err=%s\n", path.c_str(), STRERROR(errno));
}

const ClusterConfEntry* ClusterConfParser::GetNextEntry() {
  if (!confFp_) return nullptr;
  entry_ = ClusterConfEntry::ReadNext(confFp_.get(), ClusterConfEntry::Comments::kInFirstColumn);
  return entry_ ? &*entry_ : nullptr;
}

const ClusterConfEntry* ClusterConfParser::FindEntry(const char* clusterName) {
  Rewind();
  while (const ClusterConfEntry* entry = GetNextEntry()) {
    if (strcasecmp(entry->GetClusterName(), clusterName) == 0) return entry;
  }
  return nullptr;
}

const char* ClusterConfParser::GetDefaultClusterName() {
  Rewind();
  const ClusterConfEntry* entry = GetNextEntry();
  return entry != nullptr ? entry->GetClusterName() : nullptr;
}

void ClusterConfParser::Rewind() {
  // Also clears the end-of-file state, without which a search after a full read would find
  // nothing.
  if (confFp_) std::rewind(confFp_.get());
}

}  // namespace vesk::fs
