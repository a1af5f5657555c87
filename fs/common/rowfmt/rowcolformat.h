// The bytes in which the cells of one column family of one row travel to and from table servers.
//
//   blob    = map byte, column...     the family's cells
//           | value                   a delete of the whole family
//   column  = name length (2), name, value...
//   value   = type (1), version (8), payload
//
// Integers are little-endian and unaligned. Bit 7 of a type byte marks the last value of its
// column. A blob has no length of its own: it ends with its buffer.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace vesk::fs {

static_assert(std::endian::native == std::endian::little, "integers are copied as they are stored");

enum RowColValType : uint8_t {
  kRowColDeleteAll = 1,
  kRowColMap = 4,           // Opens the list of columns; has no version.
  kRowColExternalFile = 8,  // Payload: a RowColExtFile.
  kRowColBinary8 = 16,      // Payload of these three: a length of that many bits, then the bytes.
  kRowColBinary16 = 17,
  kRowColBinary32 = 18,
  kRowColDeleteExact = 20,
};

inline constexpr uint8_t kRowColLastFlag = 0x80;

// Leaves the choice of the version to the reader.
inline constexpr int64_t kRowColDefaultVersion = std::numeric_limits<int64_t>::max();

// The id of a file that holds a value.
struct RowColExtFile {
  uint32_t cid;
  uint32_t cinum;
  uint32_t uniq;
};
static_assert(sizeof(RowColExtFile) == 12);

}  // namespace vesk::fs
