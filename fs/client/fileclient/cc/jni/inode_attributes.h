// Java's InodeAttributes: the handle of an open file, and what the client has cached about it.
// Neither function leaves an exception pending.
#pragma once

#include <jni.h>

#include <optional>

#include "fs/common/jni/references.h"

namespace vesk::fs {

class Inode;

// Null, after a trace, when the object cannot be made.
LocalRef<jobject> createInodeAttr(JNIEnv* env, const Inode& inode);

// Refreshes an existing object, handle included. Returns the size of the file, or nothing when a
// field is missing. A size is not a verdict: a server may report one that reads as negative here.
std::optional<jlong> GetInodeAttrFieldIDs(JNIEnv* env, jobject iattr, const Inode& inode);

}  // namespace vesk::fs
