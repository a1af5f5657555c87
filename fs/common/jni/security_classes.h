// The class through which the security natives report errors. Start-up insists on it, so that a
// host that lacks it fails at once rather than at its first error.
#pragma once

#include <jni.h>

#include "fs/common/jni/exceptions.h"
#include "fs/common/jni/members.h"

namespace vesk::fs {

inline constinit JavaClass mutableErrClass("com/vesk/security/JNISecurity$MutableErr");

// 0, or 1 with no exception pending.
[[nodiscard]] inline int SecurityCacheAndRefClasses(JNIEnv* env) {
  if (mutableErrClass.Load(env) == JavaClass::Loaded::kYes) return 0;
  ClearException(env);
  return 1;
}

inline void SecurityUnRefClasses(JNIEnv* env) { mutableErrClass.Unload(env); }

}  // namespace vesk::fs
