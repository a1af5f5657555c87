// Scans. Results point into the scanner's own buffers; scanner.h says for how long.

#include <algorithm>
#include <memory>
#include <vector>

#include "fs/client/fileclient/cc/jni/java_result.h"
#include "fs/client/fileclient/cc/jni/table_arguments.h"
#include "fs/client/fileclient/cc/jni/table_handle.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

// Bounds the row buffer whatever Java asks for: a request for 100000 rows fetches at most 32768.
constexpr jint kMaxRowsPerCall = 32768;

// The ids of the Java scan object's fields, looked up by name and signature. A field that is
// renamed or retyped in Java must change here too.
struct ScanIds {
  explicit ScanIds(MemberLookup& in)
      : startRow(in.Field("startRow", kBytesSignature)),
        stopRow(in.Field("stopRow", kBytesSignature)),
        rowConstraint(in.Field("rowConstraint", kConstraintSignature)),
        filter(in.Field("filter", kBytesSignature)),
        shouldFlush(in.Field("shouldFlush", "Z")),
        batch(in.Field("batch", "I")),
        caching(in.Field("caching", "I")) {}
  jfieldID startRow, stopRow, rowConstraint, filter, shouldFlush;
  jfieldID batch, caching;  // Part of the class's contract, but never read.
};

IdCache<ScanIds> scanIds;

// What a scanner handle stands for. For one thread at a time.
class JavaScanner {
 public:
  // Makes the first fetch.
  [[nodiscard]] bool Start(JNIEnv* env, Table& table, jobject scanObj);
  // Fills the first results with up to `numRows` rows. 0, -EINVAL or -ENOMEM.
  [[nodiscard]] int Next(JNIEnv* env, Table& table, jint numRows, jobjectArray resultsArray);
  // Results already given to Java point into the scanner's buffers, so this may be called only
  // when Java has finished with the older ones.
  void ClearOldBuffer() { scanner_.ClearOldBuffer(); }

 private:
  bool SetFilter(JNIEnv* env, Table& table, jbyteArray bytes);
  int FillResults(JNIEnv* env, Table& table, jsize retRows, jobjectArray resultsArray);

  // Owns the memory that Java's results point into, so deleting this object ends their use as
  // well.
  Scanner scanner_;
  // Kept between calls: too large for a Java thread's stack, and too often needed to allocate.
  std::vector<ScannedRow> rows_;
  // Reused for each row, so it describes only the row parsed last.
  ParsedRow prow_;
  bool losingRows_ = false;  // Rows were taken from `scanner_` and have not all reached Java.
};

// Traces the lengths of the keys and not their bytes, and a time limit only if the scan sets one.
void TraceScan(Table& table, StringRef startKey, StringRef stopKey,
               const RowConstraint& constraint) {
  TRACE_DEBUG(JniCommon, "GetScanner: table %s, startkeyLen = %lld, stopkeyLen = %lld",
              table.name(), startKey.size(), stopKey.size());
  if (constraint.has_mintimestamp()) {
    TRACE_DEBUG(JniCommon, "GetScanner: minTimestamp = %lld", constraint.mintimestamp());
  }
  if (constraint.has_maxtimestamp()) {
    TRACE_DEBUG(JniCommon, "GetScanner: maxTimestamp = %lld", constraint.maxtimestamp());
  }
}

// On false this object is of no further use. The caller learns no error code, since GetScanner can
// only return a handle or 0.
bool JavaScanner::Start(JNIEnv* env, Table& table, jobject scanObj) {
  const ScanIds* ids = IdsOf(env, scanIds, scanObj);
  RowConstraint constraint;
  // Evaluated in order up to the first failure. The filter has to be set on the scanner before
  // Init(), since the first fetch is made there and would otherwise run unfiltered.
  if (!ids ||
      !SetRowConstraint(env, ObjectField(env, scanObj, ids->rowConstraint).get(), &constraint,
                        /*setMaxVersions=*/true) ||
      !SetFilter(env, table, ObjectField<jbyteArray>(env, scanObj, ids->filter).get())) {
    return false;
  }
  const std::optional<std::string> startKey = BytesField(env, scanObj, ids->startRow);
  const std::optional<std::string> stopKey = BytesField(env, scanObj, ids->stopRow);
  // A key that could not be read ends the scan here, whereas one that was read and is empty is
  // passed on.
  if (!startKey || !stopKey) return false;
  TraceScan(table, *startKey, *stopKey, constraint);

  const int err = scanner_.Init(table.client(), table.inode(), *startKey, *stopKey, constraint,
                                env->GetBooleanField(scanObj, ids->shouldFlush));
  if (err != 0) {
    TRACE_ERROR(JniCommon, "Failed to init scanner for table %s, error = %s(%lld)", table.name(),
                STRERROR(err), err);
  }
  return err == 0;
}

bool JavaScanner::SetFilter(JNIEnv* env, Table& table, jbyteArray bytes) {
  // No bytes means no filter, and that is a success.
  if (LengthOf(env, bytes) == 0) return true;
  FilterMsg filter;
  if (!ReadMessage(env, bytes, &filter)) {
    TRACE_ERROR(JniCommon, "Failed to parse filter object for table %s", table.name());
    return false;
  }
  scanner_.set_filter(filter);
  return true;
}

int JavaScanner::Next(JNIEnv* env, Table& table, jint numRows, jobjectArray resultsArray) {
  // Going on behind lost rows would pass off a scan with a hole as complete.
  if (losingRows_) scanner_.Fail();
  // `numRows` must not be negative: -1 would pass through min() and turn into a huge unsigned
  // size. ScanNext checks this beforehand.
  rows_.resize(std::min(numRows, kMaxRowsPerCall));

  size_t retRows = 0;
  // Set before the fetch and cleared only after every row was filled in. An error return or an
  // exception in between thus leaves it set, and the next call fails the scanner instead of
  // skipping rows.
  losingRows_ = true;
  if (const int err = scanner_.Next(rows_, &retRows)) {
    TRACE_ERROR(JniCommon, "Scanner failed to get %lld rows error = %lld", rows_.size(), err);
    return err;
  }
  // Started after the fetch, so it measures the decoding alone; the timer in ScanNext covers both.
  const SlowOpTimer timer;
  const int err = FillResults(env, table, static_cast<jsize>(retRows), resultsArray);
  losingRows_ = err != 0;
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(JniCommon, "Scan() decoding for table %s, numRows %lld, took %lld ms", table.name(),
                retRows, *ms);
  }
  return err;
}

// Copies the fetched rows into the Java results in order. On an error the results before the
// failing row are already filled, and the caller then marks the scan as losing rows.
int JavaScanner::FillResults(JNIEnv* env, Table& table, jsize retRows, jobjectArray resultsArray) {
  const jsize room = LengthOf(env, resultsArray);
  for (jsize p = 0; p < retRows; ++p) {
    // Frees each row's local references at the end of its turn. Without it, they would pile up
    // over thousands of rows until the native returns to Java.
    const LocalFrame frame(env, kReferencesPerRow);
    if (!frame) return -OutOfJavaMemory(env);
    // The bound is checked first because GetObjectArrayElement() raises a Java exception for an
    // index outside the array. With 5 rows and room for 3, the fourth row gives null and ends in
    // -EINVAL.
    const jobject result = p < room ? env->GetObjectArrayElement(resultsArray, p) : nullptr;
    if (!result) {
      TRACE_ERROR(JniCommon, "Mismatch in number of rows in a scan request for table %s",
                  table.name());
      return -EINVAL;
    }
    if (!prow_.Parse(rows_[p])) {
      TRACE_ERROR(JniCommon, "Decoder failed for table %s, row # %lld", table.name(), p);
      return -EINVAL;
    }
    // SetResult() reports positive errors, and the scan natives return negative ones.
    if (const int err = SetResult(env, result, rows_[p], prow_, KeyInRow::kYes)) return -err;
  }
  return 0;
}

// 0 when the table may be used, else what the natives of an open scanner return.
int CheckForScanner(Table* table) {
  // Negative, unlike the EINVAL that PutOrDeleteRPC returns for the same case.
  if (!table) return -EINVAL;
  return FlushFailed(*table) ? -EIO : 0;
}

}  // namespace

// Returns a handle that Java must give to ScannerClose, or 0 if the scan cannot start. The reason
// for a 0 goes to the trace and not to Java.
VESK_NATIVE jlong Java_com_vesk_fs_jni_VeskTableTools_GetScanner(JNIEnv* env, jclass, jlong clntPtr,
                                                                 jlong filePtr,
                                                                 jobject scanObj) try {
  Table* table = TableOf(clntPtr, filePtr);
  if (!table) {
    TRACE_ERROR(JniCommon, "Invalid operation GetScanner on %llu.%llu.%llu",
                VESK_FID_ARGS(FidOf(filePtr)));
    return 0;
  }
  if (FlushFailed(*table)) {
    TRACE_ERROR(JniCommon,
                "Failing the scanner create operation for table %s because periodic flusher had "
                "errors on %llu.%llu.%llu",
                table->name(), VESK_FID_ARGS(table->fid()));
    return 0;
  }
  if (!scanObj) {
    TRACE_ERROR(JniCommon, "Invalid scan request for table %s. Empty scan object received.",
                table->name());
    return 0;
  }

  TRACE_DEBUG(JniCommon, "-- Enter JNI GetScanner -- table %s fid = %llu.%llu.%llu", table->name(),
              VESK_FID_ARGS(table->fid()));
  // Held by a unique_ptr so that a failed or throwing Start() frees it; release() gives it to Java
  // only after success.
  auto scanner = std::make_unique<JavaScanner>();
  if (!scanner->Start(env, *table, scanObj)) return 0;
  TRACE_DEBUG(JniCommon, "-- Exit JNI GetScanner -- table %s, scanner=%p", table->name(),
              scanner.get());
  return ToHandle(scanner.release());
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Fills `resultsArray` with the next rows. The return value is 0 or a negative error, not the
// number of rows.
VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_ScanNext(JNIEnv* env, jclass,
                                                              jlong /*clntPtr*/, jlong filePtr,
                                                              jlong scannerPtr, jint numRows,
                                                              jobjectArray resultsArray) try {
  Table* table = TableOf(filePtr);
  // The table is checked first, so a flush failure that came after the scanner was opened also
  // stops the scan.
  if (const int err = CheckForScanner(table)) return err;
  auto* scanner = FromHandle<JavaScanner>(scannerPtr);
  if (!scanner) {
    TRACE_ERROR(JniCommon, "Invalid Scanner for table %s", table->name());
    return -EINVAL;
  }
  // A request for zero rows needs no array. Negative counts are refused here because
  // JavaScanner::Next() sizes its buffer from this number.
  if (numRows < 0 || (numRows > 0 && !resultsArray)) return -EINVAL;

  TRACE_DEBUG(JniCommon, "-- Enter JNI ScanNext -- table %s, rows = %lld, scanner = %lld",
              table->name(), numRows, scannerPtr);
  const SlowOpTimer timer;
  const int err = scanner->Next(env, *table, numRows, resultsArray);
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(JniCommon, "Scan() operation for table %s took %lld ms", table->name(), *ms);
  }
  TRACE_DEBUG(JniCommon,
              "-- Exit JNI ScanNext -- table %s, rows = %lld, scanner = %lld, error = %lld",
              table->name(), numRows, scannerPtr, err);
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_ScannerClearOldBuffer(JNIEnv* env, jclass,
                                                                           jlong /*clntPtr*/,
                                                                           jlong filePtr,
                                                                           jlong scannerPtr) try {
  if (const int err = CheckForScanner(TableOf(filePtr))) return err;
  // A null scanner is passed over and still gives 0, whereas ScanNext answers it with -EINVAL.
  if (auto* scanner = FromHandle<JavaScanner>(scannerPtr)) scanner->ClearOldBuffer();
  return 0;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_ScannerClose(JNIEnv* env, jclass,
                                                                  jlong /*clntPtr*/, jlong filePtr,
                                                                  jlong scannerPtr) try {
  // Deleted before the table is looked at, so the scanner is freed even when the table is invalid
  // or its flush failed. The handle is therefore spent even if an error is returned, and must not
  // be closed twice. Deleting null does nothing.
  delete FromHandle<JavaScanner>(scannerPtr);
  return CheckForScanner(TableOf(filePtr));
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
