// The class through which the security natives report errors. Start-up insists on it, so that a
// host that lacks it fails at once rather than at its first error.
#pragma once

#include <jni.h>

#include "fs/common/jni/exceptions.h"
#include "fs/common/jni/members.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {

inline constinit JavaClass mutableErrClass("com/vesk/security/JNISecurity$MutableErr");

// 0, or 1 with no exception pending.
[[nodiscard]] inline int SecurityCacheAndRefClasses(JNIEnv* env) {
  const JavaClass::Loaded loaded = mutableErrClass.Load(env);
  if (loaded == JavaClass::Loaded::kYes) return 0;
  ClearException(env);
  if (loaded == JavaClass::Loaded::kNotFound) {
    TRACE_ERROR(JniCommon, "Could not find Key class %s", mutableErrClass.name());
  } else {
    TRACE_ERROR(JniCommon, "Could not get global ref for class %s", mutableErrClass.name());
  }
  return 1;
}

inline void SecurityUnRefClasses(JNIEnv* env) { mutableErrClass.Unload(env); }

}  // namespace vesk::fs
