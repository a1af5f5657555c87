#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/rowfmt/rowcolformat.h"

namespace vesk::fs {

// A position in a cell blob, and the token found last. All pointers point into the blob. Start
// with `RowColParseCtx ctx{.buf = blob, .bufLeft = length}`.
struct RowColParseCtx {
  enum State { kInit, kFoundField, kFoundValue, kFinished };

  struct Field {
    const char* name = nullptr;
    size_t nameLen = 0;
  };

  struct Value {
    bool isLast = false;
    RowColValType type = kRowColMap;
    int64_t version = 0;
    const char* data = nullptr;  // The payload, with the length prefix of a binary value.
    size_t binOffset = 1;        // The width of that prefix.
    size_t dataLen = 0;
  };

  State state = kInit;
  const char* buf = nullptr;
  size_t bufLeft = 0;
  int64_t defaultV = kRowColDefaultVersion;  // Takes the place of kRowColDefaultVersion.
  Field field = {};                          // In state kFoundField.
  Value value = {};                          // In state kFoundValue.
};

// Moves to the next token or to kFinished and returns 0. Returns -1 after the end, and for a
// malformed blob, which leaves the context unusable. Never reads outside the blob.
[[nodiscard]] int RowColParseNext(RowColParseCtx* ctx);

}  // namespace vesk::fs
