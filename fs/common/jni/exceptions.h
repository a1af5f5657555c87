// Java exceptions as native code meets them. While one is pending, the only JNI calls allowed are
// those that release something; and after every call of a Java method one must ask.
#pragma once

#include <jni.h>

#include <exception>

#include "fs/common/jni/references.h"

namespace vesk::fs {

inline bool ExceptionPending(JNIEnv* env) { return env->ExceptionCheck(); }

// True if there was one to clear.
bool ClearException(JNIEnv* env);

// For a native that throws nothing: `made` as it is, without the exception that made it null.
template <typename T>
LocalRef<T> Quietly(JNIEnv* env, LocalRef<T> made) {
  if (!made) ClearException(env);
  return made;
}

// Throws a new `className`, written with slashes. Throws nothing if there is no such class, or
// if an exception is pending already.
void ThrowJava(JNIEnv* env, const char* className, const char* message);

// Converts to the zero of any result type; Java never sees it.
struct IgnoredResult {
  template <typename T>
  operator T() const {
    return T{};
  }
};

// For a native's handler: a C++ exception must not unwind into the JVM, so it continues as an
// OutOfMemoryError or a RuntimeException.
IgnoredResult RaiseInJava(JNIEnv* env, const std::exception& failure);

// Sets a pending exception aside while it lives, so that JNI calls can be made meanwhile.
class SuspendedException {
 public:
  explicit SuspendedException(JNIEnv* env);
  SuspendedException(const SuspendedException&) = delete;
  SuspendedException& operator=(const SuspendedException&) = delete;
  ~SuspendedException();

 private:
  JNIEnv* const env_;
  const jthrowable exception_;
};

}  // namespace vesk::fs
