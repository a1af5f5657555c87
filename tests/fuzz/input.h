// A fuzzer's input as a row of fields. The fuzzer builds the checksums and envelopes around them,
// which no mutation could. Any bytes are valid: past the end, numbers are 0 and texts are empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vesk::fuzz {

class Input {
 public:
  explicit Input(std::string_view bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }

  uint8_t Byte();
  uint16_t Short();
  bool Flag() { return Byte() % 2 != 0; }
  // One of `count` alternatives.
  size_t Choice(size_t count) { return Byte() % count; }
  // A text has an end mark instead of a length, so that a mutation can make it longer or shorter.
  std::string Text();
  std::string_view Rest();

 private:
  std::string_view rest_;
};

// Writes what an Input reads. Byte() also serves for a flag or a choice.
class Seed {
 public:
  Seed& Byte(uint8_t value);
  Seed& Short(uint16_t value);
  Seed& Text(std::string_view text);
  Seed& Rest(std::string_view bytes);
  Seed& Then(const Seed& more) { return Rest(more.bytes_); }

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace vesk::fuzz
