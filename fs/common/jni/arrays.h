// Arrays between Java and the library. Input is copied out and never written back, so that Java
// may use the rest of a shared array meanwhile.
#pragma once

#include <jni.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/common/jni/references.h"

namespace google::protobuf {
class MessageLite;
}

namespace vesk::fs {

// 0 for a null array.
inline jsize LengthOf(JNIEnv* env, jarray array) { return array ? env->GetArrayLength(array) : 0; }

// ---- Reading. The result is nothing for a null array, and while an exception is pending.

std::optional<std::string> ReadBytes(JNIEnv* env, jbyteArray array);
// Java's numbers are signed, but what crosses in bulk (ids, addresses) is not.
std::optional<std::vector<uint32_t>> ReadInts(JNIEnv* env, jintArray array);
std::optional<std::vector<uint64_t>> ReadLongs(JNIEnv* env, jlongArray array);

// False also when the bytes are not such a message.
[[nodiscard]] bool ReadMessage(JNIEnv* env, jbyteArray array,
                               google::protobuf::MessageLite* message);

// ---- Making. The result is null when an exception is or becomes pending.

LocalRef<jbyteArray> NewByteArray(JNIEnv* env, std::string_view bytes);
LocalRef<jbyteArray> NewByteArray(JNIEnv* env, std::span<const uint8_t> bytes);
LocalRef<jbyteArray> NewByteArray(JNIEnv* env, const google::protobuf::MessageLite& message);
LocalRef<jintArray> NewIntArray(JNIEnv* env, std::span<const uint32_t> values);
LocalRef<jlongArray> NewLongArray(JNIEnv* env, std::span<const uint64_t> values);
// Of nulls.
LocalRef<jobjectArray> NewObjectArray(JNIEnv* env, jclass elementClass, size_t length);

}  // namespace vesk::fs
