#pragma once

#include <cstddef>
#include <limits>
#include <mutex>
#include <utility>

namespace vesk::fs {

// Recycles objects of one type, linked through their own `next` pointer while they are idle. An
// object comes back as it was left, with whatever memory it holds; its user resets what matters.
// Thread-safe; its mutex is a leaf. A process-wide one must not be destroyed:
//
//   static auto& idle = *new FreeList<Request>;
template <typename T, T* T::*Next = &T::next>
class FreeList {
 public:
  // Objects returned while `maxIdle` are waiting already are deleted.
  explicit FreeList(size_t maxIdle = std::numeric_limits<size_t>::max()) : maxIdle_(maxIdle) {}
  ~FreeList() {
    while (T* object = TryGet()) delete object;
  }

  // The object returned last, or a new one. The caller owns it until Put.
  [[nodiscard]] T* Get() {
    T* object = TryGet();
    return object != nullptr ? object : new T();
  }

  // The object returned last, or null.
  [[nodiscard]] T* TryGet() {
    std::lock_guard lock(mutex_);
    T* object = head_;
    if (object == nullptr) return nullptr;
    head_ = std::exchange(object->*Next, nullptr);
    --idle_;
    return object;
  }

  // Takes an object that was made with `new`.
  void Put(T* object) {
    if (!Keep(object)) delete object;
  }

 private:
  bool Keep(T* object) {
    std::lock_guard lock(mutex_);
    if (idle_ == maxIdle_) return false;
    object->*Next = std::exchange(head_, object);
    ++idle_;
    return true;
  }

  const size_t maxIdle_;
  std::mutex mutex_;  // Guards the rest.
  T* head_ = nullptr;
  size_t idle_ = 0;
};

}  // namespace vesk::fs
