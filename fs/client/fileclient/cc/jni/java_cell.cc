#include "fs/client/fileclient/cc/jni/java_cell.h"

#include <memory>

#include "fs/client/fileclient/cc/jni/table_arguments.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/common/rowfmt/rowcolencoder.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

struct KeyValueIds {
  explicit KeyValueIds(MemberLookup& in)
      : serializedKeyValue(in.Field("serializedKeyValue", kBytesSignature)),
        columnOff(in.Field("columnOff", "I")),
        columnLen(in.Field("columnLen", "I")),
        valueOff(in.Field("valueOff", "I")),
        valueLen(in.Field("valueLen", "I")),
        qualifier(in.Field("qualifier", kBytesSignature)),
        value(in.Field("value", kBytesSignature)),
        firstCell(in.Field("firstCell", "Z")),
        lastCell(in.Field("lastCell", "Z")),
        deleteColumn(in.Field("deleteColumn", "Z")),
        timestamp(in.Field("timestamp", "J")) {}
  jfieldID serializedKeyValue, columnOff, columnLen, valueOff, valueLen, qualifier, value,
      firstCell, lastCell, deleteColumn, timestamp;
};

IdCache<KeyValueIds> keyValueIds;

// One element of a put's `keyvals`. The bytes it returns are good until it is asked for others.
class JavaCell {
 public:
  using Bytes = std::optional<std::string_view>;

  JavaCell(JNIEnv* env, jobjectArray keyvalArray, jsize index)
      : env_(env),
        cell_(ObjectElement(env, keyvalArray, index)),
        ids_(IdsOf(env, keyValueIds, cell_.get())) {
    if (!cell_) {
      TRACE_ERROR(JniCommon, "Mismatch in number of key values received index = %lld", index);
    }
  }

  explicit operator bool() const { return ids_ != nullptr; }

  jlong timestamp() const { return env_->GetLongField(cell_.get(), ids_->timestamp); }
  bool firstCell() const { return env_->GetBooleanField(cell_.get(), ids_->firstCell); }
  bool lastCell() const { return env_->GetBooleanField(cell_.get(), ids_->lastCell); }
  bool deleteColumn() const { return env_->GetBooleanField(cell_.get(), ids_->deleteColumn); }

  Bytes Column(bool packed) {
    return packed ? Packed(ids_->columnOff, ids_->columnLen) : Whole(ids_->qualifier);
  }
  Bytes Value(bool packed) {
    return packed ? Packed(ids_->valueOff, ids_->valueLen) : Whole(ids_->value);
  }

  void set_value(jbyteArray value) { env_->SetObjectField(cell_.get(), ids_->value, value); }

 private:
  static constexpr jsize kSmallSize = 8192;

  Bytes Packed(jfieldID offsetField, jfieldID lengthField) {
    const auto array = ObjectField<jbyteArray>(env_, cell_.get(), ids_->serializedKeyValue);
    const jint offset = env_->GetIntField(cell_.get(), offsetField);
    const jint length = env_->GetIntField(cell_.get(), lengthField);
    if (offset < 0 || length < 0) return std::nullopt;
    if (!array) return length == 0 ? Bytes("") : std::nullopt;
    if (length > LengthOf(env_, array.get()) - offset) return std::nullopt;
    return Copy(array.get(), offset, length);
  }

  Bytes Whole(jfieldID arrayField) {
    const auto array = ObjectField<jbyteArray>(env_, cell_.get(), arrayField);
    if (!array) return std::nullopt;
    return Copy(array.get(), 0, LengthOf(env_, array.get()));
  }

  std::string_view Copy(jbyteArray array, jsize offset, jsize length) {
    if (length > kSmallSize) large_ = std::make_unique_for_overwrite<char[]>(length);
    char* const copy = length > kSmallSize ? large_.get() : small_;
    env_->GetByteArrayRegion(array, offset, length, reinterpret_cast<jbyte*>(copy));
    return {copy, static_cast<size_t>(length)};
  }

  JNIEnv* const env_;
  const LocalRef<jobject> cell_;
  const KeyValueIds* const ids_;
  std::unique_ptr<char[]> large_;
  char small_[kSmallSize];
};

bool EncodeValue(JavaCell& cell, bool packed, RowColEncoder* enc) {
  if (cell.firstCell()) {
    const JavaCell::Bytes column = cell.Column(packed);
    if (!column || enc->PutColumn(column->data(), column->size()) != 0) return false;
  }
  const JavaCell::Bytes value = cell.Value(packed);
  return value && enc->PutValue(cell.timestamp(), cell.lastCell()) == 0 &&
         enc->PutBinary(value->data(), value->size()) == 0;
}

bool EncodeDelete(JavaCell& cell, bool packed, RowColEncoder* enc) {
  const JavaCell::Bytes column = cell.Column(packed);
  if (!column) return false;
  const bool oneVersion = packed && cell.deleteColumn();
  // An empty name stands for the whole family.
  if (column->empty() && !oneVersion) return enc->BuildRowDelete(cell.timestamp()) == 0;
  return enc->PutColumn(column->data(), column->size()) == 0 &&
         enc->PutValue(cell.timestamp(), /*isLast=*/true) == 0 &&
         (oneVersion ? enc->PutDeleteExact() : enc->PutDelete()) == 0;
}

}  // namespace

int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvalArray, jsize index, RowColEncoder* enc,
                      PutType type) {
  const SlowOpTimer timer;
  JavaCell cell(env, keyvalArray, index);
  if (!cell) return EINVAL;
  TRACE_DEBUG(JniCommon, "index = %lld, firstCell = %lld, lastCell = %lld, timestamp = %lld", index,
              cell.firstCell(), cell.lastCell(), cell.timestamp());

  const bool packed = type == PutType::kPackedPut || type == PutType::kPackedDelete;
  const bool deletes = type == PutType::kPackedDelete || type == PutType::kDelete;
  const bool encoded = deletes ? EncodeDelete(cell, packed, enc) : EncodeValue(cell, packed, enc);
  if (const auto ms = timer.Slow()) TRACE_ERROR(JniCommon, "Encoding took %lld ms", *ms);
  return encoded ? 0 : EINVAL;
}

int JniReadKeyValueAt(JNIEnv* env, jobjectArray keyvalArray, jsize index, Qualifier* qual,
                      AppendRequest* req) {
  JavaCell cell(env, keyvalArray, index);
  if (!cell) return EINVAL;

  const JavaCell::Bytes column = cell.Column(/*packed=*/true);
  if (!column) return EINVAL;
  qual->add_qualifiers(column->data(), column->size());

  const JavaCell::Bytes value = cell.Value(/*packed=*/true);
  if (!value) return EINVAL;
  req->add_values(value->data(), value->size());
  return 0;
}

int SetCellValue(JNIEnv* env, jobjectArray keyvalArray, jsize index, std::string_view value) {
  JavaCell cell(env, keyvalArray, index);
  if (!cell) return EINVAL;
  const LocalRef array = NewByteArray(env, value);
  if (!array) return OutOfJavaMemory(env);
  cell.set_value(array.get());
  return 0;
}

}  // namespace vesk::fs
