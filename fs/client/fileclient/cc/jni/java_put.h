#pragma once

#include <jni.h>

#include <optional>
#include <string>

#include "fs/client/fileclient/cc/jni/java_cell.h"
#include "fs/client/fileclient/cc/table/put_buffers.h"

namespace vesk::fs {

class AppendResponse;
struct PutIds;

// A VeskPut, the mutation of one row. It is a view for the thread of `env`, and does not own the
// reference. Errors are positive, and no exception is left pending.
class JavaPut {
 public:
  JavaPut(JNIEnv* env, jobject put);

  // False for a null object, and for one whose class lacks a member. Nothing else may be used then.
  explicit operator bool() const { return ids_ != nullptr; }

  // Any byte; see HasKnownType().
  PutType type() const;
  bool HasKnownType() const;
  // Nothing when it is null.
  std::optional<std::string> key() const;
  RowEstimate estimate() const;

  // Writes the mutation, as one of `type`. 0 or EINVAL.
  [[nodiscard]] int JniParseRow(PutType type, RowWriter& writer) const;

  // Adds the columns and values of a packed put. 0 or EINVAL.
  [[nodiscard]] int AddCellsTo(AppendRequest* request) const;
  // Stores the append's version, and its new values in the cells. 0, EINVAL or ENOMEM.
  [[nodiscard]] int TakeResults(const AppendResponse& reply) const;

  void set_status(int status) const;
  bool HasNext() const;
  // `next` is another put, or null.
  void JniSetNext(jobject next) const;
  // Stores `status` and calls done(). What that throws is printed and dropped.
  void JniCallBack(int status) const;

 private:
  template <typename StartFamily, typename ReadCell>
  int ForEachCell(StartFamily startFamily, ReadCell readCell) const;

  JNIEnv* const env_;
  const jobject put_;
  const PutIds* const ids_;
};

}  // namespace vesk::fs
