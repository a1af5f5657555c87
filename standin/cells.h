// The stand-in's own reader and writer of the cells of one column family of one row.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::standin {

// As a version: the server is to take its own time.
inline constexpr int64_t kServerTime = std::numeric_limits<int64_t>::max();

struct Cell {
  // Deleting a column or a family takes all its versions up to `version`.
  enum Kind { kValue, kDeleteVersion, kDeleteColumn, kDeleteFamily };

  bool operator==(const Cell&) const = default;

  int family = 0;
  std::string column = {};
  int64_t version = kServerTime;
  std::string value = {};
  Kind kind = kValue;
};

// For the messages of failed tests.
std::ostream& operator<<(std::ostream& out, const Cell& cell);

// Nothing unless `blob` is exactly what a correct client writes: a lone family delete, or one or
// more whole columns with each length in its shortest form.
std::optional<std::vector<Cell>> ParseCells(int family, std::string_view blob);

// `cells` are values of one family. Neighbours of one column share its name.
std::string EncodeCells(const std::vector<Cell>& cells);

}  // namespace vesk::standin
