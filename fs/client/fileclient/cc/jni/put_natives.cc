// Buffered puts and deletes. A call only queues each row's key and a global reference to its put;
// a writer thread reads the cells when it sends the buffer.

#include <cstdlib>
#include <new>

#include "fs/client/fileclient/cc/jni/java_put.h"
#include "fs/client/fileclient/cc/jni/table_arguments.h"
#include "fs/client/fileclient/cc/jni/table_handle.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

static_assert(static_cast<char>(PutType::kAsyncPut) == RowInfo::kAsyncPut);

JavaPut PutOf(JNIEnv* env, void* putObj) { return {env, static_cast<jobject>(putObj)}; }

// Links the first puts, and returns how many. It stops before one that is linked already: an object
// that was queued twice has only one `next`, so it cannot stand twice in one chain.
size_t Chain(JNIEnv* env, std::span<void* const> putObjs) {
  PutOf(env, putObjs.front()).JniSetNext(nullptr);
  size_t count = 1;
  for (; count < putObjs.size(); ++count) {
    const auto last = static_cast<jobject>(putObjs[count - 1]);
    const auto put = static_cast<jobject>(putObjs[count]);
    if (env->IsSameObject(put, last) || JavaPut(env, put).HasNext()) break;
    JavaPut(env, last).JniSetNext(put);
  }
  return count;
}

// Its handles are global references to VeskPuts. Writer threads never return to Java, so nobody
// else would free their local references or catch their exceptions.
class JavaRowSource final : public RowSource {
 public:
  int AttachThread(JNIEnv** env) override { return AttachThisThread(env); }

  int EncodeRow(JNIEnv* env, const RowInfo& row, RowWriter& writer) override try {
    const LocalFrame frame(env, kReferencesPerRow);
    if (!frame) return OutOfJavaMemory(env);
    const JavaPut put = PutOf(env, row.putObj);
    return put ? put.JniParseRow(static_cast<PutType>(row.type), writer) : EINVAL;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }

  void Complete(JNIEnv* env, std::span<void* const> putObjs, int status) override {
    // A put that is used again would drag its old chain along.
    for (void* putObj : putObjs) PutOf(env, putObj).JniSetNext(nullptr);
    while (!putObjs.empty()) {
      const size_t chained = Chain(env, putObjs);
      PutOf(env, putObjs.front()).JniCallBack(status);
      putObjs = putObjs.subspan(chained);
    }
  }

  void Release(JNIEnv* env, void* putObj) override {
    env->DeleteGlobalRef(static_cast<jobject>(putObj));
  }
};

constinit JavaRowSource javaRowSource;

// Only a delete means something without cells.
bool HasNoData(PutType type, const RowEstimate& estimate) {
  return estimate.numCells == 0 && (type == PutType::kPackedPut || type == PutType::kAsyncPut);
}

int QueueRow(JNIEnv* env, Table& table, jobject putObj, jsize index, jsize numRows,
             PutBufferList* pbufs) {
  const JavaPut put(env, putObj);
  if (!put || !put.HasKnownType()) return EINVAL;
  const PutType type = put.type();
  const RowEstimate estimate = put.estimate();
  TRACE_DEBUG(JniCommon, "PutOrDeleteRPC: table %s, numRows = %lld, numCells = %lld", table.name(),
              numRows, estimate.numCells);
  if (HasNoData(type, estimate)) {
    TRACE_DEBUG(JniCommon,
                "PutOrDeleteRPC: Ignoring put request with no data for table %s, row# %lld",
                table.name(), index);
    return 0;
  }

  const std::optional<std::string> key = put.key();
  if (!key) return EINVAL;
  GlobalRef pinned(env, putObj);
  if (!pinned) return OutOfJavaMemory(env);
  const RowInfo row{.key = *key, .putObj = pinned.get(), .type = static_cast<char>(type)};
  if (const int err = table.puts().PutRow(javaRowSource, row, estimate, pbufs)) return err;
  static_cast<void>(pinned.release());  // It is the buffer's now.
  return 0;
}

// Stops at the first row that is refused; those before it stay queued.
int QueueRows(JNIEnv* env, Table& table, jobjectArray putArray, PutBufferList* pbufs) {
  const jsize numRows = LengthOf(env, putArray);
  for (jsize i = 0; i < numRows; ++i) {
    const LocalRef put = ObjectElement(env, putArray, i);
    if (!put) {
      TRACE_ERROR(JniCommon,
                  "PutOrDelete failed for table %s, error: Mismatch in number of rows in a put "
                  "request received",
                  table.name());
      return EINVAL;
    }
    if (const int err = QueueRow(env, table, put.get(), i, numRows, pbufs)) {
      TRACE_ERROR(JniCommon, "PutRow failed for table %s, error: %s (%lld), row# %lld",
                  table.name(), STRERROR(err), err, i);
      return err;
    }
  }
  return 0;
}

}  // namespace

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_PutOrDeleteRPC(JNIEnv* env, jclass,
                                                                    jlong clntPtr, jlong filePtr,
                                                                    jobjectArray putArray,
                                                                    jboolean shouldBlock,
                                                                    jboolean shouldFlush) try {
  Table* table = TableOf(clntPtr, filePtr);
  if (!table) {
    TRACE_DEBUG(JniCommon, "JNI PutOrDeleteRPC, Invalid inode%llu.%llu.%llu",
                VESK_FID_ARGS(FidOf(filePtr)));
    return EINVAL;
  }
  if (!putArray) return EINVAL;
  if (FlushFailed(*table)) return EIO;

  const SlowOpTimer timer;
  TRACE_DEBUG(JniCommon, " -- Enter JNI PutOrDeleteRPC -- table %s, numRows = %lld", table->name(),
              LengthOf(env, putArray));
  PutBufferList pbufs;
  int err = QueueRows(env, *table, putArray, shouldFlush ? &pbufs : nullptr);
  if (!pbufs.empty()) {
    TRACE_DEBUG(JniCommon, "PutOrDeleteRPC: Flushing");
    const int flushErr = table->puts().FlushSpecificPutBuffers(&pbufs, shouldBlock);
    if (err == 0) err = std::abs(flushErr);
  }
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(JniCommon, "PutOrDelete() operation for table %s took %lld ms", table->name(), *ms);
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI PutOrDeleteRPC -- table %s, error = %lld", table->name(),
              err);
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Makes no table check: the rows of a table that was invalidated must still go out.
VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_FlushPuts(JNIEnv* env, jclass, jlong clntPtr,
                                                               jlong filePtr) try {
  Inode* inode = InodeOf(filePtr);
  if (!clntPtr || !inode) return EINVAL;
  TRACE_DEBUG(JniCommon, " -- Enter JNI FlushPuts -- table %s", inode->name());
  const int err = inode->FlushPutBuffers(ClientOf(clntPtr));
  TRACE_DEBUG(JniCommon, " -- Exit JNI FlushPuts -- table %s", inode->name());
  return std::abs(err);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
