// The handle that opentable gives Java, as the table natives check it.
#pragma once

#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/table/table.h"

namespace vesk::fs {

// Null unless there is a client and `filePtr` is an open, valid table.
inline Table* TableOf(jlong clntPtr, jlong filePtr) {
  return clntPtr ? Table::Check(ClientOf(clntPtr), InodeOf(filePtr)) : nullptr;
}

// For the natives that ignore their client handle.
inline Table* TableOf(jlong filePtr) { return Table::Check(nullptr, InodeOf(filePtr)); }

// True for the first caller after a buffered put of the table was lost.
inline bool FlushFailed(Table& table) { return table.puts().check_and_clear_periodic_flush(); }

// For traces. All zeros for no handle.
inline const FidMsg& FidOf(jlong filePtr) {
  return filePtr ? InodeOf(filePtr)->primaryFid() : FidMsg::default_instance();
}

}  // namespace vesk::fs
