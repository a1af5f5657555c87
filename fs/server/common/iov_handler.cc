#include "fs/server/common/iov_handler.h"

#include <cerrno>
#include <cstring>

#include "fs/common/base/assert.h"

namespace vesk::fs {

size_t TotalLength(const iovec* iov, int niov) {
  size_t total = 0;
  for (int i = 0; i < niov; ++i) total += iov[i].iov_len;
  return total;
}

void* IOVHandler::Contiguous(int off, int count) {
  SeekToOffset(off);
  const iovec piece = Peek(count);
  return piece.iov_len == static_cast<size_t>(count) ? piece.iov_base : nullptr;
}

int IOVHandler::Map(int off, int count, iovec* out, int outMax, int* outCount) {
  *outCount = 0;
  if (!Holds(off, count)) return EINVAL;
  const bool fits = Walk(off, count, [&](const iovec& piece) {
    if (*outCount >= outMax) return false;
    out[(*outCount)++] = piece;
    return true;
  });
  return fits ? 0 : E2BIG;
}

void IOVHandler::CopyOut(void* dst, int count, int off) {
  VESK_ASSERT(Holds(off, count));
  Walk(off, count, [&](const iovec& piece) {
    std::memcpy(static_cast<char*>(dst) + (curOff_ - off), piece.iov_base, piece.iov_len);
    return true;
  });
}

void IOVHandler::CopyIn(const void* src, int count, int off) {
  VESK_ASSERT(Holds(off, count));
  Walk(off, count, [&](const iovec& piece) {
    std::memcpy(piece.iov_base, static_cast<const char*>(src) + (curOff_ - off), piece.iov_len);
    return true;
  });
}

}  // namespace vesk::fs
