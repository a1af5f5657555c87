// What the natives that take paths and names have in common.
#pragma once

#include <functional>
#include <string_view>

#include "fs/client/fileclient/cc/core/path_ops.h"
#include "fs/client/fileclient/cc/jni/error_value.h"
#include "fs/common/jni/strings.h"
#include "fs/common/trace/trace.h"

// Whether the UtfChars `text` is there and not empty. If not, one of the two messages is traced. A
// macro, so that the trace names the native's own line.
#define VESK_HAS_TEXT(text, whenMissing, whenEmpty) \
  [&] {                                             \
    if (!(text)) {                                  \
      TRACE_ERROR(JniCommon, whenMissing);          \
    } else if ((text).empty()) {                    \
      TRACE_ERROR(JniCommon, whenEmpty);            \
    }                                               \
    return !(text).empty();                         \
  }()

namespace vesk::fs {

inline PathOps PathsOf(VesClient* client) { return {client, Module::JniCommon}; }

// Writes the outcome to the error object, and returns its error.
int Report(JNIEnv* env, jobject errorValue, const PathResult& result);

// Ends a native with an error in the error object: `return Fail(env, errorValue, EINVAL, nullptr)`.
template <typename Result>
Result Fail(JNIEnv* env, jobject errorValue, int error, Result result) {
  FillErrorAndTrailPath(env, error, errorValue);
  return result;
}

// For the natives that never report a negative error.
PathResult MadePositive(PathResult result);

// The attributes of something new, of which `mask` selects those beyond the mode.
VesClntFileAttr NewEntryAttr(int mask, int mode, uint64_t chunkSize, bool canCompress = true);

// The start of a native that is given a file id instead of a path: SetThreadUser(), then the parse.
[[nodiscard]] int EnterAtFid(JNIEnv* env, VesClient* client, jobject userInfo, const UtfChars& text,
                             FidMsg* fid);

// PathOps::WithFid() that follows a final link, and also takes a path that begins with
// VeskFidPrefix.
PathResult WithFidOrPath(VesClient* client, const char* path,
                         const std::function<int(const FidMsg&)>& operation);

// Makes sure of each directory of the relative path `names`, starting in `dir` and moving it along.
// An empty name is sent like any other. Returns 0 or an error; `existed` tells of the last one.
[[nodiscard]] int MkdirEach(VesClient* client, std::string_view names, const VesClntFileAttr& fattr,
                            FidMsg* dir, bool* existed = nullptr);

}  // namespace vesk::fs
