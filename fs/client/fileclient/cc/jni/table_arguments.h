// Reading what Java passes to the table natives. None of it is trusted: every count and reference
// is checked. These natives answer with error numbers, so nothing here leaves an exception pending.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "fs/common/jni/native.h"

namespace vesk::fs {

class RowConstraint;

inline constexpr char kBytesSignature[] = "[B";
inline constexpr char kConstraintSignature[] = "Lcom/vesk/fs/jni/VeskRowConstraint;";

// The capacity of the local frame in which one row is read or built.
inline constexpr jint kReferencesPerRow = 16;

// Turns the exception of an allocation that the JVM has just refused into ENOMEM.
[[nodiscard]] inline int OutOfJavaMemory(JNIEnv* env) {
  ClearException(env);
  return ENOMEM;
}

// Nothing when the field is null.
inline std::optional<std::string> BytesField(JNIEnv* env, jobject object, jfieldID field) {
  return ReadBytes(env, ObjectField<jbyteArray>(env, object, field).get());
}

// Puts and constraints list their cells or columns in one array, family after family.
struct FamilySlot {
  jint id;
  jint count;  // How many of the array's next elements belong to it.
};

// The first `numFamilies` entries of `ids` and `counts`. Nothing when there are not so many, when a
// number is negative, or when the counts ask for more than `elements` has. Null arrays are empty.
std::optional<std::vector<FamilySlot>> ReadFamilySlots(JNIEnv* env, jint numFamilies, jintArray ids,
                                                       jintArray counts, jobjectArray elements);

// Fills `rowConstraint` from a VeskRowConstraint. False when that is null or contradicts itself.
[[nodiscard]] bool SetRowConstraint(JNIEnv* env, jobject rowConstraintObj,
                                    RowConstraint* rowConstraint, bool setMaxVersions);

}  // namespace vesk::fs
