#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <forward_list>
#include <utility>
#include <vector>

#include "fs/common/base/keyed_hash.h"

namespace vesk::fs {

// A chained hash map. It stores keys and values as given, so what they point at stays the caller's
// and must outlive the entry. Not thread-safe.
//
// Its keys may come from outside (ids and names that a server or a caller supplies), so it takes no
// promise from the hash function's spread: it hashes the hash again under the process's secret
// (KeyedHash()) before choosing a bucket, and it doubles its buckets whenever the entries outnumber
// them. Keys whose hashes are equal share a chain whatever the secret, so the hash of a key wider
// than 64 bits must take the secret itself. A lookup thus walks a chain of a few entries however
// many there are. The buckets never shrink: besides its entries, the table keeps up to two bucket
// pointers for each entry that it held at its fullest.
template <typename Key, typename Value, typename HashFn = uint64_t (*)(Key),
          typename EqFn = bool (*)(Key, Key)>
class HashTable {
 public:
  // The first number of buckets; none is taken as one.
  HashTable(uint32_t buckets, HashFn hash, EqFn equal)
      : table_(std::max(buckets, 1u)), Fptr_(hash), Cptr_(equal) {}

  // The bucket of `key` as the table stands now.
  uint32_t Hash(const Key& key) const { return BucketOf(key, table_.size()); }
  size_t Buckets() const { return table_.size(); }
  // Hidden ones too.
  size_t Entries() const { return entries_; }

  // A key that is already present is hidden until this entry is removed. Compares no keys.
  void Insert(Key key, Value value) {
    if (entries_ >= table_.size()) Grow();
    Chain& chain = table_[Hash(key)];
    chain.push_front({std::move(key), std::move(value)});
    ++entries_;
  }

  // The newest value of `key`, or a null value.
  Value Lookup(const Key& key) const {
    for (const Entry& entry : table_[Hash(key)]) {
      if (Cptr_(entry.key_, key)) return entry.value_;
    }
    return Value{};
  }

  // The newest value of `key` when `usable(value)` holds. Otherwise a null value, and every entry
  // of `key` is gone. One walk of one chain, for caches whose entries go stale.
  template <typename Usable>
  Value LookupUsable(const Key& key, Usable usable) {
    Chain& chain = table_[Hash(key)];
    bool refused = false;
    for (auto before = chain.before_begin(), at = chain.begin(); at != chain.end();) {
      if (!Cptr_(at->key_, key)) {
        before = at++;
        continue;
      }
      if (!refused && usable(at->value_)) return at->value_;
      refused = true;
      at = chain.erase_after(before);
      --entries_;
    }
    return Value{};
  }

  // Removes the newest entry of `key`, if there is one.
  void Remove(const Key& key) {
    Chain& chain = table_[Hash(key)];
    for (auto before = chain.before_begin(), at = chain.begin(); at != chain.end(); before = at++) {
      if (Cptr_(at->key_, key)) {
        chain.erase_after(before);
        --entries_;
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

  // Bucket numbers are 32 bits wide.
  static constexpr size_t kMostBuckets = size_t{1} << 31;

  uint32_t BucketOf(const Key& key, size_t buckets) const {
    return static_cast<uint32_t>(KeyedHash(static_cast<uint64_t>(Fptr_(key))) % buckets);
  }

  // Moves the nodes, so the keys and values stay where they are. The entries of one key stay in
  // their order, newest first, since they come from one chain and go to one chain.
  void Grow() {
    if (table_.size() >= kMostBuckets) return;
    std::vector<Chain> grown(table_.size() * 2);
    for (Chain& chain : table_) {
      chain.reverse();  // Each node goes to the front of its new chain, which reverses them again.
      while (!chain.empty()) {
        Chain& to = grown[BucketOf(chain.front().key_, grown.size())];
        to.splice_after(to.before_begin(), chain, chain.before_begin());
      }
    }
    table_.swap(grown);
  }

  std::vector<Chain> table_;
  size_t entries_ = 0;  // Hidden ones too.
  HashFn Fptr_;
  EqFn Cptr_;
};

}  // namespace vesk::fs
