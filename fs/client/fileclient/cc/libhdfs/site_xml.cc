#include "fs/client/fileclient/cc/libhdfs/site_xml.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace vesk::fs::libhdfs {
namespace {

// The parser reads each byte as a character of its own, so that text in any encoding that keeps
// ASCII as it is reads alike. Only a byte order mark at the very start needs taking away: the
// parser would read it as text before the first tag and end the document there. Anywhere else
// it is three letters.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The parser takes any byte from here on for a letter.
constexpr unsigned char kFirstNameByte = 0x7F;

constexpr std::string_view kCharacterReference = "&#";
constexpr std::string_view kEndTag = "</";
constexpr std::string_view kDeclaration = "<?xml";
constexpr std::string_view kComment = "<!--";
constexpr std::string_view kCharacterData = "<![CDATA[";
constexpr std::string_view kDeclarationKeys[] = {"version", "encoding", "standalone"};

std::string_view WithoutByteOrderMark(std::string_view xml) {
  return xml.starts_with(kByteOrderMark) ? xml.substr(kByteOrderMark.size()) : xml;
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool IsNameStart(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return std::isalpha(byte) || c == '_' || byte >= kFirstNameByte;
}

bool IsNameByte(char c) {
  return IsNameStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.' ||
         c == ':';
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view start) {
  return text.size() >= start.size() &&
         std::ranges::equal(text.substr(0, start.size()), start, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Past the first `end` from `at`, byte by byte; the end of the text without one.
size_t SkipPast(std::string_view xml, size_t at, std::string_view end) {
  const size_t found = xml.find(end, at);
  return found == std::string_view::npos ? xml.size() : found + end.size();
}

// Where the characters from `at` first hold `end`: text ends at '<', a quoted value at its quote.
// A character reference runs to the first ';', however far: the parser takes all before it as its
// digits, or fails.
size_t SkipCharacters(std::string_view xml, size_t at, char end) {
  while (at < xml.size() && xml[at] != end) {
    at = xml.substr(at).starts_with(kCharacterReference)
             ? SkipPast(xml, at + kCharacterReference.size(), ";")
             : at + 1;
  }
  return at;
}

size_t SkipBlanks(std::string_view xml, size_t at) {
  while (at < xml.size() && IsBlank(xml[at])) ++at;
  return at;
}

size_t SkipName(std::string_view xml, size_t at) {
  while (at < xml.size() && IsNameByte(xml[at])) ++at;
  return at;
}

// Past the attribute whose name starts at `at`, or nothing where the parser fails on it. A value
// without quotes ends at a blank, '/' or '>', and may hold no quote.
std::optional<size_t> SkipAttribute(std::string_view xml, size_t at) {
  at = SkipBlanks(xml, SkipName(xml, at));
  if (at >= xml.size() || xml[at] != '=') return std::nullopt;
  at = SkipBlanks(xml, at + 1);
  if (at < xml.size() && IsQuote(xml[at])) {
    return std::min(SkipCharacters(xml, at + 1, xml[at]) + 1, xml.size());
  }
  for (; at < xml.size() && !IsBlank(xml[at]) && xml[at] != '/' && xml[at] != '>'; ++at) {
    if (IsQuote(xml[at])) return std::nullopt;
  }
  return at;
}

// Past the start tag whose name starts at `at`, telling whether it opens an element that holds
// more; nothing where the parser fails on it. Counts in `attributes` each that the parser begins
// to read, those before a failure too: it has compared them already.
std::optional<size_t> SkipStartTag(std::string_view xml, size_t at, bool* opens, int* attributes) {
  at = SkipName(xml, at);
  while ((at = SkipBlanks(xml, at)) < xml.size()) {
    const std::string_view rest = xml.substr(at);
    if (rest.starts_with('>')) {
      *opens = true;
      return at + 1;
    }
    if (rest.starts_with('/')) {
      if (!rest.starts_with("/>")) return std::nullopt;
      return at + 2;
    }
    if (!IsNameStart(rest[0])) return std::nullopt;
    ++*attributes;
    const std::optional<size_t> next = SkipAttribute(xml, at);
    if (!next) return std::nullopt;
    at = *next;
  }
  return at;
}

// Past the declaration whose attributes start at `at`, or nothing where the parser fails on it.
// The parser reads a version, encoding or standalone attribute with its quotes, and passes over
// anything else up to a blank or '>'. It needs no "?>": a '>' ends the declaration.
std::optional<size_t> SkipDeclaration(std::string_view xml, size_t at) {
  while ((at = SkipBlanks(xml, at)) < xml.size() && xml[at] != '>') {
    const std::string_view rest = xml.substr(at);
    if (std::ranges::any_of(kDeclarationKeys,
                            [&](auto key) { return StartsWithIgnoringCase(rest, key); })) {
      const std::optional<size_t> next = SkipAttribute(xml, at);
      if (!next) return std::nullopt;
      at = *next;
    } else {
      while (at < xml.size() && !IsBlank(xml[at]) && xml[at] != '>') ++at;
    }
  }
  return std::min(at + 1, xml.size());
}

constexpr int kDecimal = 10;
constexpr int kHexadecimal = 16;

// Whether the digits that `text` starts with, in `base`, give a code beyond one byte. The parser
// fails on any other byte before the ';', so that only the digits up to it matter.
bool IsWideCode(std::string_view text, int base) {
  constexpr unsigned kLargestByte = 0xFF;
  unsigned code = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const int value = std::isdigit(byte) ? byte - '0'
                      : base == kHexadecimal && std::isxdigit(byte)
                          ? std::tolower(byte) - 'a' + kDecimal
                          : -1;
    if (value < 0) break;
    code = code * base + static_cast<unsigned>(value);
    if (code > kLargestByte) return true;
  }
  return false;
}

// Whether a reference in `stretch`, which the first ';' after it ends, is to a code beyond one
// byte. The decimal ones there read their digits from after the stretch's last '#', and the
// hexadecimal ones from after its last 'x'.
bool HasWideReference(std::string_view stretch) {
  bool decimal = false;
  bool hexadecimal = false;
  for (size_t at = stretch.find(kCharacterReference); at != std::string_view::npos;
       at = stretch.find(kCharacterReference, at + kCharacterReference.size())) {
    (stretch.substr(at + kCharacterReference.size()).starts_with('x') ? hexadecimal : decimal) =
        true;
  }
  return (decimal && IsWideCode(stretch.substr(stretch.rfind('#') + 1), kDecimal)) ||
         (hexadecimal && IsWideCode(stretch.substr(stretch.rfind('x') + 1), kHexadecimal));
}

}  // namespace

// The parser takes each '<' by the byte right after it, skipping nothing: a letter, '_' or any
// byte from kFirstNameByte on begins an element's name; anything else that is not an end tag, a
// declaration, a comment or character data ends at its first '>'. A zero byte stops the parser
// where it lands on one; read on as text, it can only count more.
ElementCounts CountElements(std::string_view xml) {
  xml = WithoutByteOrderMark(xml);
  int depth = 0;
  ElementCounts counts;
  for (size_t at = 0;;) {
    // Outside elements the parser takes only blanks: text there ends the document.
    if (depth == 0 && (at = SkipBlanks(xml, at)) < xml.size() && xml[at] != '<') break;
    if ((at = SkipCharacters(xml, at, '<')) >= xml.size()) break;
    const std::string_view rest = xml.substr(at);
    std::optional<size_t> next;
    if (rest.starts_with(kEndTag)) {
      depth = std::max(depth - 1, 0);
      next = SkipPast(xml, at + kEndTag.size(), ">");
    } else if (StartsWithIgnoringCase(rest, kDeclaration)) {
      next = SkipDeclaration(xml, at + kDeclaration.size());
    } else if (rest.starts_with(kComment)) {
      next = SkipPast(xml, at + kComment.size(), "-->");
    } else if (rest.starts_with(kCharacterData)) {
      next = SkipPast(xml, at + kCharacterData.size(), "]]>");
    } else if (rest.size() > 1 && IsNameStart(rest[1])) {
      // The parser holds a level from the name on, though the tag may never end.
      counts.depth = std::max(counts.depth, depth + 1);
      bool opens = false;
      int attributes = 0;
      next = SkipStartTag(xml, at + 1, &opens, &attributes);
      counts.attributes = std::max(counts.attributes, attributes);
      depth += opens;
    } else {
      next = SkipPast(xml, at + 1, ">");
    }
    if (!next) break;  // The parser reads no further.
    at = *next;
  }
  return counts;
}

// The parser takes a reference to run from "&#" to the first ';', and reads its digits back from
// there to the nearest '#', or 'x' for hexadecimal: "&#1#256;" is 256. Anything else between those
// fails the parse, and so does a reference without a ';'. So all the references that run to one
// ';' read the same digits, and each stretch up to a ';' needs reading only once.
bool HasWideCharacterReference(std::string_view xml) {
  for (size_t start = 0, end = 0; (end = xml.find(';', start)) != std::string_view::npos;
       start = end + 1) {
    if (HasWideReference(xml.substr(start, end - start))) return true;
  }
  return false;
}

void ParseSiteXml(const std::string& xml, TiXmlDocument& document) {
  // Told nothing, the parser would read a file that declares UTF-8 or starts with a byte order
  // mark as UTF-8, where a byte of another encoding can take in the '<' after it.
  const size_t start = xml.size() - WithoutByteOrderMark(xml).size();
  document.Parse(xml.c_str() + start, nullptr, TIXML_ENCODING_LEGACY);
}

}  // namespace vesk::fs::libhdfs
