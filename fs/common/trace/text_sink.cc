/*
 * Sends text to a locked stream or into a bounded buffer, and counts it only for the buffer. Once
 * the buffer is full, writers get a null position and no space, so they go on counting without
 * storing.
 */
#include "fs/common/trace/text_sink.h"

#include <algorithm>
#include <cstdarg>

namespace vesk::fs {

TextSink::TextSink(FILE* stream) : stream_(stream) { flockfile(stream_); }

TextSink::TextSink(char* buffer, int capacity) : buffer_(buffer), capacity_(capacity) {
  if (capacity_ > 0) buffer_[0] = '\0';
}

TextSink::~TextSink() {
  if (stream_ != nullptr) funlockfile(stream_);
}

void TextSink::Printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  if (stream_ != nullptr) {
    std::vfprintf(stream_, format, arguments);
  } else {
    count_ += std::max(0, std::vsnprintf(Position(), Remaining(), format, arguments));
  }
  va_end(arguments);
}

void TextSink::Write(std::string_view text) {
  if (stream_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    return;
  }
  // Ten characters written to a fresh buffer of 8 store 7 and the terminator, while count_ becomes
  // 10.
  if (char* position = Position()) position[text.copy(position, Remaining() - 1)] = '\0';
  count_ += static_cast<int>(text.size());
}

void TextSink::WriteAddress(uint32_t ip) {
  Printf("%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

void TextSink::WriteId(const moduleInfo& module, uint64_t id) {
  if (stream_ != nullptr) {
    // The printer makes its own sink on this stream. That does not block, because flockfile counts
    // nested locks of one thread.
    module.printID(stream_, id);
  } else {
    count_ += module.printIDBuf(Position(), Remaining(), id);
  }
}

}  // namespace vesk::fs
