// The cell parser: it stays inside its blob, and agrees with the stand-in on every proper one.

#include "fs/common/rowfmt/rowcoldecoder.h"
#include "standin/cells.h"
#include "tests/fuzz/fuzzer.h"

namespace vesk::fuzz {
namespace {

using standin::Cell;

struct Decoded {
  static Decoded& Of(void* arg) { return *static_cast<Decoded*>(arg); }

  std::string column;
  std::vector<Cell> cells;
};

constexpr fs::RowColDecoder::TokenCallbacks kCallbacks = {
    .StartColumn = [](void* arg, const char* name,
                      size_t length) { Decoded::Of(arg).column.assign(name, length); },
    .StartValue =
        [](void* arg, int64_t version, bool /*isLast*/) {
          Decoded& decoded = Decoded::Of(arg);
          decoded.cells.push_back({.column = decoded.column, .version = version});
        },
    .GetBinary = [](void* arg, const char* bytes,
                    size_t length) { Decoded::Of(arg).cells.back().value.assign(bytes, length); },
};

}  // namespace

std::vector<Seed> Seeds() {
  const std::vector<Cell> cells = {{.column = "a", .version = 2, .value = "new"},
                                   {.column = "a", .version = 1, .value = ""},
                                   {.column = "long", .value = std::string(300, 'v')}};
  return {Seed().Rest(standin::EncodeCells(cells)), Seed().Rest(standin::EncodeCells({cells[0]}))};
}

void Examine(Input& input) {
  const std::string_view blob = input.Rest();
  fs::RowColDecoder decoder;
  decoder.Init(&kCallbacks);
  Decoded decoded;
  const int result = decoder.Decode(blob.data(), blob.size(), &decoded);

  std::optional<std::vector<Cell>> expected = standin::ParseCells(/*family=*/0, blob);
  if (!expected) return;
  for (Cell& cell : *expected) cell.kind = Cell::kValue;  // The callbacks do not record it.
  VESK_ASSERT(result == 0 && decoded.cells == *expected);
}

}  // namespace vesk::fuzz
