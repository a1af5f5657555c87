#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

namespace vesk::fs {

// The codec of a chunk, as stored and sent beside it. The numbers are those of FileCompressionType.
struct CompressionType {
  enum : uint8_t {
    OLD_LZF = 0,
    LZF = 1,
    LZ4 = 2,
    ZLIB = 3,
    MaxVal = ZLIB,
    OFF = 31,
  };

  // These compare the two ids of LZF as one.
  static constexpr bool Equal(uint8_t a, uint8_t b) { return Rank(a) == Rank(b); }
  static constexpr bool LessThanEqual(uint8_t a, uint8_t b) { return Rank(a) <= Rank(b); }
  static constexpr bool GreaterThanEqual(uint8_t a, uint8_t b) { return Rank(a) >= Rank(b); }
  static constexpr bool GreaterThan(uint8_t a, uint8_t b) { return Rank(a) > Rank(b); }

 private:
  static constexpr uint8_t Rank(uint8_t type) { return std::max<uint8_t>(type, LZF); }
};

inline constexpr std::array<const char*, CompressionType::MaxVal + 2> CompressionNames = {
    "default", "lzf", "lz4", "zlib", "unknown"};

// The name that users see.
constexpr const char* CompressionName(uint8_t type) {
  return type <= CompressionType::MaxVal ? CompressionNames[type] : CompressionNames.back();
}

}  // namespace vesk::fs
