#pragma once

#include <cstdlib>
#include <string_view>

#include "fs/client/fileclient/cc/jni/error_value.h"
#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/table_arguments.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {

// One call of a native that administers tables or tablets. They all report a failure as a positive
// number in the error value, and write nothing on success.
class AdminCall {
 public:
  // `operation` names it in traces.
  AdminCall(JNIEnv* env, const char* operation, jlong clntPtr, jobject errorValue)
      : env_(env), operation_(operation), client_(ClientOf(clntPtr)), errorValue_(errorValue) {}

  JNIEnv* env() const { return env_; }
  const char* operation() const { return operation_; }
  VesClient* client() const { return client_; }
  // What has been reported.
  int error() const { return error_; }

  // True for 0. Reports anything else.
  bool Succeeded(int err, std::string_view trailpath = {}) {
    if (err == 0) return true;
    error_ = std::abs(err);
    FillErrorAndTrailPath(env_, error_, errorValue_, trailpath);
    return false;
  }

  // For an argument. Unless it is `usable`, traces `complaint` and reports EINVAL.
  template <typename Argument>
  [[nodiscard]] bool Require(const Argument& usable, const char* complaint) {
    if (usable) return true;
    ClearException(env_);
    TRACE_ERROR(JniCommon, "%s failed, %s", operation_, complaint);
    return Succeeded(EINVAL);
  }

  // The native's result: a message, or the bytes of one.
  template <typename Message>
  jbyteArray Answer(const Message& message) {
    LocalRef bytes = NewByteArray(env_, message);
    if (!bytes) Succeeded(OutOfJavaMemory(env_));
    return bytes.release();
  }

 private:
  JNIEnv* const env_;
  const char* const operation_;
  VesClient* const client_;
  const jobject errorValue_;
  int error_ = 0;
};

}  // namespace vesk::fs
