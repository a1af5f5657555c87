#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstddef>

#include "fs/common/base/assert.h"

namespace vesk::fs {

// The bytes that the pieces hold together.
size_t TotalLength(const iovec* iov, int niov);

// Treats an iovec array as one sequence of bytes. It keeps a cursor, so a caller that goes from
// front to back never walks a piece twice. The array stays the caller's and must not change
// meanwhile. Not thread-safe.
class IOVHandler {
 public:
  IOVHandler() = default;
  IOVHandler(const iovec* iov, int niov, int totalLen) { Init(iov, niov, totalLen); }

  // The pieces must hold at least `totalLen` bytes.
  void Init(const iovec* iov, int niov, int totalLen);

  // `off` must name a byte of the sequence.
  void SeekToOffset(int off);

  // Describes `count` bytes at `off` in `out`, without copying them. Returns 0, E2BIG when `outMax`
  // entries are too few (those that fit stay), or EINVAL for a range outside the sequence.
  [[nodiscard]] int Map(int off, int count, iovec* out, int outMax, int* outCount);

  // The range must lie inside the sequence.
  void CopyOut(void* dst, int count, int off);
  void CopyIn(const void* src, int count, int off);

  // Calls `visit` with each piece of such a range, until it returns false. True when it never did.
  template <typename Visit>
  bool Walk(int off, int count, Visit visit);

  // Where such a range begins if it is all in one piece; otherwise null.
  void* Contiguous(int off, int count);

 private:
  bool Holds(int off, int count) const;

  // The bytes from the cursor to the end of their piece, `limit` at most. Never empty.
  iovec Peek(int limit);
  void Advance(size_t bytes);

  const iovec* iov_ = nullptr;
  int niov_ = 0;
  int totalLen_ = 0;
  int curOff_ = 0;
  int curIdx_ = 0;
  size_t curoffInIov_ = 0;
};

// The cursor's steps are inline because calls to them show in the cost of sealing a small frame.

inline void IOVHandler::Init(const iovec* iov, int niov, int totalLen) {
  iov_ = iov;
  niov_ = niov;
  totalLen_ = totalLen;
  curOff_ = curIdx_ = 0;
  curoffInIov_ = 0;
}

inline void IOVHandler::SeekToOffset(int off) {
  VESK_ASSERT(Holds(off, 1));
  if (off < curOff_) Init(iov_, niov_, totalLen_);
  while (curOff_ < off) Advance(Peek(off - curOff_).iov_len);
}

inline bool IOVHandler::Holds(int off, int count) const {
  return off >= 0 && count >= 0 && count <= totalLen_ - off;
}

inline iovec IOVHandler::Peek(int limit) {
  for (;; ++curIdx_, curoffInIov_ = 0) {
    VESK_ASSERT(curIdx_ < niov_);
    const iovec& piece = iov_[curIdx_];
    if (const size_t left = piece.iov_len - curoffInIov_; left > 0) {
      return {static_cast<char*>(piece.iov_base) + curoffInIov_, std::min<size_t>(left, limit)};
    }
  }
}

inline void IOVHandler::Advance(size_t bytes) {
  curOff_ += static_cast<int>(bytes);
  curoffInIov_ += bytes;
}

template <typename Visit>
bool IOVHandler::Walk(int off, int count, Visit visit) {
  if (count == 0) return true;
  SeekToOffset(off);
  for (const int end = off + count; curOff_ < end;) {
    const iovec piece = Peek(end - curOff_);
    if (!visit(piece)) return false;
    Advance(piece.iov_len);
  }
  return true;
}

}  // namespace vesk::fs
