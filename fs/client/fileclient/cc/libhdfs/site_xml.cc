#include "fs/client/fileclient/cc/libhdfs/site_xml.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace vesk::fs::libhdfs {
namespace {

// The parser reads text and quoted values as UTF-8, and steps over as many bytes as a leading
// byte announces, whatever they are: a '<', a quote or a zero byte among them goes unseen.
struct LeadingBytes {
  unsigned char first, last;
  size_t length;
};
constexpr LeadingBytes kLeadingBytes[] = {{0xC2, 0xDF, 2}, {0xE0, 0xEF, 3}, {0xF0, 0xF4, 4}};
constexpr size_t kLongestCharacter = 4;

// Between the parts of a tag, the parser skips byte order marks as it skips blanks.
constexpr std::string_view kByteOrderMarks[] = {"\xEF\xBB\xBF", "\xEF\xBF\xBE", "\xEF\xBF\xBF"};

// The parser takes any byte from here on for a letter.
constexpr unsigned char kFirstNameByte = 0x7F;

constexpr std::string_view kCharacterReference = "&#";
constexpr std::string_view kEndTag = "</";
constexpr std::string_view kDeclaration = "<?xml";
constexpr std::string_view kComment = "<!--";
constexpr std::string_view kCharacterData = "<![CDATA[";
constexpr std::string_view kDeclarationKeys[] = {"version", "encoding", "standalone"};

size_t CharacterLength(char c) {
  const auto byte = static_cast<unsigned char>(c);
  for (const LeadingBytes& lead : kLeadingBytes) {
    if (byte >= lead.first && byte <= lead.last) return lead.length;
  }
  return 1;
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
             : at + CharacterLength(xml[at]);
  }
  return std::min(at, xml.size());
}

size_t SkipBlanks(std::string_view xml, size_t at) {
  while (at < xml.size()) {
    const std::string_view rest = xml.substr(at);
    if (std::ranges::any_of(kByteOrderMarks, [&](auto mark) { return rest.starts_with(mark); })) {
      at += kByteOrderMarks[0].size();
    } else if (IsBlank(xml[at])) {
      ++at;
    } else {
      break;
    }
  }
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
// more; nothing where the parser fails on it.
std::optional<size_t> SkipStartTag(std::string_view xml, size_t at, bool* opens) {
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

}  // namespace

// The parser takes each '<' by what follows it. A letter or '_' begins an element; anything else
// that is not an end tag, a declaration, a comment or character data ends at its first '>'. A
// zero byte stops the parser where it lands on one; read on as text, it can only count more.
int ElementDepth(std::string_view xml) {
  int depth = 0;
  int deepest = 0;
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
      deepest = std::max(deepest, depth + 1);
      bool opens = false;
      next = SkipStartTag(xml, at + 1, &opens);
      depth += opens;
    } else {
      next = SkipPast(xml, at + 1, ">");
    }
    if (!next) break;  // The parser reads no further.
    at = *next;
  }
  return deepest;
}

void ParseSiteXml(std::string xml, TiXmlDocument& document) {
  // A character that starts in the last bytes reaches past the end: the parser must land on zeros.
  xml.append(kLongestCharacter - 1, '\0');
  document.Parse(xml.c_str(), nullptr, TIXML_ENCODING_UTF8);
}

}  // namespace vesk::fs::libhdfs
