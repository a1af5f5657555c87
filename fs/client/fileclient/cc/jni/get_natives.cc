// Gets. The rows of one call lie in one arena, which Java holds until FreeArena.

#include <memory>
#include <vector>

#include "fs/client/fileclient/cc/jni/java_result.h"
#include "fs/client/fileclient/cc/jni/table_arguments.h"
#include "fs/client/fileclient/cc/jni/table_handle.h"
#include "fs/client/fileclient/cc/table/row_getter.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

struct GetIds {
  explicit GetIds(MemberLookup& in)
      : rowConstraint(in.Field("rowConstraint", kConstraintSignature)),
        result(in.Field("result", kResultSignature)),
        arenaAddr(in.Field("arenaAddr", "J")),
        filter(in.Field("filter", kBytesSignature)),
        key(in.Field("key", kBytesSignature)) {}
  jfieldID rowConstraint, result, arenaAddr, filter, key;
};

IdCache<GetIds> getIds;

// One element of the array of gets.
class JavaGet {
 public:
  // A null element has no ids, which makes the object false. Test that before calling anything
  // else, for the other methods use ids_ unchecked.
  JavaGet(JNIEnv* env, jobjectArray getArray, size_t index)
      : env_(env),
        get_(ObjectElement(env, getArray, static_cast<jsize>(index))),
        ids_(IdsOf(env, getIds, get_.get())) {}

  explicit operator bool() const { return ids_ != nullptr; }

  LocalRef<jobject> result() const { return ObjectField(env_, get_.get(), ids_->result); }
  void set_arena(const Arena* arena) const {
    env_->SetLongField(get_.get(), ids_->arenaAddr, ToHandle(arena));
  }

  // False when something is missing or malformed.
  bool Read(GetRequest_Row* row) const {
    const LocalRef constraint = ObjectField(env_, get_.get(), ids_->rowConstraint);
    if (!SetRowConstraint(env_, constraint.get(), row->mutable_constraint(),
                          /*setMaxVersions=*/true)) {
      return false;
    }
    if (!ReadFilter(row)) return false;
    std::optional<std::string> key = BytesField(env_, get_.get(), ids_->key);
    // The result object is not used yet, but asking now rejects a get without one before any row
    // is fetched.
    if (!key || !result()) return false;
    row->set_key(std::move(*key));
    return true;
  }

 private:
  bool ReadFilter(GetRequest_Row* row) const {
    const auto filter = ObjectField<jbyteArray>(env_, get_.get(), ids_->filter);
    // A null filter and an empty one both mean that the row is not filtered.
    if (LengthOf(env_, filter.get()) == 0) return true;
    TRACE_DEBUG(JniCommon, "Using filter");
    if (ReadMessage(env_, filter.get(), row->mutable_filter())) return true;
    TRACE_ERROR(JniCommon, "Failed to parse filter object");
    return false;
  }

  JNIEnv* const env_;
  const LocalRef<jobject> get_;
  const GetIds* const ids_;
};

// One call of GetRPC. However it fails, Java is left with no way into the freed arena.
class GetCall {
 public:
  // Clears the address in the first get at once, so that one left from an earlier call cannot be
  // taken for this call's arena if this one fails.
  GetCall(JNIEnv* env, jobjectArray getArray)
      : env_(env), getArray_(getArray), numRows_(LengthOf(env, getArray)) {
    TellArena(nullptr);
  }
  GetCall(const GetCall&) = delete;
  GetCall& operator=(const GetCall&) = delete;

  // arena_ is still set only if Run() did not get as far as handing it over. The results that
  // point into it are withdrawn here, before the members are destroyed and the arena with them.
  ~GetCall() {
    if (!arena_) return;
    for (const size_t index : filled_) {
      if (const JavaGet get{env_, getArray_, index}) WithdrawResult(env_, get.result().get());
    }
  }

  size_t numRows() const { return numRows_; }

  // Adds every get before fetching anything, so a malformed one fails the call before any result
  // is filled. No gets at all is a success without an arena.
  int Run(Table& table, bool shouldFlush) {
    if (numRows_ == 0) return 0;
    arena_ = std::make_unique<Arena>();
    TRACE_DEBUG(JniCommon, "Allocated Arena addr: %p", arena_.get());
    // Makes room for all rows beforehand, so that push_back() in Fill() need not allocate. If it
    // threw there, a result would already point into the arena without the destructor knowing of
    // it.
    filled_.reserve(numRows_);

    RowGetter getter(table, shouldFlush);
    if (const int err = AddGets(table, getter)) return err;
    const int err = getter.Fetch(
        arena_.get(), [&](size_t index, const ScannedRow& row) { return Fill(table, index, row); });
    // Ownership passes to Java only after every step has succeeded. release() empties arena_,
    // which also tells the destructor to leave the results alone.
    if (err == 0) TellArena(arena_.release());
    return err;
  }

 private:
  // Gets are added in the order of the array, and the index that Fetch() passes to Fill() leads
  // back to the same element.
  int AddGets(Table& table, RowGetter& getter) {
    const SlowOpTimer timer;
    for (size_t index = 0; index < numRows_; ++index) {
      const JavaGet get(env_, getArray_, index);
      if (!get) return MissingGet(table);
      GetRequest_Row row;
      if (!get.Read(&row)) return -EINVAL;
      if (const int err = getter.Add(std::move(row))) return err;
    }
    if (const auto ms = timer.Slow()) {
      TRACE_ERROR(JniCommon, "Get() batching for table %s took %lld ms", table.name(), *ms);
    }
    return 0;
  }

  // Receives one fetched row, decodes it and stores it in the result of its get. An error is
  // returned as a negative number.
  int Fill(Table& table, size_t index, const ScannedRow& row) {
    if (!prow_.Parse(row)) {
      TRACE_ERROR(JniCommon, "Decoder failed for table %s, row = %lld", table.name(), index);
      return -EINVAL;
    }
    // Frees the row's local references as soon as it is done; otherwise they would pile up until
    // the native returns, with a large array exhausting the table. It is declared before `get`,
    // whose own references therefore end before the frame does.
    const LocalFrame frame(env_, kReferencesPerRow);
    if (!frame) return -OutOfJavaMemory(env_);
    const JavaGet get(env_, getArray_, index);
    if (!get) return MissingGet(table);
    // SetResult() reports a positive error, hence the minus. The index is recorded only once the
    // result has been set.
    if (const int err = SetResult(env_, get.result().get(), row, prow_, KeyInRow::kNo)) return -err;
    filled_.push_back(index);
    return 0;
  }

  // The whole call has one arena, so only the first get carries its address, whatever the number
  // of rows.
  void TellArena(const Arena* arena) {
    if (numRows_ == 0) return;
    if (const JavaGet first{env_, getArray_, 0}) first.set_arena(arena);
  }

  static int MissingGet(Table& table) {
    TRACE_ERROR(JniCommon, "Mismatch in number of rows in a get request received for table %s",
                table.name());
    return -EINVAL;
  }

  JNIEnv* const env_;
  const jobjectArray getArray_;
  const size_t numRows_;
  std::unique_ptr<Arena> arena_;  // Until it is Java's.
  std::vector<size_t> filled_;    // The gets whose results point into it.
  ParsedRow prow_;
};

}  // namespace

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_GetRPC(JNIEnv* env, jclass, jlong clntPtr,
                                                            jlong filePtr, jobjectArray getArray,
                                                            jboolean shouldFlush) try {
  // Built before any check, so that the old arena address is cleared even when the table is
  // invalid or its flush has failed. A null array counts as having no rows.
  GetCall call(env, getArray);
  Table* table = TableOf(clntPtr, filePtr);
  if (!table) {
    TRACE_DEBUG(JniCommon, "JNI GetRPC, Invalid Inode %llu.%llu.%llu",
                VESK_FID_ARGS(FidOf(filePtr)));
    return -EINVAL;
  }
  if (!getArray) return -EINVAL;
  if (FlushFailed(*table)) return EIO;

  const SlowOpTimer timer;
  TRACE_DEBUG(JniCommon, "-- Enter JNI GetRPC -- table %s, numRows = %lld", table->name(),
              call.numRows());
  const int err = call.Run(*table, shouldFlush);
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(JniCommon, "Get() operation for table %s took %lld ms", table->name(), *ms);
  }
  TRACE_DEBUG(JniCommon, "-- Exit JNI GetRPC -- table %s, error = %lld", table->name(), err);
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// The arena is freed whatever the result, for it may well outlive its table.
VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_FreeArena(JNIEnv* env, jclass,
                                                               jlong /*clntPtr*/, jlong filePtr,
                                                               jlong arenaPtr) try {
  // Taken over before the table is looked at, so that each way out frees it. The table only
  // decides what is returned.
  const std::unique_ptr<Arena> arena(FromHandle<Arena>(arenaPtr));
  TRACE_DEBUG(JniCommon, "-- Enter JNI FreeArena -- table %s", NameOf(InodeOf(filePtr)));
  const Table* table = TableOf(filePtr);
  if (!table) return -EINVAL;
  TRACE_DEBUG(JniCommon, "-- Exit JNI FreeArena -- table %s, addr: %p", table->name(), arena.get());
  return 0;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
