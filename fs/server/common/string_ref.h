#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "fs/server/common/arena.h"

namespace vesk::fs {

// Somebody else's bytes, of any content: the type of row keys. Ordered by unsigned bytes, and the
// shorter first on a common prefix.
class StringRef {
 public:
  constexpr StringRef() = default;
  constexpr StringRef(const char* data, size_t size) : data_(data), size_(size) {}
  constexpr StringRef(std::string_view bytes) : StringRef(bytes.data(), bytes.size()) {}
  constexpr StringRef(const char* text) : StringRef(std::string_view(text)) {}
  StringRef(const std::string& bytes) : StringRef(bytes.data(), bytes.size()) {}

  constexpr const char* data() const { return data_; }  // May be null when empty.
  constexpr size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }
  constexpr std::string_view view() const { return {data_, size_}; }

  // Refers to a new copy of `src` in `arena`. With no arena the copy is on the heap, and the
  // holder must delete[] it.
  void CopyMem(StringRef src, Arena* arena) {
    char* copy = nullptr;
    if (!src.empty()) {
      copy = arena != nullptr ? arena->Allocate(src.size_) : new char[src.size_];
      std::memcpy(copy, src.data_, src.size_);
    }
    *this = {copy, src.size_};
  }

  friend constexpr bool operator==(StringRef a, StringRef b) { return a.view() == b.view(); }
  friend constexpr std::strong_ordering operator<=>(StringRef a, StringRef b) {
    return a.view() <=> b.view();
  }

 private:
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace vesk::fs
