#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

namespace vesk::fs {

// Uninitialised bytes that cost no allocation while there are at most `InlineSize` of them.
template <size_t InlineSize>
class SmallBuffer {
 public:
  SmallBuffer() {}  // NOLINT(modernize-use-equals-default): would let `{}` zero the bytes.
  SmallBuffer(const SmallBuffer&) = delete;
  SmallBuffer& operator=(const SmallBuffer&) = delete;

  // Drops the contents and makes room for `size` bytes.
  std::span<uint8_t> Reset(size_t size = 0) {
    heap_.reset(size > InlineSize ? new uint8_t[size] : nullptr);
    size_ = size;
    return bytes();
  }

  // Makes room for `size` bytes, keeping as many of the present ones as fit.
  std::span<uint8_t> Resize(size_t size) {
    if (size > InlineSize || heap_) {
      std::unique_ptr<uint8_t[]> resized(new uint8_t[size]);
      std::memcpy(resized.get(), bytes().data(), std::min(size, size_));
      heap_ = std::move(resized);
    }
    size_ = size;
    return bytes();
  }

  std::span<uint8_t> bytes() { return {heap_ ? heap_.get() : inline_.data(), size_}; }
  // What it has allocated.
  size_t heapSize() const { return heap_ ? size_ : 0; }

 private:
  std::unique_ptr<uint8_t[]> heap_;
  size_t size_ = 0;
  std::array<uint8_t, InlineSize> inline_;
};

// For the plain text of a message that is about to be encrypted or parsed.
using ScratchSpace = SmallBuffer<2048>;

}  // namespace vesk::fs
