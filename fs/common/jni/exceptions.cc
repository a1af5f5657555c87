/*
 * Raises, clears and sets aside Java exceptions so that an earlier one wins: ThrowJava yields to a
 * pending exception, and SuspendedException restores its own over any raised meanwhile.
 */
#include "fs/common/jni/exceptions.h"

#include <new>

namespace vesk::fs {

bool ClearException(JNIEnv* env) {
  if (!ExceptionPending(env)) return false;
  env->ExceptionClear();
  return true;
}

void ThrowJava(JNIEnv* env, const char* className, const char* message) {
  if (ExceptionPending(env)) return;
  const LocalRef type(env, env->FindClass(className));
  if (type) {
    env->ThrowNew(type.get(), message);
  } else {
    // The failed class lookup has left an exception of its own pending.
    ClearException(env);
  }
}

IgnoredResult RaiseInJava(JNIEnv* env, const std::exception& failure) {
  const bool outOfMemory = dynamic_cast<const std::bad_alloc*>(&failure) != nullptr;
  ThrowJava(env, outOfMemory ? "java/lang/OutOfMemoryError" : "java/lang/RuntimeException",
            failure.what());
  return {};
}

SuspendedException::SuspendedException(JNIEnv* env)
    : env_(env), exception_(env->ExceptionOccurred()) {
  if (exception_) env_->ExceptionClear();
}

SuspendedException::~SuspendedException() {
  if (!exception_) return;
  // Throw may not be called while another exception is pending.
  ClearException(env_);
  env_->Throw(exception_);
  env_->DeleteLocalRef(exception_);
}

}  // namespace vesk::fs
