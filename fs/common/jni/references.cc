/*
 * Remembers the process's JVM and uses it to give the calling thread an environment, which is how
 * a GlobalRef can delete its reference on whatever thread destroys it.
 */
#include "fs/common/jni/references.h"

#include <atomic>

namespace vesk::fs {
namespace {

std::atomic<JavaVM*> jvm = nullptr;

// The JVM would keep a record of a thread that ended attached for ever.
struct DetachAtThreadEnd {
  ~DetachAtThreadEnd() { jvm.load()->DetachCurrentThread(); }
};

}  // namespace

void RememberJavaVm(JNIEnv* env) {
  JavaVM* vm = nullptr;
  if (!jvm && env->GetJavaVM(&vm) == JNI_OK) jvm = vm;
}

int AttachThisThread(JNIEnv** env) {
  JavaVM* const vm = jvm;
  if (!vm) return JNI_ERR;
  void** const out = reinterpret_cast<void**>(env);
  if (vm->GetEnv(out, JNI_VERSION_1_6) == JNI_OK) return JNI_OK;
  const int result = vm->AttachCurrentThreadAsDaemon(out, nullptr);
  if (result == JNI_OK) {
    // Constructed once per thread, and only where this function did the attaching: a thread that
    // was attached already has returned above and is not detached here.
    thread_local DetachAtThreadEnd detach;
  }
  return result;
}

GlobalRef::GlobalRef(JNIEnv* env, jobject object) {
  if (!object) return;
  RememberJavaVm(env);
  ref_ = env->NewGlobalRef(object);
}

GlobalRef::~GlobalRef() {
  JNIEnv* env = nullptr;
  if (ref_ && AttachThisThread(&env) == JNI_OK) env->DeleteGlobalRef(ref_);
}

GlobalRef GlobalRef::Adopt(jobject globalRef) {
  GlobalRef owner;
  owner.ref_ = globalRef;
  return owner;
}

}  // namespace vesk::fs
