#pragma once

#include "fs/server/common/string_ref.h"

namespace vesk::fs {

// An ordered map from byte strings to pointers. It copies its keys; the values stay the caller's.
// A key that it hands out is its own copy, good until that key is removed. Not thread-safe.
class GTree {
 public:
  class GTreeIterator;

  virtual ~GTree() = default;

  // The tree's head record, for binding iterators.
  virtual const void* Head() const = 0;

  // The value of `key`, or null.
  virtual void* Get(StringRef key) const = 0;

  // The value of the nearest key not below (NGet) or not above (PGet) `*key`, which is set to that
  // key. Null, with `*key` as it was, when there is none.
  virtual void* NGet(StringRef* key) const = 0;
  virtual void* PGet(StringRef* key) const = 0;

  // Where the value of `key` is kept; a new key starts with null.
  virtual void** GetOrInsert(StringRef key) = 0;

  // The smallest key; empty for an empty tree.
  virtual StringRef Min() const = 0;

  // Changes nothing when `key` is present.
  virtual void Put(StringRef key, void* value) = 0;

  // Changes nothing when `key` is absent.
  virtual void Remove(StringRef key) = 0;
};

// A position in a GTree, or none. It survives the removal of any key but its own.
class GTree::GTreeIterator {
 public:
  virtual ~GTreeIterator() = default;

  // Begin and Seek go to `key` itself, NSeek to the smallest key not below it.
  virtual void Begin(StringRef key) = 0;
  virtual void Seek(StringRef key) = 0;
  virtual void NSeek(StringRef key) = 0;
  virtual void MinSeek() = 0;
  virtual void MaxSeek() = 0;

  // These four need a position. Next and Prev return the new one's value, or null past the end.
  virtual void* Next() = 0;
  virtual void* Prev() = 0;
  virtual const StringRef& Key() const = 0;
  virtual void* Value() const = 0;

  virtual bool IsValid() const = 0;
};

}  // namespace vesk::fs
