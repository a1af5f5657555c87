// Owners of JNI references. All of them may be destroyed while an exception is pending.
#pragma once

#include <jni.h>

#include <utility>

namespace vesk::fs {

// Records the process's JVM, for threads that Java did not start. The library cannot ask for it,
// since it does not link against the JVM. Creating a GlobalRef records it too.
void RememberJavaVm(JNIEnv* env);

// The calling thread's environment. One of the library's own threads is attached as a daemon, and
// is detached when it ends. Returns JNI_OK or the JVM's error; JNI_ERR before RememberJavaVm().
[[nodiscard]] int AttachThisThread(JNIEnv** env);

// A local reference, which may be null. It belongs to the thread of `env`.
template <typename T = jobject>
class LocalRef {
 public:
  LocalRef() = default;
  LocalRef(JNIEnv* env, T ref) : env_(env), ref_(ref) {}
  LocalRef(LocalRef&& other) noexcept : env_(other.env_), ref_(other.release()) {}
  LocalRef& operator=(LocalRef other) noexcept {
    std::swap(env_, other.env_);
    std::swap(ref_, other.ref_);
    return *this;
  }
  ~LocalRef() {
    if (ref_) env_->DeleteLocalRef(ref_);
  }

  explicit operator bool() const { return ref_ != nullptr; }
  T get() const { return ref_; }
  // For a native's result.
  [[nodiscard]] T release() { return std::exchange(ref_, nullptr); }

 private:
  JNIEnv* env_ = nullptr;
  T ref_ = nullptr;
};

template <typename T = jobject>
LocalRef<T> ObjectField(JNIEnv* env, jobject object, jfieldID field) {
  return {env, static_cast<T>(env->GetObjectField(object, field))};
}

// `index` must lie within the array.
template <typename T = jobject>
LocalRef<T> ObjectElement(JNIEnv* env, jobjectArray array, jsize index) {
  return {env, static_cast<T>(env->GetObjectArrayElement(array, index))};
}

// Keeps an object alive across calls and threads. Any thread may destroy it.
class GlobalRef {
 public:
  GlobalRef() = default;
  // Empty for a null `object`, and when the JVM has no memory.
  GlobalRef(JNIEnv* env, jobject object);
  GlobalRef(GlobalRef&& other) noexcept : ref_(other.release()) {}
  GlobalRef& operator=(GlobalRef other) noexcept {
    std::swap(ref_, other.ref_);
    return *this;
  }
  ~GlobalRef();

  // Takes back what release() gave away.
  static GlobalRef Adopt(jobject globalRef);

  explicit operator bool() const { return ref_ != nullptr; }
  jobject get() const { return ref_; }
  [[nodiscard]] jobject release() { return std::exchange(ref_, nullptr); }

 private:
  jobject ref_ = nullptr;
};

// Room for `capacity` local references, all deleted at its end. Declare it before any LocalRef
// that is made within it. False, with an exception pending, when the JVM has no memory.
class LocalFrame {
 public:
  LocalFrame(JNIEnv* env, jint capacity)
      : env_(env), pushed_(env->PushLocalFrame(capacity) == JNI_OK) {}
  LocalFrame(const LocalFrame&) = delete;
  LocalFrame& operator=(const LocalFrame&) = delete;
  ~LocalFrame() {
    if (pushed_) env_->PopLocalFrame(nullptr);
  }

  explicit operator bool() const { return pushed_; }

 private:
  JNIEnv* const env_;
  const bool pushed_;
};

}  // namespace vesk::fs
