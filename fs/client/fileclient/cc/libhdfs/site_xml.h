#pragma once

#include <string>
#include <string_view>

class TiXmlDocument;

namespace vesk::fs::libhdfs {

// What the parser's stack and time grow with beyond the size of the file.
struct ElementCounts {
  int depth = 0;       // How deep elements nest: the parser recurses once for each level.
  int attributes = 0;  // The most that one element has: the parser compares each with all before.
};

// Counts `xml` as ParseSiteXml reads it, in one pass, before it is parsed. It may count more than
// the parser reads, never fewer.
[[nodiscard]] ElementCounts CountElements(std::string_view xml);

// Whether `xml` holds a character reference to a code beyond one byte, which ParseSiteXml would
// cut to another byte: "&#x4E2D;" becomes '-', and "&#256;" a zero that ends the value. Such a file
// is to be left unread rather than have its values changed. Reads the digits as the parser does,
// and looks inside comments and character data too.
[[nodiscard]] bool HasWideCharacterReference(std::string_view xml);

// Parses `xml` byte by byte, whatever its declaration says, from after a leading UTF-8 byte order
// mark up to its first zero byte. Names, values and text keep their bytes as they are, so that
// a file in UTF-8, Latin-1 or any encoding that keeps ASCII as it is reads alike; a character
// reference stands for the one byte that its code gives modulo 256. The parser recurses as deep as
// the elements nest, and compares each attribute with all before it in its element: see
// CountElements and HasWideCharacterReference first.
void ParseSiteXml(const std::string& xml, TiXmlDocument& document);

}  // namespace vesk::fs::libhdfs
