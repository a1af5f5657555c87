// Reading core-site.xml at its size cap, and taking its working directories as start-up does:
// made of the construct that costs the parser most among those the library lets it read, of
// character references that share one ';', or of one working directory that names the user
// throughout, against plain properties. A guard, a parse or a setting that grows faster than its
// input would show as a ratio far below the goal.

#include <string>

#include "bench/bench.h"
#include "fs/client/fileclient/cc/libhdfs/options.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "tests/support/captured_output.h"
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

// In the root element `head`, `unit` repeated and `end`, then kTail, padded with blanks to the
// size cap.
std::string SiteFile(const std::string& unit, const std::string& head = "",
                     const std::string& end = "") {
  std::string xml = "<configuration>" + head;
  while (xml.size() + unit.size() + end.size() + kTail.size() <= kMaxSiteFileSize) xml += unit;
  xml += end;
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

// Each "$USERNAME" in a working directory becomes the user's name; this one is too long to use
// once that is done, as start-up finds.
std::string LongestWorkingDirectory() {
  return SiteFile("$USERNAME", "<property><name>fs.vesk.working.dir</name><value>/",
                  "</value></property>");
}

// One value of character references that all run to its one ';', which the parser reads as one.
std::string ReferencesToOneSemicolon() {
  return SiteFile("&#", "<property><name>fs.vesk.working.dir</name><value>",
                  "65;</value></property>");
}

Side ReadSiteFileOf(std::string xml) {
  return [xml = std::move(xml)](benchmark::State& state) {
    const test::TempDir dir;
    const std::string path = dir.Write("core-site.xml", xml);
    // Start-up's complaint about a working directory too long to use, once in each pass.
    const test::CapturedStderr complaints;
    for (auto _ : state) {
      const fs::libhdfs::Options options = fs::libhdfs::parseOptions(path);
      if (options.umask != kUmask) return state.SkipWithError("the file was not read to its end");
      for (const std::string& workingDir : options.workingDirs) {
        static_cast<void>(fs::libhdfs::setWorkingDirectory(workingDir.c_str()));
      }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMaxSiteFileSize));
  };
}

const std::string kPlainProperty =
    "<property><name>fs.vesk.some.key</name><value>a value</value></property>\n";

const Row kSiteXml("site_xml_cap", ReadSiteFileOf(SiteFile(WidestElement())),
                   ReadSiteFileOf(SiteFile(kPlainProperty)), /*goal=*/0.1);

const Row kReferences("site_xml_references", ReadSiteFileOf(ReferencesToOneSemicolon()),
                      ReadSiteFileOf(SiteFile(kPlainProperty)), /*goal=*/0.1);

const Row kWorkingDir("site_xml_user_name", ReadSiteFileOf(LongestWorkingDirectory()),
                      ReadSiteFileOf(SiteFile(kPlainProperty)), /*goal=*/0.1);

}  // namespace
}  // namespace vesk::bench
