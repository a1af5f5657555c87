#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

#include "fs/common/trace/modules.h"

namespace vesk::fs {

// Where trace text goes, so that a line is put together in one way for streams and for buffers.
// A buffer is filled and counted as by snprintf. A stream is locked while the sink lives, which
// keeps other threads' writes out of the middle of a line.
class TextSink {
 public:
  explicit TextSink(FILE* stream);
  TextSink(char* buffer, int capacity);
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;
  ~TextSink();

  [[gnu::format(printf, 2, 3)]] void Printf(const char* format, ...);
  void Write(std::string_view text);
  // In dotted form, most significant byte first.
  void WriteAddress(uint32_t ip);
  void WriteId(const moduleInfo& module, uint64_t id);

  // For buffers: the length of all the text, whether or not it fitted.
  int count() const { return count_; }

 private:
  int Remaining() const { return count_ < capacity_ ? capacity_ - count_ : 0; }
  char* Position() const { return Remaining() > 0 ? buffer_ + count_ : nullptr; }

  FILE* const stream_ = nullptr;
  char* const buffer_ = nullptr;
  const int capacity_ = 0;
  int count_ = 0;
};

}  // namespace vesk::fs
