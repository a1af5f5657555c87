// The counts that bound what core-site.xml costs: whatever they let the parser read, the parser
// nests no deeper and gives no element more attributes than they counted, and so stays within
// kMaxSiteDepth and kMaxSiteAttributes.

#include <tinyxml.h>

#include <algorithm>
#include <string>

#include "fs/client/fileclient/cc/libhdfs/options.h"
#include "fs/client/fileclient/cc/libhdfs/site_xml.h"
#include "tests/fuzz/fuzzer.h"

namespace vesk::fuzz {
namespace {

using fs::libhdfs::ElementCounts;
using fs::libhdfs::kMaxSiteAttributes;
using fs::libhdfs::kMaxSiteDepth;

int AttributeCount(const TiXmlElement& element) {
  int count = 0;
  for (const TiXmlAttribute* a = element.FirstAttribute(); a != nullptr; a = a->Next()) ++count;
  return count;
}

// How deep elements nest in `document` and the most attributes of one, walked without recursion,
// which a finding would overflow.
ElementCounts TreeCounts(const TiXmlDocument& document) {
  ElementCounts counts;
  int depth = 1;  // Of `node`, counting itself.
  const TiXmlNode* node = document.FirstChild();
  while (node != nullptr) {
    if (const TiXmlElement* element = node->ToElement(); element != nullptr) {
      counts.depth = std::max(counts.depth, depth);
      counts.attributes = std::max(counts.attributes, AttributeCount(*element));
    }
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
  return counts;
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
      Seed().Rest("<\xEF\xBB\xBF a><b><b/></b></a><a \xEF\xBF\xBE=\"</a>\">caf\xE9<a></a></a>"),
      Seed().Rest("<a b='>'c=\"/>\"\n d = e f='&#62;' b=''><g h=i/></a>"),
  };
}

void Examine(Input& input) {
  const std::string_view xml = input.Rest();
  const ElementCounts counted = fs::libhdfs::CountElements(xml);
  if (counted.depth > kMaxSiteDepth || counted.attributes > kMaxSiteAttributes) return;
  TiXmlDocument document;
  fs::libhdfs::ParseSiteXml(std::string(xml), document);
  const ElementCounts read = TreeCounts(document);
  VESK_ASSERT(read.depth <= counted.depth);
  VESK_ASSERT(read.attributes <= counted.attributes);
}

}  // namespace vesk::fuzz
