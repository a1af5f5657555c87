// What the natives of JNISecurity share: above all, how they tell Java about a failure.
#pragma once

#include <jni.h>

#include <string_view>

#include "fs/common/jni/arrays.h"
#include "fs/common/security/security.h"

namespace vesk::fs {

inline Security& TheSecurity() { return *Security::GetSecurityInstance(); }

// Calls errobj.SetValue(value). A null object, or one without that method, receives nothing.
void SetMutableInt(JNIEnv* env, jobject errobj, int value);

// Reports `err` and gives the null that goes with it.
inline jbyteArray FailWith(JNIEnv* env, jobject errobj, int err) {
  SetMutableInt(env, errobj, err);
  return nullptr;
}

// The bytes of `result`, a message or a string, unless `err` is a failure.
template <typename Result>
jbyteArray BytesOrError(JNIEnv* env, jobject errobj, int err, const Result& result) {
  return err != 0 ? FailWith(env, errobj, err) : NewByteArray(env, result).release();
}

// Throws an IllegalArgumentException that names the native.
void ThrowBadArgument(JNIEnv* env, std::string_view native, std::string_view complaint);

inline constexpr std::string_view kNullClusterName = "NULL cluster name argument";

}  // namespace vesk::fs
