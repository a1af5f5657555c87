// The cells of a put: objects of the class VeskKeyValue. Only the bytes that a cell names are read,
// so it costs the same however large an array it shares with others, and Java may go on using the
// rest of that array.
//
// `index` must lie within `keyvalArray`. Results are 0, or EINVAL for a cell that is missing, that
// points outside its arrays, or that is out of order. No exception is left pending.
#pragma once

#include <jni.h>

#include <string_view>

namespace vesk::fs {

class AppendRequest;
class Qualifier;
class RowColEncoder;

// VeskPut.type: what the put does, and where its cells keep their bytes. "Packed" is by offsets
// into `serializedKeyValue`; the others have the arrays `qualifier` and `value`.
enum class PutType : jbyte {
  kPackedPut = 0,
  kAsyncPut = 1,  // The only one whose done() is called.
  kRowDelete = 17,
  kOtherRowDelete = 18,  // Means the same.
  kPackedDelete = 20,
  kDelete = 24,
};

// Encodes the cell as a put of `type` means it.
[[nodiscard]] int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvalArray, jsize index,
                                    RowColEncoder* enc, PutType type);

// Adds a packed cell's column to `qual` and its value to `req`.
[[nodiscard]] int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvalArray, jsize index,
                                    Qualifier* qual, AppendRequest* req);

// Gives the cell a new `value` array. Also ENOMEM.
[[nodiscard]] int SetCellValue(JNIEnv* env, jobjectArray keyvalArray, jsize index,
                               std::string_view value);

}  // namespace vesk::fs
