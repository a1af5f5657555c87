#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/client/fileclient/cc/table/row_source.h"

namespace vesk::fs {

class CompressedRow;

// The raw data of a put: row after row, each its key and then its families' blobs, in pooled pages.
// It is written once; retries send parts of the same pages. Not thread-safe.
class PutPayload {
 public:
  // Takes more pages by itself if `expectedBytes` turn out too few.
  explicit PutPayload(size_t expectedBytes);
  ~PutPayload();

  size_t size() const { return bytesCopied_; }

  // Appends the row that `source` encodes, and describes it in `crow`. Returns 0, the source's
  // error, or E2BIG when the row or the whole has become too long. An error spoils the payload.
  [[nodiscard]] int AddRow(RowSource& source, JNIEnv* env, const RowInfo& row, CompressedRow* crow);

  // The bytes from offset `start` up to `end`.
  std::vector<iovec> Map(size_t start, size_t end) const;

 private:
  static void CopyFinalBytes(void* payload, const char* bytes, size_t len);
  void AddBytes(const char* bytes, size_t len);
  uint32_t ComputeCRC(size_t start, size_t end) const;
  // From `offset` to the end of its page, or to `end` if that comes first.
  iovec PieceAt(size_t offset, size_t end) const;

  std::vector<iovec> sendIov_;  // Whole pages.
  size_t bytesCopied_ = 0;
  size_t limit_ = 0;  // The size that the current row must not take it beyond.
  bool overflowed_ = false;
  RowWriter writer_{CopyFinalBytes, this};
};

}  // namespace vesk::fs
