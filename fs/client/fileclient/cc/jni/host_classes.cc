/*
 * Looks up the constructors of the host's classes, and reports a missing one both in the trace and
 * on standard error.
 */
#include "fs/client/fileclient/cc/jni/host_classes.h"

#include <cstdio>

#include "fs/common/jni/exceptions.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {

bool FindConstructor(JNIEnv* env, JavaConstructor* constructor, const char* className) {
  if (constructor->Find(env)) return true;
  // The failed lookup leaves a Java exception pending, which would hinder the caller's next JNI
  // calls.
  ClearException(env);
  TRACE_ERROR(JniCommon, "Could not find %s constructor", className);
  PrintToHost(std::string("Could not find ") + className + " constructor");
  return false;
}

void PrintToHost(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace vesk::fs
