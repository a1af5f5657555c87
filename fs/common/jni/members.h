// Classes, fields and methods, looked up by name once. Everything here is thread-safe, takes no
// lock (a lookup may run Java code), and is meant for objects at namespace scope. A failed lookup
// leaves the JVM's exception pending, and is tried again on the next use.
#pragma once

#include <jni.h>

#include <atomic>
#include <memory>

#include "fs/common/jni/exceptions.h"
#include "fs/common/jni/references.h"

namespace vesk::fs {

inline constexpr char kStringSignature[] = "Ljava/lang/String;";

// Looks up members of one class. After a failure it asks the JVM nothing more and returns null.
class MemberLookup {
 public:
  MemberLookup(JNIEnv* env, jclass type) : env_(env), type_(type) {}

  jfieldID Field(const char* name, const char* signature);
  jmethodID Method(const char* name, const char* signature);

  // The name of the member that was not found; null while all is well.
  const char* missing() const { return missing_; }

 private:
  JNIEnv* const env_;
  const jclass type_;
  const char* missing_ = nullptr;
};

// The ids of a group of members. Hosts may pass objects of any class that has them, and an id is
// good for one class only, so there is a group for each class met. `Ids` is written like this:
//
//   struct RangeIds {
//     explicit RangeIds(MemberLookup& in) : from(in.Field("from", "J")), to(in.Field("to", "J")) {}
//     jfieldID from, to;
//   };
//   IdCache<RangeIds> rangeIds;
template <typename Ids>
class IdCache {
 public:
  // The ids for `object`, which is not null; they last as long as the process. Null when its class
  // lacks a member, whose name is then stored in `missing`.
  const Ids* For(JNIEnv* env, jobject object, const char** missing = nullptr) {
    for (const Group* group = newest_; group; group = group->older) {
      if (env->IsInstanceOf(object, static_cast<jclass>(group->type.get()))) return &group->ids;
    }
    return Add(env, object, missing);
  }

 private:
  struct Group {
    Ids ids;
    GlobalRef type;  // Also keeps the class, and so the ids, from being unloaded.
    const Group* older;
  };

  // Threads that race here add a group each, which does no harm.
  const Ids* Add(JNIEnv* env, jobject object, const char** missing) {
    const LocalRef type(env, env->GetObjectClass(object));
    MemberLookup lookup(env, type.get());
    const Ids ids(lookup);
    if (missing) *missing = lookup.missing();
    if (lookup.missing()) return nullptr;
    std::unique_ptr<Group> group(new Group{ids, GlobalRef(env, type.get()), newest_});
    if (!group->type) return nullptr;
    while (!newest_.compare_exchange_weak(group->older, group.get())) {
    }
    return &group.release()->ids;
  }

  std::atomic<const Group*> newest_ = nullptr;
};

// IdCache::For() for a native that throws nothing: null, with no exception pending, for a null
// object and for one whose class lacks a member.
template <typename Ids>
const Ids* IdsOf(JNIEnv* env, IdCache<Ids>& cache, jobject object, const char** missing = nullptr) {
  if (!object) return nullptr;
  const Ids* ids = cache.For(env, object, missing);
  if (!ids) ClearException(env);
  return ids;
}

// A class that the library knows by name, written with slashes.
class JavaClass {
 public:
  constexpr explicit JavaClass(const char* name) : name_(name) {}

  enum class Loaded { kYes, kNotFound, kNoReference };

  // Finds the class unless it is held already. Only a thread that Java called has the host's class
  // loader.
  [[nodiscard]] Loaded Load(JNIEnv* env);
  // Null unless it is held.
  jclass get() const { return type_; }
  // Nobody may be using it.
  void Unload(JNIEnv* env);

  const char* name() const { return name_; }

 private:
  const char* const name_;
  std::atomic<jclass> type_ = nullptr;
};

// One constructor of such a class.
class JavaConstructor {
 public:
  constexpr JavaConstructor(JavaClass* type, const char* signature)
      : type_(type), signature_(signature) {}

  // Loads the class if need be. False when it or the constructor is missing.
  [[nodiscard]] bool Find(JNIEnv* env);

  // After Find(). The arguments must have the types of the signature. Null when an exception is or
  // becomes pending.
  template <typename... Args>
  LocalRef<jobject> New(JNIEnv* env, Args... args) const {
    if (env->ExceptionCheck()) return {};
    LocalRef object(env, env->NewObject(type_->get(), id_, args...));
    if (env->ExceptionCheck()) return {};
    return object;
  }

 private:
  JavaClass* const type_;
  const char* const signature_;
  std::atomic<jmethodID> id_ = nullptr;
};

}  // namespace vesk::fs
