// How a host gives the table client its rows. A put is buffered as a key and a handle; its cells
// are asked for only when it is sent, so that each value is copied once, straight into the request.
#pragma once

#include <google/protobuf/repeated_field.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "fs/client/fileclient/cc/core/write_queue.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/server/common/string_ref.h"

namespace vesk::fs {

class FamilyValueIndex;

// One row that waits to be sent.
struct RowInfo {
  // The one type that means something here: its put is told how the send went.
  static constexpr char kAsyncPut = 1;

  StringRef key;
  void* putObj = nullptr;  // The source's handle of the put.
  char type = 0;
};

// Takes down the mutation of one row: either a delete of it all, or the cells of some families.
class RowWriter {
 public:
  // The families' blobs go to `sink`, one after the other.
  RowWriter(RowColEncoder::PrinterCB sink, void* sinkArg);
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // ---- For whoever has the row

  void DeleteRow(int64_t timestamp) { deletedAt_ = timestamp; }
  // Ends the family before, and returns the encoder for this one's cells. Skip a family that has
  // none.
  RowColEncoder& StartFamily(int32_t id);

  // ---- For whoever sends it

  const std::optional<int64_t>& deletedAt() const { return deletedAt_; }
  void ListFamilies(google::protobuf::RepeatedPtrField<FamilyValueIndex>* out) const;
  void StartRow();

 private:
  struct Family {
    int32_t id;
    uint64_t length;
  };

  static void CountAndForward(void* writer, const char* bytes, size_t len);

  const RowColEncoder::PrinterCB sink_;
  void* const sinkArg_;
  RowColEncoder rowEncoder_;
  std::optional<int64_t> deletedAt_;
  std::vector<Family> families_;
};

// The host's side of buffered puts. It must outlive every row given with it. All calls are made on
// writer threads, several at once, with no lock held. `env` is the thread's word for the host,
// which the table client only hands on.
class RowSource {
 public:
  // Comes first in every send, with `*env` as this thread's last call left it, or null. Anything
  // but 0 fails the send with EIO, and then no other call is made for its rows.
  [[nodiscard]] virtual int AttachThread(JNIEnv** env) = 0;

  // Called at most once for a row. An error fails the row's whole buffer with that number.
  [[nodiscard]] virtual int EncodeRow(JNIEnv* env, const RowInfo& row, RowWriter& writer) = 0;

  // Reports the result of a send, once, for its rows of type kAsyncPut: at least one, in key order.
  // It may put, flush and read, and the other calls may then come from within it. It must not end
  // the last reference to a table, or wait for another thread's flush or for a file's writes. One
  // that throws std::bad_alloc has had its rows all the same.
  virtual void Complete(JNIEnv* env, std::span<void* const> putObjs, int status) = 0;

  // Ends a handle, once: after Complete() if it takes part in that, else as soon as it is encoded
  // or known never to be.
  virtual void Release(JNIEnv* env, void* putObj) = 0;

 protected:
  ~RowSource() = default;
};

}  // namespace vesk::fs
