// The objects that Java holds by address. It owns their lifetimes, and is trusted with them.
#pragma once

#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/jni/native.h"

namespace vesk::fs {

inline VesClient* ClientOf(jlong clntPtr) { return FromHandle<VesClient>(clntPtr); }
inline Inode* InodeOf(jlong filePtr) { return FromHandle<Inode>(filePtr); }

// The reference becomes Java's, which ends it with closeFile. 0 for an empty one.
inline jlong HandToJava(InodeRef inode) { return ToHandle(inode.release()); }

// For traces.
inline std::string NameOf(const Inode* inode) { return inode ? inode->name() : "(nil)"; }

}  // namespace vesk::fs
