// Increment, append and check-and-put: changes of one row that are sent at once.

#include <vector>

#include "fs/client/fileclient/cc/jni/java_put.h"
#include "fs/client/fileclient/cc/jni/table_arguments.h"
#include "fs/client/fileclient/cc/jni/table_handle.h"
#include "fs/client/fileclient/cc/table/row_updates.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

// The `status` of a put whose check has held.
constexpr int kPutExecuted = 1;

struct IncrementIds {
  explicit IncrementIds(MemberLookup& in)
      : rowConstraint(in.Field("rowConstraint", kConstraintSignature)),
        deltas(in.Field("deltas", "[J")),
        newValues(in.Field("newValues", "[J")),
        timestamp(in.Field("timestamp", "J")),
        key(in.Field("key", kBytesSignature)) {}
  jfieldID rowConstraint, deltas, newValues, timestamp, key;
};

IdCache<IncrementIds> incrementIds;

// Null, after a trace, for a handle that fails the table check.
Table* TableFor(const char* native, jlong clntPtr, jlong filePtr) {
  Table* table = TableOf(clntPtr, filePtr);
  if (!table) {
    TRACE_ERROR(JniCommon, "Invalid operation %s on %llu.%llu.%llu", native,
                VESK_FID_ARGS(FidOf(filePtr)));
  }
  return table;
}

bool ReadIncrement(JNIEnv* env, jobject incrObj, const IncrementIds& ids,
                   IncrementRequest* request) {
  const auto deltas = ReadLongs(env, ObjectField<jlongArray>(env, incrObj, ids.deltas).get());
  std::optional<std::string> key = BytesField(env, incrObj, ids.key);
  if (!deltas || !key) return false;
  request->mutable_amount()->Add(deltas->begin(), deltas->end());
  request->set_key(std::move(*key));
  return SetRowConstraint(env, ObjectField(env, incrObj, ids.rowConstraint).get(),
                          request->mutable_constraint(), /*setMaxVersions=*/false);
}

int RunIncrement(JNIEnv* env, Table& table, jobject incrObj, bool shouldFlush) {
  const IncrementIds* ids = IdsOf(env, incrementIds, incrObj);
  IncrementRequest request;
  if (!ids || !ReadIncrement(env, incrObj, *ids, &request)) return -EINVAL;
  IncrementResponse reply;
  int cellStatus = 0;
  if (const int err = Increment(table, &request, shouldFlush, &reply, &cellStatus)) return err;

  // The other columns have been incremented even if one has failed.
  std::vector<uint64_t> values;
  for (const IncrementResponse_Cell& cell : reply.cells()) values.push_back(cell.newvalue());
  const LocalRef newValues = NewLongArray(env, values);
  if (!newValues) return -OutOfJavaMemory(env);
  env->SetObjectField(incrObj, ids->newValues, newValues.get());
  env->SetLongField(incrObj, ids->timestamp, reply.timestamp());
  return cellStatus;
}

int RunAppend(const JavaPut& put, Table& table, bool needResult, bool shouldFlush) {
  if (!put || put.type() != PutType::kPackedPut) return -EINVAL;
  std::optional<std::string> key = put.key();
  if (!key) return -EINVAL;

  AppendRequest request;
  if (const int err = put.AddCellsTo(&request)) return err;  // Positive, as hosts expect.
  request.set_needresults(needResult);
  request.set_key(std::move(*key));
  AppendResponse reply;
  if (const int err = Append(table, &request, shouldFlush, &reply)) return err;
  return needResult ? -put.TakeResults(reply) : 0;
}

int InvalidCheckAndPut(Table& table) {
  TRACE_ERROR(JniCommon, "Invalid CheckAndPutOrDelete request for table %s", table.name());
  return -EINVAL;
}

// The cells go into a buffer that starts empty and grows, so the estimate is only of interest here.
void TraceEstimate(Table& table, const RowEstimate& estimate) {
  constexpr uint64_t kBytesPerCell = 7;
  const uint64_t payloadLength = static_cast<uint64_t>(estimate.rowTotalBytes) +
                                 estimate.numFamilies + kBytesPerCell * estimate.numCells;
  TRACE_DEBUG(JniCommon,
              "CheckAndPutOrDeleteRPC: table %s, numFamilies: %lld, payLoadLength = %llu, "
              "tempbuf.off = 0, tempbuf.length = 0",
              table.name(), estimate.numFamilies, payloadLength);
}

// `request` has its key and its check.
int RunCheckAndPut(const JavaPut& put, Table& table, CheckAndPutRequest* request,
                   bool shouldFlush) {
  if (!put || !put.HasKnownType()) return InvalidCheckAndPut(table);
  TraceEstimate(table, put.estimate());
  const auto encode = [&](RowWriter& writer) { return put.JniParseRow(put.type(), writer); };
  if (SetMutation(request, encode) != 0) return InvalidCheckAndPut(table);

  CheckAndPutResponse reply;
  if (const int err = CheckAndPut(table, request, shouldFlush, &reply)) return err;
  if (reply.executedput()) put.set_status(kPutExecuted);
  return 0;
}

}  // namespace

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_IncrementRPC(JNIEnv* env, jclass,
                                                                  jlong clntPtr, jlong filePtr,
                                                                  jobject incrObj,
                                                                  jboolean shouldFlush) try {
  Table* table = TableFor("IncrementRPC", clntPtr, filePtr);
  if (!table) return -EINVAL;
  if (!incrObj) {
    TRACE_ERROR(JniCommon, "Empty increment object received for table %s", table->name());
    return -EINVAL;
  }
  if (FlushFailed(*table)) return -EIO;

  TRACE_DEBUG(JniCommon, "-- Enter JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu",
              table->name(), VESK_FID_ARGS(table->fid()));
  const int err = RunIncrement(env, *table, incrObj, shouldFlush);
  TRACE_DEBUG(JniCommon, "-- Exit JNI IncrementRPC -- table %s, fid = %llu.%llu.%llu",
              table->name(), VESK_FID_ARGS(table->fid()));
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_AppendRPC(JNIEnv* env, jclass, jlong clntPtr,
                                                               jlong filePtr, jobject putObj,
                                                               jboolean needResult,
                                                               jboolean shouldFlush) try {
  Table* table = TableFor("AppendRPC", clntPtr, filePtr);
  if (!table) return -EINVAL;
  if (!putObj) {
    TRACE_ERROR(JniCommon, "Invalid Append request for table %s", table->name());
    return -EINVAL;
  }
  if (FlushFailed(*table)) return -EIO;

  TRACE_DEBUG(JniCommon, "-- Enter JNI AppendRPC -- table %s, fid = %llu.%llu.%llu", table->name(),
              VESK_FID_ARGS(table->fid()));
  const int err = RunAppend(JavaPut(env, putObj), *table, needResult, shouldFlush);
  TRACE_DEBUG(JniCommon, "-- Exit JNI AppendRPC -- table %s, fid = %llu.%llu.%llu", table->name(),
              VESK_FID_ARGS(table->fid()));
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_CheckAndPutOrDeleteRPC(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jbyteArray jkey, jboolean useCf,
    jint familyid, jbyteArray jcolumn, jbyteArray jvalue, jobject putObj,
    jboolean shouldFlush) try {
  Table* table = TableFor("CheckAndPutOrDeleteRPC", clntPtr, filePtr);
  if (!table) return -EINVAL;
  std::optional<std::string> key = ReadBytes(env, jkey);
  if (!putObj || !key) return InvalidCheckAndPut(*table);
  if (FlushFailed(*table)) return -EIO;

  TRACE_DEBUG(JniCommon, "-- Enter JNI CheckAndPutOrDeleteRPC -- table %s, fid = %llu.%llu.%llu",
              table->name(), VESK_FID_ARGS(table->fid()));
  CheckAndPutRequest request;
  request.set_key(std::move(*key));
  if (useCf) request.set_family(familyid);
  if (auto column = ReadBytes(env, jcolumn)) request.set_qualifier(std::move(*column));
  if (auto value = ReadBytes(env, jvalue)) request.set_value(std::move(*value));
  const int err = RunCheckAndPut(JavaPut(env, putObj), *table, &request, shouldFlush);
  TRACE_DEBUG(JniCommon, "-- Exit JNI CheckAndPutOrDeleteRPC table %s, fid = %llu.%llu.%llu",
              table->name(), VESK_FID_ARGS(table->fid()));
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
