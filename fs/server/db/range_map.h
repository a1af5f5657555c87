#pragma once

#include <memory>
#include <utility>

#include "fs/server/db/rb_tree.h"

namespace vesk::fs {

// Maps key ranges [start, end) to pointers; an empty end key means no upper bound. The caller keeps
// the ranges from overlapping. Start keys are copied, but end keys are not: their bytes, usually
// the stored object's own, must outlive the range. Not thread-safe.
template <typename T>
class RangeMap {
 public:
  RangeMap() = default;

  ~RangeMap() {
    RBTree::RBTreeIterator it(&tree_);
    for (it.MinSeek(); it.IsValid(); it.Next()) delete static_cast<RangeMapValue*>(it.Value());
  }

  // False, with nothing changed, when a range already begins at `start`.
  // Throws std::bad_alloc, with nothing changed, when memory runs out.
  bool Insert(StringRef start, StringRef end, T value) {
    // The range is made before its node, so that no node is ever left without one.
    auto range = std::make_unique<RangeMapValue>(RangeMapValue{end, std::move(value)});
    void*& slot = *tree_.GetOrInsert(start);
    if (slot != nullptr) return false;
    slot = range.release();
    ++nElem_;
    return true;
  }

  // Puts [start, end) in the place of every range that shares a key with it, each of whose values
  // `drop` gets once it is out. Throws std::bad_alloc, with nothing changed, when memory runs out:
  // all that it allocates comes before the first range goes.
  template <typename Drop>
  void Replace(StringRef start, StringRef end, T value, Drop drop) {
    auto range = std::make_unique<RangeMapValue>(RangeMapValue{end, std::move(value)});
    void*& slot = *tree_.GetOrInsert(start);
    auto* same = static_cast<RangeMapValue*>(std::exchange(slot, range.release()));
    if (same != nullptr) {
      Discard(same, drop);
    } else {
      ++nElem_;
    }
    RBTree::RBTreeIterator it(&tree_);
    it.Seek(start);
    if (auto* below = static_cast<RangeMapValue*>(it.Prev());
        below != nullptr && IsBelow(start, below->endKey)) {
      DropAt(it, drop);
    }
    for (it.Seek(start); it.Next() != nullptr && IsBelow(it.Key(), end); it.Seek(start)) {
      DropAt(it, drop);
    }
  }

  // The value of the range that holds `key`, or null.
  T* Lookup(StringRef key) const {
    StringRef start = key;
    auto* range = static_cast<RangeMapValue*>(tree_.PGet(&start));
    return range != nullptr && IsBelow(key, range->endKey) ? &range->value : nullptr;
  }

  // The value of the first range that shares a key with [start, end), or null.
  T* FirstOverlapping(StringRef start, StringRef end) const {
    if (T* value = Lookup(start)) return value;
    auto* range = static_cast<RangeMapValue*>(tree_.NGet(&start));
    return range != nullptr && IsBelow(start, end) ? &range->value : nullptr;
  }

  // Removes the last range that begins at or below `start`, provided that it ends at `end`.
  bool Remove(StringRef start, StringRef end) {
    auto* range = static_cast<RangeMapValue*>(tree_.PGet(&start));
    if (range == nullptr || range->endKey != end) return false;
    tree_.Remove(start);
    delete range;
    --nElem_;
    return true;
  }

  int Count() const { return nElem_; }

 private:
  struct RangeMapValue {
    StringRef endKey;
    T value;
  };

  static bool IsBelow(StringRef key, StringRef end) { return end.empty() || key < end; }

  template <typename Drop>
  static void Discard(RangeMapValue* range, Drop& drop) {
    drop(std::move(range->value));
    delete range;
  }
  // The range at `it`, which is left without a position.
  template <typename Drop>
  void DropAt(RBTree::RBTreeIterator& it, Drop& drop) {
    auto* range = static_cast<RangeMapValue*>(it.Value());
    tree_.Remove(it.Key());
    --nElem_;
    Discard(range, drop);
  }

  int nElem_ = 0;
  RBTree tree_;  // From start key to the RangeMapValue that this map owns.
};

}  // namespace vesk::fs
