/*
 * Holds the steps that natives share when they are given paths, names or fids: setting the user,
 * finding the target, running the operation and reporting its outcome. Errors keep the sign they
 * came with unless MadePositive() is applied. No state is kept between calls.
 */
#include "fs/client/fileclient/cc/jni/path_arguments.h"

#include <algorithm>
#include <cstdlib>

#include "fs/client/fileclient/cc/jni/fid_text.h"
#include "fs/client/fileclient/cc/jni/thread_user.h"

namespace vesk::fs {

int Report(JNIEnv* env, jobject errorValue, const PathResult& result) {
  FillErrorAndTrailPath(env, result.error, errorValue, result.trailpath);
  return result.error;
}

PathResult MadePositive(PathResult result) {
  result.error = std::abs(result.error);
  return result;
}

VesClntFileAttr NewEntryAttr(int mask, int mode, uint64_t chunkSize, bool canCompress) {
  VesClntFileAttr fattr;
  fattr.mask = mask;
  fattr.mode = mode;
  fattr.chunkSize = chunkSize;
  fattr.canCompress = canCompress;
  return fattr;
}

int EnterAtFid(JNIEnv* env, VesClient* client, jobject userInfo, const UtfChars& text,
               FidMsg* fid) {
  // The user comes first; if that fails, `fid` is left untouched.
  if (const int err = SetThreadUser(env, client, userInfo)) return err;
  return createFidFromStr(text.c_str(), fid);
}

PathResult WithFidOrPath(VesClient* client, const char* path,
                         const std::function<int(const FidMsg&)>& operation) {
  FidMsg fid;
  if (!getFidFromName(path, &fid)) {
    return PathsOf(client).WithFid(path, /*resolveLast=*/true, operation);
  }
  // The operation may run several times, so it must bear repetition.
  for (StaleRetry stale(client);;) {
    const int err = operation(fid);
    if (!stale.ShouldRetry(err, {path})) return {err};
  }
}

int MkdirEach(VesClient* client, std::string_view names, const VesClntFileAttr& fattr, FidMsg* dir,
              bool* existed) {
  // For "a/b" the names are [0,1) and [2,3). Testing `begin == 0` lets an empty `names` through
  // once.
  for (size_t begin = 0, end = 0; end < names.size() || begin == 0; begin = end + 1) {
    end = std::min(names.find('/', begin), names.size());
    const std::string name(names.substr(begin, end - begin));
    // EEXIST comes without a fid when the name is taken by something other than a directory.
    std::optional<FidMsg> child;
    const int err = client->Mkdir(*dir, name.c_str(), fattr, &child);
    // The fid decides, not the error: EEXIST with a fid means the directory is there, and the walk
    // goes on.
    if (!child) return err;
    *dir = *child;
    if (existed) *existed = err == EEXIST;
  }
  return 0;
}

}  // namespace vesk::fs
