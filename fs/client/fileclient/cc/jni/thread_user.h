#pragma once

#include <jni.h>

namespace vesk::fs {

class VesClient;

// Makes the calling thread act for the user that `userInfo` describes, until it is told otherwise.
// A null object, one that is not impersonated, and a client that does not allow impersonation all
// give it the identity of the process.
//
// Returns 0, -EACCES when the user is refused, or -1 when the object lacks a method or one of them
// threw; only that exception is left pending. A failure leaves the identity as it was.
[[nodiscard]] int SetThreadUser(JNIEnv* env, VesClient* client, jobject userInfo);

}  // namespace vesk::fs
