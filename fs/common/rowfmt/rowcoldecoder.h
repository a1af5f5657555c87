#pragma once

#include <cstddef>
#include <cstdint>

#include "fs/common/rowfmt/rowcolformat.h"

namespace vesk::fs {

// Reports the tokens of a cell blob to callbacks. Copies and allocates nothing: names and values
// point into the blob.
class RowColDecoder {
 public:
  // Each value gives a StartValue and then one of the four Get calls. Null entries are skipped.
  struct TokenCallbacks {
    void (*StartColumn)(void* arg, const char* name, size_t len) = nullptr;
    void (*StartValue)(void* arg, int64_t version, bool isLast) = nullptr;
    void (*GetDelete)(void* arg) = nullptr;
    void (*GetExtFile)(void* arg, uint32_t cid, uint32_t cinum, uint32_t uniq) = nullptr;
    void (*GetBinary)(void* arg, const char* bytes, size_t len) = nullptr;
    void (*GetDeleteExact)(void* arg, int64_t version) = nullptr;
  };

  // `cbs` must outlive the decoder.
  void Init(const TokenCallbacks* cbs) { cbs_ = cbs; }

  // 0, or -1 for a malformed or empty blob; the tokens before the fault have been reported.
  [[nodiscard]] int Decode(const char* buf, size_t len, void* arg) const;

 private:
  const TokenCallbacks* cbs_ = nullptr;
};

}  // namespace vesk::fs
