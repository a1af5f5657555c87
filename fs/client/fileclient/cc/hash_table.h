#pragma once

#include <algorithm>
#include <cstdint>
#include <forward_list>
#include <utility>
#include <vector>

namespace vesk::fs {

// A chained hash map with a fixed number of buckets. It stores keys and values as given, so what
// they point at stays the caller's and must outlive the entry. Not thread-safe.
template <typename Key, typename Value, typename HashFn = uint64_t (*)(Key),
          typename EqFn = bool (*)(Key, Key)>
class HashTable {
 public:
  // No buckets are taken as one.
  HashTable(uint32_t buckets, HashFn hash, EqFn equal)
      : table_(std::max(buckets, 1u)), Fptr_(hash), Cptr_(equal) {}

  // The bucket of `key`.
  uint32_t Hash(const Key& key) const { return static_cast<uint64_t>(Fptr_(key)) % table_.size(); }

  // A key that is already present is hidden until this entry is removed.
  void Insert(Key key, Value value) {
    Chain& chain = table_[Hash(key)];
    chain.push_front({std::move(key), std::move(value)});
  }

  // The newest value of `key`, or a null value.
  Value Lookup(const Key& key) const {
    for (const Entry& entry : table_[Hash(key)]) {
      if (Cptr_(entry.key_, key)) return entry.value_;
    }
    return Value{};
  }

  // Removes the newest entry of `key`, if there is one.
  void Remove(const Key& key) {
    Chain& chain = table_[Hash(key)];
    for (auto before = chain.before_begin(), at = chain.begin(); at != chain.end(); before = at++) {
      if (Cptr_(at->key_, key)) {
        chain.erase_after(before);
        return;
      }
    }
  }

 private:
  struct Entry {
    Key key_;
    Value value_;
  };
  using Chain = std::forward_list<Entry>;

  std::vector<Chain> table_;
  HashFn Fptr_;
  EqFn Cptr_;
};

}  // namespace vesk::fs
