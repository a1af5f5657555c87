#include "fs/client/fileclient/cc/libhdfs/options.h"

#include <strings.h>
#include <tinyxml.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/client/fileclient/cc/libhdfs/site_xml.h"
#include "fs/common/base/unique_fd.h"

namespace vesk::fs::libhdfs {
namespace {

// The first text in the child `name`, empty if it holds none. Null when there is no such child.
const char* ChildText(const TiXmlElement& parent, const char* name) {
  const TiXmlElement* child = parent.FirstChildElement(name);
  if (child == nullptr) return nullptr;
  for (const TiXmlNode* node = child->FirstChild(); node != nullptr; node = node->NextSibling()) {
    if (node->ToText() != nullptr) return node->Value();
  }
  return "";
}

class Property {
 public:
  explicit Property(const TiXmlElement& element)
      : name_(ChildText(element, "name")), value_(ChildText(element, "value")) {}

  bool Is(const char* key) const { return name_ != nullptr && strcasecmp(name_, key) == 0; }
  bool HasValue() const { return value_ != nullptr; }
  const char* Text() const { return HasValue() ? value_ : ""; }
  bool Says(const char* word) const { return strcasecmp(Text(), word) == 0; }

  // The number that the value starts with, else 0. A leading zero does not make it octal.
  int64_t Long() const {
    constexpr int kDecimal = 10;
    return std::strtoll(Text(), nullptr, kDecimal);
  }
  int Int() const { return static_cast<int>(std::clamp<int64_t>(Long(), INT_MIN, INT_MAX)); }

 private:
  const char* const name_;
  const char* const value_;
};

// The whole file, or nothing when it cannot be read or is larger than kMaxSiteFileSize.
std::optional<std::string> ReadSiteFile(const std::string& path) {
  constexpr size_t kPiece = 64 << 10;
  const UniqueFile file(std::fopen(path.c_str(), "re"));
  if (file == nullptr) return std::nullopt;
  std::string text;
  for (size_t got = kPiece; got == kPiece && text.size() <= kMaxSiteFileSize;) {
    const size_t size = text.size();
    text.resize(size + kPiece);
    got = std::fread(text.data() + size, 1, kPiece, file.get());
    text.resize(size + got);
  }
  if (std::ferror(file.get()) || text.size() > kMaxSiteFileSize) return std::nullopt;
  return text;
}

// A key may come more than once. The older "dfs" keys never replace a value.
void Apply(const Property& p, Options& options) {
  if (p.Is("fs.default.name")) {
    if (!options.defaultName) options.defaultName = p.Text();
  } else if (p.Is("fs.vesk.disable.namecache")) {
    if (p.Says("true")) options.disableNameCache = true;
  } else if (p.Is("fs.vesk.aggregate.writes")) {
    if (p.Says("false")) options.aggregateWrites = false;
  } else if (p.Is("fs.vesk.threads")) {
    if (*p.Text() != '\0') options.writerThreads = p.Int();
  } else if (p.Is("fs.vesk.shmpool.size")) {
    if (p.Int() > 0) options.memPoolSize = p.Int();
  } else if (p.Is("fs.vesk.rpc.timeout")) {
    if (p.Int() >= kMinRpcTimeoutSecs) options.rpcTimeout = p.Int();
  } else if (p.Is("fs.vesk.trace")) {
    if (p.HasValue()) options.trace = p.Text();
  } else if (p.Is("fs.vesk.io.remoteonly")) {
    if (p.Says("true")) options.disableLocalIO = true;
  } else if (p.Is("fs.vesk.block.size") || (p.Is("dfs.block.size") && !options.chunkSize)) {
    if (p.Long() > 0) options.chunkSize = p.Long();
  } else if (p.Is("dfs.umaskmode") || (p.Is("dfs.umask") && !options.umask)) {
    if (p.Int() > 0) options.umask = p.Int();
  } else if (p.Is("fs.vesk.working.dir")) {
    if (*p.Text() != '\0') options.workingDirs.emplace_back(p.Text());
  } else if (p.Is("fs.vesk.slowops.threshold")) {
    if (p.Int() > 0) options.slowOpsThreshold = p.Int();
  }
}

// Whether the parser may read `xml` in a small stack, in time in proportion to its size, and
// without changing its values.
bool IsWithinBounds(std::string_view xml) {
  const ElementCounts counts = CountElements(xml);
  return counts.depth <= kMaxSiteDepth && counts.attributes <= kMaxSiteAttributes &&
         !HasWideCharacterReference(xml);
}

}  // namespace

Options parseOptions(const std::string& path) {
  Options options;
  const std::optional<std::string> text = ReadSiteFile(path);
  if (!text || !IsWithinBounds(*text)) return options;
  TiXmlDocument document;
  ParseSiteXml(*text, document);
  if (document.Error() || document.RootElement() == nullptr) return options;
  for (const TiXmlElement* element = document.RootElement()->FirstChildElement();
       element != nullptr; element = element->NextSiblingElement()) {
    Apply(Property(*element), options);
  }
  return options;
}

}  // namespace vesk::fs::libhdfs
