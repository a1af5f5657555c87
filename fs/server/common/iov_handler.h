#pragma once

#include <sys/uio.h>

#include <cstddef>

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
