// The depth check of core-site.xml: whatever it lets the parser read, the parser nests no deeper
// than it counted, and so no deeper than kMaxSiteDepth.

#include <tinyxml.h>

#include <algorithm>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/options.h"
#include "fs/client/fileclient/cc/libhdfs/site_xml.h"
#include "tests/fuzz/fuzzer.h"

namespace vesk::fuzz {
namespace {

using fs::libhdfs::kMaxSiteDepth;

// How deep elements nest in `document`, walked without recursion, which a finding would overflow.
int TreeDepth(const TiXmlDocument& document) {
  int deepest = 0;
  int depth = 1;  // Of `node`, counting itself.
  const TiXmlNode* node = document.FirstChild();
  while (node != nullptr) {
    if (node->ToElement() != nullptr) deepest = std::max(deepest, depth);
    if (node->FirstChild() != nullptr) {
      node = node->FirstChild();
      ++depth;
      continue;
    }
    while (node != &document && node->NextSibling() == nullptr) {
      node = node->Parent();
      --depth;
    }
    node = node == &document ? nullptr : node->NextSibling();
  }
  return deepest;
}

}  // namespace

std::vector<Seed> Seeds() {
  return {
      Seed().Rest("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                  "<?xml-stylesheet type=\"text/xsl\" href=\"configuration.xsl\"?>\n"
                  "<!-- site -->\n<configuration>\n  <property final='true'>\n"
                  "    <name>dfs.umask</name><value>&#54;3 &amp; <![CDATA[x]]></value>\n"
                  "  </property>\n</configuration>\n"),
      Seed().Rest("<a><?xml version=\"></\"?><a b='\"/>'>&#x</a>x;\xE0</a><!--></a>--></a>"),
      Seed().Rest("<\xEF\xBB\xBF a><b><b/></b></a><a \xEF\xBF\xBE=\"</a>\">caf\xE9<a></a></a>")};
}

void Examine(Input& input) {
  const std::string_view xml = input.Rest();
  const int counted = fs::libhdfs::ElementDepth(xml);
  if (counted > kMaxSiteDepth) return;
  TiXmlDocument document;
  fs::libhdfs::ParseSiteXml(std::string(xml), document);
  VESK_ASSERT(TreeDepth(document) <= counted);
}

}  // namespace vesk::fuzz
