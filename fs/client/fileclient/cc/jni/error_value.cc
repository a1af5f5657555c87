/*
 * Stores the outcome of a native in the fields of a Java object: the error number, the file
 * handle, the trail path and the fid as text. Both entry points return early if there is no
 * object, set a pending exception aside, since JNI forbids most calls during one, and then fetch
 * the field ids through caches shared by all calls. The numbers and each text have a cache of
 * their own, so a class without one text field still receives the rest.
 */
#include "fs/client/fileclient/cc/jni/error_value.h"

#include "fs/client/fileclient/cc/jni/fid_text.h"
#include "fs/common/base/errors.h"
#include "fs/common/jni/native.h"

namespace vesk::fs {
namespace {

struct NumberIds {
  explicit NumberIds(MemberLookup& in)
      : error(in.Field("error", "I")), fileptr(in.Field("fileptr", "J")) {}
  jfieldID error, fileptr;
};

struct TrailPathId {
  explicit TrailPathId(MemberLookup& in) : field(in.Field("trailpath", kStringSignature)) {}
  jfieldID field;
};

struct FidId {
  explicit FidId(MemberLookup& in) : field(in.Field("fid", kStringSignature)) {}
  jfieldID field;
};

IdCache<NumberIds> numberIds;
IdCache<TrailPathId> trailPathId;
IdCache<FidId> fidId;

const NumberIds* GetErrorValFID(JNIEnv* env, jobject errorValue) {
  return IdsOf(env, numberIds, errorValue);
}

template <typename Id>
void SetText(JNIEnv* env, jobject errorValue, IdCache<Id>& cache, std::string_view text) {
  const Id* id = IdsOf(env, cache, errorValue);
  const LocalRef value = Quietly(env, NewJavaString(env, text));
  if (id && value) env->SetObjectField(errorValue, id->field, value.get());
}

}  // namespace

void FillErrorAndTrailPath(JNIEnv* env, int error, jobject errorValue, std::string_view trailpath,
                           const FidMsg* fid) {
  if (!errorValue || (error == 0 && !fid)) return;
  const SuspendedException suspended(env);
  // With an error of 0 and a fid, only the fid is written and the number in the object stays
  // untouched.
  if (const NumberIds* ids = error ? GetErrorValFID(env, errorValue) : nullptr) {
    env->SetIntField(errorValue, ids->error, error);
  }
  if (error == kErrCrossCluster && !trailpath.empty()) {
    SetText(env, errorValue, trailPathId, trailpath);
  }
  if (fid) SetText(env, errorValue, fidId, FidText(*fid));
}

bool FillFilePtr(JNIEnv* env, jobject errorValue, jlong filePtr) {
  if (!errorValue) return false;
  const SuspendedException suspended(env);
  const NumberIds* ids = GetErrorValFID(env, errorValue);
  if (ids) env->SetLongField(errorValue, ids->fileptr, filePtr);
  return ids != nullptr;
}

}  // namespace vesk::fs
