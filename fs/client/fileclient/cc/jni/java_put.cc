#include "fs/client/fileclient/cc/jni/java_put.h"

#include "fs/client/fileclient/cc/jni/table_arguments.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {

struct PutIds {
  explicit PutIds(MemberLookup& in)
      : key(in.Field("key", kBytesSignature)),
        families(in.Field("families", "[I")),
        cellsPerFamily(in.Field("cellsPerFamily", "[I")),
        rowTotalBytes(in.Field("rowTotalBytes", "J")),
        numFamilies(in.Field("numFamilies", "I")),
        numCells(in.Field("numCells", "I")),
        status(in.Field("status", "I")),
        type(in.Field("type", "B")),
        rowTimeStamp(in.Field("rowTimeStamp", "J")),
        next(in.Field("next", "Lcom/vesk/fs/jni/VeskPut;")),
        keyvals(in.Field("keyvals", "[Lcom/vesk/fs/jni/VeskKeyValue;")),
        done(in.Method("done", "()V")) {}
  jfieldID key, families, cellsPerFamily, rowTotalBytes, numFamilies, numCells, status, type,
      rowTimeStamp, next, keyvals;
  jmethodID done;
};

namespace {

IdCache<PutIds> putIds;

}  // namespace

JavaPut::JavaPut(JNIEnv* env, jobject put) : env_(env), put_(put), ids_(IdsOf(env, putIds, put)) {}

PutType JavaPut::type() const { return static_cast<PutType>(env_->GetByteField(put_, ids_->type)); }

bool JavaPut::HasKnownType() const {
  switch (type()) {
    case PutType::kPackedPut:
    case PutType::kAsyncPut:
    case PutType::kRowDelete:
    case PutType::kOtherRowDelete:
    case PutType::kPackedDelete:
    case PutType::kDelete:
      return true;
  }
  return false;
}

std::optional<std::string> JavaPut::key() const { return BytesField(env_, put_, ids_->key); }

RowEstimate JavaPut::estimate() const {
  return {.rowTotalBytes = env_->GetLongField(put_, ids_->rowTotalBytes),
          .numFamilies = env_->GetIntField(put_, ids_->numFamilies),
          .numCells = env_->GetIntField(put_, ids_->numCells)};
}

// Calls `startFamily(id)` for each family that has cells, and then `readCell(keyvals, index, what
// that returned)` for each of them, up to the first error.
template <typename StartFamily, typename ReadCell>
int JavaPut::ForEachCell(StartFamily startFamily, ReadCell readCell) const {
  const auto keyvals = ObjectField<jobjectArray>(env_, put_, ids_->keyvals);
  const auto slots = ReadFamilySlots(env_, env_->GetIntField(put_, ids_->numFamilies),
                                     ObjectField<jintArray>(env_, put_, ids_->families).get(),
                                     ObjectField<jintArray>(env_, put_, ids_->cellsPerFamily).get(),
                                     keyvals.get());
  if (!slots) return EINVAL;

  jsize index = 0;
  for (const FamilySlot& slot : *slots) {
    if (slot.count == 0) continue;
    auto* const family = startFamily(slot.id);
    for (const jsize end = index + slot.count; index < end; ++index) {
      if (const int err = readCell(keyvals.get(), index, family)) return err;
    }
  }
  return 0;
}

int JavaPut::JniParseRow(PutType type, RowWriter& writer) const {
  if (type == PutType::kRowDelete || type == PutType::kOtherRowDelete) {
    writer.DeleteRow(env_->GetLongField(put_, ids_->rowTimeStamp));
    return 0;
  }
  return ForEachCell([&](jint id) { return &writer.StartFamily(id); },
                     [&](jobjectArray keyvals, jsize index, RowColEncoder* enc) {
                       return JniReadKeyValueAt(env_, keyvals, index, enc, type);
                     });
}

int JavaPut::AddCellsTo(AppendRequest* request) const {
  RowConstraint* const columns = request->mutable_constraint();
  const auto startFamily = [&](jint id) {
    Qualifier* qual = columns->add_qualifiers();
    qual->set_family(id);
    return qual;
  };
  return ForEachCell(startFamily, [&](jobjectArray keyvals, jsize index, Qualifier* qual) {
    return JniReadKeyValueAt(env_, keyvals, index, qual, request);
  });
}

int JavaPut::TakeResults(const AppendResponse& reply) const {
  const auto keyvals = ObjectField<jobjectArray>(env_, put_, ids_->keyvals);
  if (reply.newvalues_size() > LengthOf(env_, keyvals.get())) return EINVAL;
  env_->SetLongField(put_, ids_->rowTimeStamp, reply.timestamp());
  for (int i = 0; i < reply.newvalues_size(); ++i) {
    if (const int err = SetCellValue(env_, keyvals.get(), i, reply.newvalues(i))) return err;
  }
  return 0;
}

void JavaPut::set_status(int status) const { env_->SetIntField(put_, ids_->status, status); }

bool JavaPut::HasNext() const { return static_cast<bool>(ObjectField(env_, put_, ids_->next)); }

void JavaPut::JniSetNext(jobject next) const { env_->SetObjectField(put_, ids_->next, next); }

void JavaPut::JniCallBack(int status) const {
  set_status(status);
  TRACE_DEBUG(JniCommon, "JniCallBack start %lld", put_);
  env_->CallVoidMethod(put_, ids_->done);
  // Left pending, it would break every later call of this writer thread. Describing clears it.
  if (ExceptionPending(env_)) env_->ExceptionDescribe();
  TRACE_DEBUG(JniCommon, "JniCallBack end %lld done", put_);
}

}  // namespace vesk::fs
