#pragma once

#include <new>
#include <utility>

namespace vesk::fs {

// A process-wide object, made in place on first use and never destroyed, since threads outlive
// `main`. Unlike `*new T`, its making takes nothing from the heap, so that a step that first uses
// it cannot run out of memory there:
//
//   static Forever<Registry> registry(kSlots);
//   return *registry;
template <typename T>
class Forever {
 public:
  template <typename... Args>
  explicit Forever(Args&&... args) {
    new (bytes_) T(std::forward<Args>(args)...);
  }
  Forever(const Forever&) = delete;
  Forever& operator=(const Forever&) = delete;

  T& operator*() { return *std::launder(reinterpret_cast<T*>(bytes_)); }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)];
};

}  // namespace vesk::fs
