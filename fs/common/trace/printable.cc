/*
 * Turns arbitrary bytes into terminated printable text, going byte by byte until one no longer
 * fits.
 */
#include "fs/common/trace/printable.h"

#include <cctype>
#include <cstdio>

namespace vesk::fs {

char* DumpPrintableString(const char* src, size_t srcLen, char* dst, size_t dstLen) {
  constexpr size_t kEscapeLength = sizeof "\\xNN" - 1;
  if (dstLen == 0) return dst;
  const std::string_view bytes =
      src != nullptr && srcLen != 0 ? std::string_view(src, srcLen) : "(nil)";

  size_t used = 0;
  for (const unsigned char byte : bytes) {
    const bool plain = std::isprint(byte) && byte != '\\';
    // An escape is never split, and one byte stays free for the terminator: 64 bytes hold 63 plain
    // characters or 15 escapes.
    if (used + (plain ? 1 : kEscapeLength) >= dstLen) break;
    if (plain) {
      dst[used++] = static_cast<char>(byte);
    } else {
      used += std::snprintf(dst + used, kEscapeLength + 1, "\\x%02x", byte);
    }
  }
  dst[used] = '\0';
  return dst;
}

}  // namespace vesk::fs
