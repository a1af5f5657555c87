#pragma once

#include <string>
#include <string_view>

class TiXmlDocument;

namespace vesk::fs::libhdfs {

// How deep `xml` nests elements as ParseSiteXml reads it, before it is parsed: the parser recurses
// once for each level. It may count more than the parser nests, never fewer.
[[nodiscard]] int ElementDepth(std::string_view xml);

// Parses `xml` as UTF-8, whatever its declaration says, up to its first zero byte that is not part
// of a character. The parser recurses as deep as the elements nest: see ElementDepth first.
void ParseSiteXml(std::string xml, TiXmlDocument& document);

}  // namespace vesk::fs::libhdfs
