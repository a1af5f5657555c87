// Reading core-site.xml at its size cap: made of the construct that costs the parser most among
// those the library lets it read, against plain properties. A guard or a parse that grows faster
// than its input would show as a ratio far below the goal.

#include <string>

#include "bench/bench.h"
#include "fs/client/fileclient/cc/libhdfs/options.h"
#include "tests/support/temp_dir.h"

namespace vesk::bench {
namespace {

using fs::libhdfs::kMaxSiteAttributes;
using fs::libhdfs::kMaxSiteFileSize;

constexpr int kUmask = 63;
constexpr int kLetters = 26;

// The last property, so that its umask shows that the whole file was read.
const std::string kTail = "<property><name>dfs.umask</name><value>" + std::to_string(kUmask) +
                          "</value></property></configuration>";

// `unit` repeated in the root element, then kTail, padded with blanks to the size cap.
std::string SiteFile(const std::string& unit) {
  std::string xml = "<configuration>";
  while (xml.size() + unit.size() + kTail.size() <= kMaxSiteFileSize) xml += unit;
  xml.append(kMaxSiteFileSize - xml.size() - kTail.size(), '\n');
  return xml + kTail;
}

// The parser compares each attribute with all before it in its element, so that elements of as
// many attributes as the library lets through, with the shortest names and values, cost it most.
std::string WidestElement() {
  std::string element = "<p ";
  for (int i = 0; i < kMaxSiteAttributes; ++i) {
    element += static_cast<char>('a' + i % kLetters);
    if (i >= kLetters) element += static_cast<char>('a' + i / kLetters);
    element += "=''";
  }
  return element + "/>";
}

Side ReadSiteFileOf(std::string unit) {
  return [unit = std::move(unit)](benchmark::State& state) {
    const test::TempDir dir;
    const std::string path = dir.Write("core-site.xml", SiteFile(unit));
    for (auto _ : state) {
      if (fs::libhdfs::parseOptions(path).umask != kUmask) {
        return state.SkipWithError("the file was not read to its end");
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMaxSiteFileSize));
  };
}

const Row kSiteXml(
    "site_xml_cap", ReadSiteFileOf(WidestElement()),
    ReadSiteFileOf("<property><name>fs.vesk.some.key</name><value>a value</value></property>\n"),
    /*goal=*/0.1);

}  // namespace
}  // namespace vesk::bench
