// The object through which most natives report: any class with the fields `error`, `fileptr`,
// `trailpath` and `fid`. Java resets it before a call; the natives only ever write.
//
// A null object receives nothing, and neither does a field that its class lacks. These may be
// called while an exception is pending, and leave it so.
#pragma once

#include <jni.h>

#include <string_view>

namespace vesk::fs {

class FidMsg;

// Stores `error` as it is unless that is 0, `trailpath` with kErrCrossCluster unless it is empty,
// and `fid` whenever it is given.
void FillErrorAndTrailPath(JNIEnv* env, int error, jobject errorValue,
                           std::string_view trailpath = {}, const FidMsg* fid = nullptr);

// False when nothing was stored, for want of an object or of its field.
bool FillFilePtr(JNIEnv* env, jobject errorValue, jlong filePtr);

}  // namespace vesk::fs
