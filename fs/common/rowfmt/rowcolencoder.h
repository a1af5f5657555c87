#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/rowfmt/rowcolformat.h"

namespace vesk::fs {

// Writes cell blobs to a sink. A blob is one BuildRowDelete(), or for each column a PutColumn()
// followed, for each of its values, by PutValue() and one of the four value writers.
//
// Results are 0, or -1 for a call out of that order or a length that the format cannot hold; no
// token is ever written in part. Allocates nothing. For one thread at a time.
class RowColEncoder {
 public:
  // Appends the bytes. It cannot fail.
  using PrinterCB = void (*)(void* arg, const char* bytes, size_t len);

  void Init(PrinterCB printCB, void* printCBArg);
  // Starts the next blob.
  void Reset();

  [[nodiscard]] int BuildRowDelete(int64_t version);
  // A first column whose name is too long has still opened the blob with its map byte.
  [[nodiscard]] int PutColumn(const char* name, size_t len);
  // Sets the version of the values that follow, and whether the next one ends its column.
  [[nodiscard]] int PutValue(int64_t version, bool isLast);

  [[nodiscard]] int PutBinary(const char* bytes, size_t len);
  [[nodiscard]] int PutDelete();
  [[nodiscard]] int PutDeleteExact();
  [[nodiscard]] int PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq);

 private:
  enum State { kInit, kWritingFields, kWritingValues };

  template <typename T>
  void Emit(const T& value);
  template <typename Length>
  int EmitBinary(RowColValType type, const char* bytes, size_t len);
  // Writes the type byte and the version, if a value may come now.
  bool StartValue(RowColValType type);

  PrinterCB printCB_ = nullptr;
  void* printCBArg_ = nullptr;
  State state_ = kInit;
  int64_t version_ = kRowColDefaultVersion;
  bool isLastValue_ = false;
};

}  // namespace vesk::fs
