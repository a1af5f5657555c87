/*
 * Resolves Java classes and the ids of their members through JNI, holding a loaded class by a
 * global reference until Unload().
 */
#include "fs/common/jni/members.h"

namespace vesk::fs {

jfieldID MemberLookup::Field(const char* name, const char* signature) {
  // The first failed lookup leaves an exception pending, and JNI forbids further lookups until it
  // is cleared.
  if (missing_) return nullptr;
  const jfieldID id = env_->GetFieldID(type_, name, signature);
  if (!id) missing_ = name;
  return id;
}

jmethodID MemberLookup::Method(const char* name, const char* signature) {
  if (missing_) return nullptr;
  const jmethodID id = env_->GetMethodID(type_, name, signature);
  if (!id) missing_ = name;
  return id;
}

JavaClass::Loaded JavaClass::Load(JNIEnv* env) {
  if (type_) return Loaded::kYes;
  const LocalRef found(env, env->FindClass(name_));
  if (!found) return Loaded::kNotFound;
  const auto held = static_cast<jclass>(env->NewGlobalRef(found.get()));
  if (!held) return Loaded::kNoReference;
  jclass none = nullptr;
  // Of two threads that race here, the loser deletes its own reference; type_ holds the winner's,
  // so both report kYes.
  if (!type_.compare_exchange_strong(none, held)) env->DeleteGlobalRef(held);
  return Loaded::kYes;
}

void JavaClass::Unload(JNIEnv* env) {
  if (const jclass held = type_.exchange(nullptr)) env->DeleteGlobalRef(held);
}

bool JavaConstructor::Find(JNIEnv* env) {
  if (type_->Load(env) != JavaClass::Loaded::kYes) return false;
  if (!id_) id_ = env->GetMethodID(type_->get(), "<init>", signature_);
  return id_ != nullptr;
}

}  // namespace vesk::fs
