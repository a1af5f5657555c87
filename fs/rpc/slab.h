#pragma once

#include <cstddef>

#include "fs/common/base/assert.h"
#include "fs/common/base/intrusive_list.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}

namespace vesk::fs {

class ThreadInfo;

// A capped free list of one kind of work area. It has no lock: it belongs to the dispatcher queue
// of the thread that made it, which can walk all its slabs.
class BaseSlab : public ListEntry<> {
 public:
  using ThreadInfos = google::protobuf::RepeatedPtrField<ThreadInfo>;

  // The most bytes of idle objects that a slab keeps.
  static constexpr size_t DefaultMaxFreeSize = 1 << 20;

  // Both apply to every slab of the calling thread's queue.
  static void ShrinkSlabs();
  static void GetThreadInfos(ThreadInfos* infos);

  virtual ~BaseSlab();

  // Destroys the idle objects.
  virtual void Shrink() = 0;
  // Describes the objects in use, for a kind that has something to say.
  virtual void FillThreadInfos(ThreadInfos* /*infos*/) {}

  const char* objName() const { return objName_; }
  size_t activeCount() const { return activeCount_; }
  size_t availCount() const { return availCount_; }

 protected:
  BaseSlab(const char* objName, size_t objSize);

  const char* const objName_;
  const size_t maxFreeCount_;
  size_t activeCount_ = 0;
  size_t availCount_ = 0;
};

// Objects are linked through their own `next` while idle, and come back as they were left.
template <typename T>
class Slab final : public BaseSlab {
 public:
  explicit Slab(const char* objName) : BaseSlab(objName, sizeof(T)) {}
  ~Slab() override { Shrink(); }

  [[nodiscard]] T* Alloc() {
    T* object;
    if (avail_.empty()) {
      object = new T;  // Counted once it is made, so that one that throws leaves the counts true.
    } else {
      --availCount_;
      object = avail_.PopFront();
    }
    ++activeCount_;
    return object;
  }

  void Free(T* object) {
    VESK_ASSERT(activeCount_ > 0);
    --activeCount_;
    if (availCount_ == maxFreeCount_) {
      delete object;
      return;
    }
    ++availCount_;
    avail_.PushFront(object);
  }

  void Shrink() override {
    for (; availCount_ > 0; --availCount_) delete avail_.PopFront();
  }

 private:
  IntrusiveQueue<T> avail_;
};

}  // namespace vesk::fs
