// What an open table knows of its column families.

#include "fs/client/fileclient/cc/jni/error_value.h"
#include "fs/client/fileclient/cc/jni/table_arguments.h"
#include "fs/client/fileclient/cc/jni/table_handle.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {

VESK_NATIVE jstring Java_com_vesk_fs_jni_VeskTableTools_GetColumnFamilyName(
    JNIEnv* env, jclass, jlong clntPtr, jlong filePtr, jint id, jobject errorValue) try {
  TRACE_DEBUG(JniCommon, " -- Enter JNI GetColumnFamilyName -- table %s", NameOf(InodeOf(filePtr)));
  Table* table = TableOf(clntPtr, filePtr);
  if (!table) {
    FillErrorAndTrailPath(env, -EINVAL, errorValue);
    return nullptr;
  }
  LocalRef<jstring> result;
  int err = ENOENT;
  if (const std::optional<std::string> name = table->schema().GetFamilyName(id)) {
    result = NewJavaString(env, *name);
    err = result ? 0 : -OutOfJavaMemory(env);
  }
  FillErrorAndTrailPath(env, err, errorValue);
  TRACE_DEBUG(JniCommon, " -- Exit JNI GetColumnFamilyName -- table %s, error = %lld",
              table->name(), err);
  return result.release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskTableTools_GetColumnFamilyId(JNIEnv* env, jclass,
                                                                       jlong clntPtr, jlong filePtr,
                                                                       jstring jcfname,
                                                                       jobject errorValue) try {
  Table* table = TableOf(clntPtr, filePtr);
  if (!table) {
    FillErrorAndTrailPath(env, -EINVAL, errorValue);
    return 0;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI GetColumnFamilyId -- table %s", table->name());
  const UtfChars name(env, jcfname);
  int32_t id = 0;
  const int err =
      name.failed() ? -OutOfJavaMemory(env) : table->schema().GetFamilyId(name.c_str(), &id);
  FillErrorAndTrailPath(env, err, errorValue);
  TRACE_DEBUG(JniCommon, " -- Exit JNI GetColumnFamilyId -- table %s", table->name());
  return id;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_VeskTableTools_GetSchema(JNIEnv* env, jclass,
                                                                     jlong /*clntPtr*/,
                                                                     jlong filePtr,
                                                                     jlong version) try {
  TRACE_DEBUG(JniCommon, " -- Enter JNI GetSchema -- table %s", NameOf(InodeOf(filePtr)));
  Table* table = TableOf(filePtr);
  if (!table) return nullptr;

  LocalRef<jbyteArray> result;
  if (const std::string bytes = table->schema().GetSerializedSchemaBytes(version); !bytes.empty()) {
    result = NewByteArray(env, bytes);
    if (ClearException(env)) {
      TRACE_ERROR(JniCommon, "Failed to allocate jni byte array of size %lld", bytes.size());
    }
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI GetSchema -- table %s", table->name());
  return result.release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
