// Java's InodeAttributes: the handle of an open file, and what the client has cached about it.
// Neither function leaves an exception pending.
#pragma once

#include <jni.h>

#include "fs/common/jni/references.h"

namespace vesk::fs {

class Inode;

// Null, after a trace, when the object cannot be made.
LocalRef<jobject> createInodeAttr(JNIEnv* env, const Inode& inode);

// Refreshes an existing object. Returns the size of the file, or -1 when a field is missing.
jlong GetInodeAttrFieldIDs(JNIEnv* env, jobject iattr, const Inode& inode);

}  // namespace vesk::fs
