/*
 * Turns the cells of one column family into their wire form and back. A blob opens with a tag byte
 * for a family delete or for a list of columns, each a name followed by its values up to the one
 * flagged kLast. ParseCells walks it with a Reader that remembers an overrun, so the steps in
 * between need not look for missing bytes themselves. EncodeCells writes the column list form.
 */
#include "standin/cells.h"

#include <ostream>

namespace vesk::standin {
namespace {

// A value starts with its type, and with kLast unless another value of its column follows.
enum Type : uint8_t {
  kDeleteAll = 1,
  kColumnList = 4,
  kShortValue = 16,
  kMediumValue = 17,
  kLongValue = 18,
  kDeleteExact = 20,
};
constexpr uint8_t kLast = 0x80;
constexpr size_t kVersionWidth = 8;
constexpr size_t kNameLengthWidth = 2;

// 255 bytes are still short, 256 are medium and 65536 are long.
Type TypeFor(size_t length) {
  return length <= UINT8_MAX ? kShortValue : length <= UINT16_MAX ? kMediumValue : kLongValue;
}

// Types 16, 17 and 18 have lengths of 1, 2 and 4 bytes.
size_t LengthWidth(int type) { return size_t{1} << (type - kShortValue); }

// Lowest byte first: 300 in two bytes is 0x2c 0x01.
void AppendNumber(std::string& out, uint64_t number, size_t width) {
  for (size_t i = 0; i < width; ++i) out += static_cast<char>(number >> 8 * i);
}

// Once it has run out of bytes it hands out zeros and is never done.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}

  bool done() const { return rest_.empty() && !overrun_; }

  // Asking for too much takes nothing and spoils the reader for good, even if a smaller request
  // would still fit.
  std::string_view Bytes(size_t count) {
    overrun_ |= count > rest_.size();
    if (overrun_) return {};
    const std::string_view bytes = rest_.substr(0, count);
    rest_.remove_prefix(count);
    return bytes;
  }

  uint64_t Number(size_t width) {
    uint64_t number = 0;
    int shift = 0;
    for (uint8_t byte : Bytes(width)) number |= uint64_t{byte} << 8 * shift++;
    return number;
  }

  int64_t Version() { return static_cast<int64_t>(Number(kVersionWidth)); }

 private:
  std::string_view rest_;
  bool overrun_ = false;
};

bool ReadValue(Reader& reader, int type, Cell& cell) {
  cell.version = reader.Version();
  switch (type) {
    case kDeleteAll:
      cell.kind = Cell::kDeleteColumn;
      return true;
    case kDeleteExact:
      cell.kind = Cell::kDeleteVersion;
      return true;
    case kShortValue:
    case kMediumValue:
    case kLongValue:
      cell.value = reader.Bytes(reader.Number(LengthWidth(type)));
      // Refuses a length in a wider form than it needs, such as 10 bytes sent as kMediumValue.
      return TypeFor(cell.value.size()) == type;
    default:
      return false;
  }
}

bool ReadColumn(Reader& reader, int family, std::vector<Cell>& cells) {
  const std::string name(reader.Bytes(reader.Number(kNameLengthWidth)));
  for (;;) {
    const int tag = static_cast<int>(reader.Number(1));
    // After an overrun the tag reads as 0, which is no known type, so the loop ends here.
    if (!ReadValue(reader, tag & ~kLast, cells.emplace_back(Cell{family, name}))) return false;
    if ((tag & kLast) != 0) return true;
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const Cell& cell) {
  out << cell.family << ':' << cell.column << '@' << cell.version;
  return cell.kind == Cell::kValue ? out << '=' << cell.value : out << " deleted";
}

std::optional<std::vector<Cell>> ParseCells(int family, std::string_view blob) {
  Reader reader(blob);
  std::vector<Cell> cells;
  const uint64_t tag = reader.Number(1);
  // At the start of a blob kDeleteAll means the whole family, while inside a column it means that
  // column.
  if (tag == (kDeleteAll | kLast)) {
    cells.push_back({.family = family, .version = reader.Version(), .kind = Cell::kDeleteFamily});
    return reader.done() ? std::optional(cells) : std::nullopt;
  }
  if (tag != (kColumnList | kLast)) return std::nullopt;
  do {
    if (!ReadColumn(reader, family, cells)) return std::nullopt;
  } while (!reader.done());
  return cells;
}

std::string EncodeCells(const std::vector<Cell>& cells) {
  std::string blob;
  AppendNumber(blob, kColumnList | kLast, 1);
  for (size_t i = 0; i < cells.size(); ++i) {
    const Cell& cell = cells[i];
    if (i == 0 || cells[i - 1].column != cell.column) {
      AppendNumber(blob, cell.column.size(), kNameLengthWidth);
      blob += cell.column;
    }
    // Values of one column must be neighbours. Two short ones in the same column get its name once
    // and the tags 0x10 and 0x90.
    const bool last = i + 1 == cells.size() || cells[i + 1].column != cell.column;
    const Type type = TypeFor(cell.value.size());
    AppendNumber(blob, last ? type | kLast : +type, 1);
    AppendNumber(blob, static_cast<uint64_t>(cell.version), kVersionWidth);
    AppendNumber(blob, cell.value.size(), LengthWidth(type));
    blob += cell.value;
  }
  return blob;
}

}  // namespace vesk::standin
