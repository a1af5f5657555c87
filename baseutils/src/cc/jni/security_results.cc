#include "baseutils/src/cc/jni/security_results.h"

#include <string>

#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/common/jni/native.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

struct MutableErrIds {
  explicit MutableErrIds(MemberLookup& in) : setValue(in.Method("SetValue", "(I)V")) {}
  jmethodID setValue;
};

IdCache<MutableErrIds> mutableErrIds;

}  // namespace

void SetMutableInt(JNIEnv* env, jobject errobj, int value) {
  if (!errobj || ExceptionPending(env)) return;
  const MutableErrIds* ids = IdsOf(env, mutableErrIds, errobj);
  if (!ids) {
    if (StartTracing() != 0) return;  // These natives may come before any start-up.
    TRACE_ERROR(JniCommon, "Could not find JNI methodid for mutableIntSerValue method");
    return;
  }
  env->CallVoidMethod(errobj, ids->setValue, value);
  // Whatever the method threw is for the native's caller, but checked JNI insists that we ask.
  ExceptionPending(env);
}

void ThrowBadArgument(JNIEnv* env, std::string_view native, std::string_view complaint) {
  const std::string message =
      std::string("JNISecurity_").append(native).append(": ").append(complaint);
  ThrowJava(env, "java/lang/IllegalArgumentException", message.c_str());
}

}  // namespace vesk::fs
