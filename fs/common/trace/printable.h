#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::fs {

// Copies as much of a byte string as fits, with backslashes and unprintable bytes as \xNN; no bytes
// at all give "(nil)". Terminates `dst` unless `dstLen` is 0, and returns it.
char* DumpPrintableString(const char* src, size_t srcLen, char* dst, size_t dstLen);

// The same as a temporary, for the arguments of a trace statement: `Printable(key).c_str()`.
class Printable {
 public:
  Printable(const char* data, size_t size) { DumpPrintableString(data, size, text_, sizeof text_); }
  explicit Printable(std::string_view bytes) : Printable(bytes.data(), bytes.size()) {}

  const char* c_str() const { return text_; }

 private:
  char text_[64];  // As much as a trace entry keeps of a string.
};

}  // namespace vesk::fs
