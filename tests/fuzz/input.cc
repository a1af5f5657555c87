/*
 * Reads and writes fields as raw bytes: numbers low byte first, and texts up to an end mark.
 */
#include "tests/fuzz/input.h"

#include <climits>
#include <utility>

namespace vesk::fuzz {
namespace {

// Doubled it stands for itself; before any other byte it ends a text.
constexpr char kMark = '\\';

}  // namespace

uint8_t Input::Byte() {
  if (rest_.empty()) return 0;
  const uint8_t value = rest_.front();
  rest_.remove_prefix(1);
  return value;
}

uint16_t Input::Short() {
  // Read in a statement of its own, since the operands of | have no fixed order.
  const uint8_t low = Byte();
  return Byte() << CHAR_BIT | low;
}

std::string Input::Text() {
  std::string text;
  for (;;) {
    const std::string_view run = rest_.substr(0, rest_.find(kMark));
    text += run;
    rest_.remove_prefix(run.size());
    // At the end of the input Byte() gives 0, which ends the text too. The bytes a\\b\. read as
    // a\b.
    if (Byte() != kMark || Byte() != kMark) return text;
    text += kMark;
  }
}

std::string_view Input::Rest() { return std::exchange(rest_, {}); }

Seed& Seed::Byte(uint8_t value) {
  bytes_ += static_cast<char>(value);
  return *this;
}

Seed& Seed::Short(uint16_t value) { return Byte(value).Byte(value >> CHAR_BIT); }

Seed& Seed::Text(std::string_view text) {
  for (const char c : text) bytes_.append(c == kMark ? 2 : 1, c);
  return Byte(kMark).Byte('.');
}

Seed& Seed::Rest(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

}  // namespace vesk::fuzz
