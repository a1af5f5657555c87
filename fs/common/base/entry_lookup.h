#pragma once

#include <cerrno>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace vesk::fs {

// One call of getpwnam_r() or a sibling, with a buffer that is doubled until the entry fits. The
// entry's texts last as long as this object.
template <class Entry>
class EntryLookup {
 public:
  template <class Key>
  EntryLookup(int (*get)(Key, Entry*, char*, size_t, Entry**), std::type_identity_t<Key> key,
              size_t firstSize, size_t maxSize) {
    for (size_t size = firstSize; err_ == ERANGE && size <= maxSize; size *= 2) {
      buffer_.resize(size);
      err_ = get(key, &entry_, buffer_.data(), size, &found_);
    }
  }
  EntryLookup(const EntryLookup&) = delete;
  EntryLookup& operator=(const EntryLookup&) = delete;

  // 0 when the entry was found, EINVAL when there is none, ERANGE when it is too large.
  int error() const { return missing() ? EINVAL : err_; }
  // True only when the system said that there is no such entry, rather than failing to look.
  bool missing() const { return err_ == 0 && found_ == nullptr; }
  const Entry* operator->() const { return &entry_; }
  size_t bufferSize() const { return buffer_.size(); }

 private:
  Entry entry_ = {};
  Entry* found_ = nullptr;
  std::vector<char> buffer_;
  int err_ = ERANGE;
};

}  // namespace vesk::fs
