// Rows on their way to Java. A VeskResult gets a direct buffer over the row where it lies, and
// tables of offsets into that, so its cost does not grow with the size of the values.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/client/fileclient/cc/table/scanned_row.h"

namespace vesk::fs {

inline constexpr char kResultSignature[] = "Lcom/vesk/fs/jni/VeskResult;";

// Where the columns and values of a row are, counted from its first byte. Use one for many rows,
// so that its vectors are allocated once.
struct ParsedRow {
  // False for a malformed row, and for one that holds anything but plain values.
  [[nodiscard]] bool Parse(const ScannedRow& row);

  const char* baseAddr = nullptr;
  // For each family, how many columns it has.
  std::vector<jint> columnsPerFamily;
  // For each column, its name and how many values it has.
  std::vector<jint> coff, clen, versions;
  // For each value.
  std::vector<jint> valoff, vallen;
  std::vector<jlong> ts;
  jint currentVersions = 0;  // The values of the last column so far.

 private:
  void Clear(const char* base);
};

enum class KeyInRow { kNo, kYes };

// Fills `resultObj` with `row`, which `prow` has just parsed; `keyLength` is written only for a row
// that starts with its key. It leaves local references, so call it within a frame. Returns 0,
// EINVAL for an object that is no result, or ENOMEM; after an error the object is as it was and no
// exception is pending.
[[nodiscard]] int SetResult(JNIEnv* env, jobject resultObj, const ScannedRow& row,
                            const ParsedRow& prow, KeyInRow keyInRow);

// Takes a result's buffer away, before the memory under it is freed. `resultObj` may be null.
void WithdrawResult(JNIEnv* env, jobject resultObj);

}  // namespace vesk::fs
