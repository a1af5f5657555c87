/*
 * Writes a cell blob token by token to the callback given to Init(), with a small state machine
 * that refuses calls out of order. PutColumn() opens a column, PutValue() only stores the version
 * and the last flag, and the value writer called after it emits them ahead of the payload. After a
 * value marked last, the state lets a new column begin.
 */
#include "fs/common/rowfmt/rowcolencoder.h"

#include <utility>

namespace vesk::fs {
namespace {

// Returns uint8_t because Emit() writes as many bytes as its argument's type has; an int would put
// four into the blob. A last kRowColBinary8 becomes 0x90.
constexpr uint8_t TypeByte(RowColValType type, bool isLast) {
  return isLast ? type | kRowColLastFlag : type;
}

}  // namespace

template <typename T>
void RowColEncoder::Emit(const T& value) {
  printCB_(printCBArg_, reinterpret_cast<const char*>(&value), sizeof(value));
}

template <typename Length>
int RowColEncoder::EmitBinary(RowColValType type, const char* bytes, size_t len) {
  if (!StartValue(type)) return -1;
  Emit(static_cast<Length>(len));
  printCB_(printCBArg_, bytes, len);
  return 0;
}

bool RowColEncoder::StartValue(RowColValType type) {
  if (state_ != kWritingValues) return false;
  Emit(TypeByte(type, isLastValue_));
  Emit(version_);
  if (isLastValue_) state_ = kWritingFields;
  return true;
}

void RowColEncoder::Init(PrinterCB printCB, void* printCBArg) {
  printCB_ = printCB;
  printCBArg_ = printCBArg;
  Reset();
}

void RowColEncoder::Reset() {
  state_ = kInit;
  isLastValue_ = false;
}

int RowColEncoder::BuildRowDelete(int64_t version) {
  if (state_ != kInit) return -1;
  Emit(TypeByte(kRowColDeleteAll, true));
  Emit(version);
  state_ = kWritingValues;
  return 0;
}

int RowColEncoder::PutColumn(const char* name, size_t len) {
  if (state_ == kWritingValues) return -1;
  if (state_ == kInit) {
    // The map byte carries the last flag, giving 0x84, which makes the parser expect a column next
    // instead of another value.
    Emit(TypeByte(kRowColMap, true));
    state_ = kWritingFields;
  }
  if (!std::in_range<uint16_t>(len)) return -1;
  Emit(static_cast<uint16_t>(len));
  printCB_(printCBArg_, name, len);
  state_ = kWritingValues;
  return 0;
}

int RowColEncoder::PutValue(int64_t version, bool isLast) {
  if (state_ != kWritingValues) return -1;
  version_ = version;
  isLastValue_ = isLast;
  return 0;
}

int RowColEncoder::PutBinary(const char* bytes, size_t len) {
  // The narrowest length prefix that fits is taken: 255 bytes use kRowColBinary8, 256 use
  // kRowColBinary16 and 65536 use kRowColBinary32.
  if (std::in_range<uint8_t>(len)) return EmitBinary<uint8_t>(kRowColBinary8, bytes, len);
  if (std::in_range<uint16_t>(len)) return EmitBinary<uint16_t>(kRowColBinary16, bytes, len);
  if (std::in_range<uint32_t>(len)) return EmitBinary<uint32_t>(kRowColBinary32, bytes, len);
  return -1;
}

int RowColEncoder::PutDelete() { return StartValue(kRowColDeleteAll) ? 0 : -1; }

int RowColEncoder::PutDeleteExact() { return StartValue(kRowColDeleteExact) ? 0 : -1; }

int RowColEncoder::PutExtFile(uint32_t cid, uint32_t cinum, uint32_t uniq) {
  if (!StartValue(kRowColExternalFile)) return -1;
  Emit(RowColExtFile{cid, cinum, uniq});
  return 0;
}

}  // namespace vesk::fs
