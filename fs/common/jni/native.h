// What every file of natives includes. A native is defined in namespace vesk::fs like this:
//
//   VESK_NATIVE jint Java_com_vesk_fs_jni_Page_decompress(JNIEnv* env, jobject page) try {
//     ...
//   } catch (const std::exception& failure) {
//     return RaiseInJava(env, failure);
//   }
//
// One that can throw nothing is marked by having no handler.
#pragma once

#include <jni.h>

#include <cstdint>
#include <exception>

#include "fs/common/jni/arrays.h"
#include "fs/common/jni/exceptions.h"
#include "fs/common/jni/members.h"
#include "fs/common/jni/references.h"
#include "fs/common/jni/strings.h"

#define VESK_NATIVE extern "C" JNIEXPORT

namespace vesk::fs {

// A build with tests has what javac derives from the host's classes, so that a native whose
// signature differs from its Java declaration does not compile.
#if __has_include("java_declarations.h")
#include "java_declarations.h"
#endif

// Java holds a native object by its address; 0 is none.
inline jlong ToHandle(const void* object) { return reinterpret_cast<intptr_t>(object); }

template <typename T>
T* FromHandle(jlong handle) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(handle));
}

}  // namespace vesk::fs
