/*
 * Copies arrays between Java and C++ containers through two templates, Read and Make, which take
 * the JNI functions for the element type as member pointers. Both refuse to work while an
 * exception is pending, because the JNI calls they need are not allowed then. The public functions
 * choose the types, and the message variants go through the byte variants.
 */
#include "fs/common/jni/arrays.h"

#include <google/protobuf/message_lite.h>

#include <limits>

#include "fs/common/jni/exceptions.h"

namespace vesk::fs {
namespace {

// Container's elements must be as wide as Element, because the bits are copied unchanged: an int
// of -1 arrives as 4294967295.
template <typename Container, typename Array, typename Element>
std::optional<Container> Read(JNIEnv* env, Array array,
                              void (JNIEnv::*getRegion)(Array, jsize, jsize, Element*)) {
  if (!array || ExceptionPending(env)) return std::nullopt;
  // Sized before the copy, so the region always fits and needs no bounds exception. An empty array
  // gives an empty container, not nothing.
  Container values(env->GetArrayLength(array), 0);
  (env->*getRegion)(array, 0, values.size(), reinterpret_cast<Element*>(values.data()));
  return values;
}

bool CanAllocate(JNIEnv* env, size_t length) {
  if (ExceptionPending(env)) return false;
  // jsize is a signed 32-bit number. A length of 4294967297 would be cut to 1 and yield an array
  // too short for its data.
  if (length <= std::numeric_limits<jsize>::max()) return true;
  ThrowJava(env, "java/lang/OutOfMemoryError", "too many elements for an array");
  return false;
}

template <typename Container, typename Array, typename Element>
LocalRef<Array> Make(JNIEnv* env, const Container& values, Array (JNIEnv::*allocate)(jsize),
                     void (JNIEnv::*setRegion)(Array, jsize, jsize, const Element*)) {
  if (!CanAllocate(env, values.size())) return {};
  LocalRef array(env, (env->*allocate)(values.size()));
  const auto* elements = reinterpret_cast<const Element*>(values.data());
  // A failed allocation leaves an OutOfMemoryError pending, and the copy must then not be
  // attempted. The null reference tells the caller.
  if (array) (env->*setRegion)(array.get(), 0, values.size(), elements);
  return array;
}

}  // namespace

std::optional<std::string> ReadBytes(JNIEnv* env, jbyteArray array) {
  return Read<std::string>(env, array, &JNIEnv::GetByteArrayRegion);
}

std::optional<std::vector<uint32_t>> ReadInts(JNIEnv* env, jintArray array) {
  return Read<std::vector<uint32_t>>(env, array, &JNIEnv::GetIntArrayRegion);
}

std::optional<std::vector<uint64_t>> ReadLongs(JNIEnv* env, jlongArray array) {
  return Read<std::vector<uint64_t>>(env, array, &JNIEnv::GetLongArrayRegion);
}

bool ReadMessage(JNIEnv* env, jbyteArray array, google::protobuf::MessageLite* message) {
  const std::optional<std::string> bytes = ReadBytes(env, array);
  // `message` is left untouched when there are no bytes to parse.
  return bytes && message->ParseFromString(*bytes);
}

LocalRef<jbyteArray> NewByteArray(JNIEnv* env, std::string_view bytes) {
  return Make(env, bytes, &JNIEnv::NewByteArray, &JNIEnv::SetByteArrayRegion);
}

LocalRef<jbyteArray> NewByteArray(JNIEnv* env, std::span<const uint8_t> bytes) {
  return Make(env, bytes, &JNIEnv::NewByteArray, &JNIEnv::SetByteArrayRegion);
}

LocalRef<jbyteArray> NewByteArray(JNIEnv* env, const google::protobuf::MessageLite& message) {
  // Partial, so a missing required field does not stop the conversion, though ParseFromString
  // would reject it on the way back. The temporary string lives until the copy is done.
  return NewByteArray(env, message.SerializePartialAsString());
}

LocalRef<jintArray> NewIntArray(JNIEnv* env, std::span<const uint32_t> values) {
  return Make(env, values, &JNIEnv::NewIntArray, &JNIEnv::SetIntArrayRegion);
}

LocalRef<jlongArray> NewLongArray(JNIEnv* env, std::span<const uint64_t> values) {
  return Make(env, values, &JNIEnv::NewLongArray, &JNIEnv::SetLongArrayRegion);
}

LocalRef<jobjectArray> NewObjectArray(JNIEnv* env, jclass elementClass, size_t length) {
  // Checked here because the element-class argument keeps this call from going through Make.
  if (!CanAllocate(env, length)) return {};
  return {env, env->NewObjectArray(length, elementClass, nullptr)};
}

}  // namespace vesk::fs
