// The host's classes of which the file natives make objects. VeskClient.init loads them.
#pragma once

#include <string>

#include "fs/common/jni/members.h"

namespace vesk::fs {

inline constinit JavaClass JNIFileStatusClass("com/vesk/fs/jni/JNIFileStatus");
inline constinit JavaClass veskblockLocationClass("com/vesk/fs/jni/JNIBlockLocation");
inline constinit JavaClass inodeAttrClass("com/vesk/fs/jni/InodeAttributes");
inline constinit JavaClass stringClass("java/lang/String");
// The only one that a host may lack.
inline constinit JavaClass fsStatusClass("com/vesk/fs/jni/JNIFsStatus");

// JavaConstructor::Find() that leaves no exception pending. A missing constructor means that the
// host's classes are of another version, which is traced and also printed.
[[nodiscard]] bool FindConstructor(JNIEnv* env, JavaConstructor* constructor,
                                   const char* className);

// For a message that must reach the host's standard error now, although tracing buffers that.
void PrintToHost(const std::string& text);

}  // namespace vesk::fs
