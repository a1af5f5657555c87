// Making, removing and renaming entries.

#include <cstdlib>

#include "fs/client/fileclient/cc/jni/fid_text.h"
#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/path_arguments.h"
#include "fs/client/fileclient/cc/jni/thread_user.h"
#include "fs/common/base/errors.h"

namespace vesk::fs {
namespace {

// Makes the directories and logs the outcome. `fid` is an output and is read for the trace only
// after success; the caller reports the result to Java.
PathResult MakeDirectories(VesClient* client, const char* path, const VesClntFileAttr& fattr,
                           bool createParent, FidMsg* fid) {
  // The sign is dropped before the error is compared with kErrCrossCluster, so the test below sees
  // the form that Java will get.
  PathResult result = MadePositive(PathsOf(client).Mkdirs(path, fattr, createParent, fid));
  if (result.error != 0) {
    // A path that leads to another cluster is not logged as an error. The result still carries the
    // code and the trail path to the caller.
    TRACE_ERROR_UNLESS(result.error == kErrCrossCluster, JniCommon,
                       "mkdirs failed for %s, error %lld", path, result.error);
    return result;
  }
  TRACE_DEBUG(JniCommon,
              "mkdirs created %s, compress = %s, mask = %o mode = %o, Fid = %llu.%llu.%llu, "
              "chunkSize = %llu",
              path, fattr.canCompress ? "true" : "false", fattr.mask, fattr.mode,
              VESK_FID_ARGS(*fid), fattr.chunkSize);
  return result;
}

// Gives the whole of `path` when it cannot be split, as for a name without directories. The view
// owns nothing, so the text behind `path` must outlive it.
std::string_view LastName(const char* path) {
  const std::optional<SplitPath> split = SplitPath::Of(path);
  return split ? split->name : path;
}

// A server removes only a plain name, so the directories that lead to it are walked first. A null
// `path` stands for all that `dir` holds.
int RemoveTreeBelow(VesClient* client, const FidMsg& dir, const char* path) {
  // SplitPath is tried only on a real path, so a null one takes the same branch as a path that
  // cannot be split.
  const std::optional<SplitPath> split = path ? SplitPath::Of(path) : std::nullopt;
  // Handles two cases: a null `path`, for all that `dir` holds, and a single name directly below
  // `dir`.
  if (!split) return client->Rmdirs(dir, path);
  FidMsg parent;
  // The walk begins at `dir`, not at the root. For a/b/c it goes through a and b, and c is then
  // removed below b. The last name of the walk is itself a directory to enter, hence resolveLast.
  const int err =
      client->LookupFid(split->parent, &parent, {.resolveLast = true, .startFid = &dir});
  // If the parent is not found, nothing is removed and the lookup's error is returned.
  return err != 0 ? err : client->Rmdirs(parent, split->name);
}

// Passes the whole path to CreateSymlink and sorts its errors for the log. `target` is handed on
// as it is, without a look at whether it exists.
PathResult MakeSymlink(VesClient* client, const char* path, const char* target,
                       const VesClntFileAttr& dirAttr, bool createParent) {
  // The split serves only the trace; a path that cannot be split still goes on to CreateSymlink.
  if (const std::optional<SplitPath> split = SplitPath::Of(path)) {
    TRACE_DEBUG(JniCommon, "start = %s, end = /%s", path, split->name);
    TRACE_DEBUG(JniCommon, "parent = %s, end = /%s", split->parent, split->name);
  }
  PathResult result = PathsOf(client).CreateSymlink(path, target, dirAttr, createParent);
  // A failure on the way to the parent is logged apart from one in making the link, and only there
  // is kErrCrossCluster kept out of the error log.
  if (result.FailedIn(PathResult::Step::kLookup)) {
    TRACE_ERROR_UNLESS(result.error == kErrCrossCluster, JniCommon,
                       "createsymlink: File %s, TraverseAndCreateDirs rpc error = %lld", path,
                       result.error);
  } else if (result.error != 0) {
    TRACE_ERROR(JniCommon, "createsymlink failed for file %s, rpc error %s(%lld)", path,
                STRERROR(result.error), result.error);
  }
  return result;
}

}  // namespace

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_mkdirs(JNIEnv* env, jobject, jlong clntPtr,
                                                        jstring jpath, jint mask, jint mode,
                                                        jboolean compress, jlong chunkSize,
                                                        jobject errorValue, jboolean needFid,
                                                        jboolean createParent,
                                                        jobject userInfo) try {
  const UtfChars path(env, jpath);
  // The two messages are for a string that could not be read and for an empty one. Both end in
  // EINVAL, before the client is used.
  if (!VESK_HAS_TEXT(path, "mkdirs failed, could not get name",
                     "mkdirs failed, invalid path, path name length of 0")) {
    return Fail(env, errorValue, EINVAL, EINVAL);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI mkdirs -- %s", path.c_str());
  VesClient* const client = ClientOf(clntPtr);
  FidMsg fid;
  // The user comes first, since the directories are to be made in that user's name. If this fails,
  // its error is the result and nothing is made.
  PathResult result = {SetThreadUser(env, client, userInfo)};
  if (result.error == 0) {
    result = MakeDirectories(client, path.c_str(), NewEntryAttr(mask, mode, chunkSize, compress),
                             createParent, &fid);
  }
  // Called on success as well, because this is also how the new fid reaches Java. A null pointer
  // says that the caller did not ask for it.
  FillErrorAndTrailPath(env, result.error, errorValue, result.trailpath, needFid ? &fid : nullptr);
  TRACE_DEBUG(JniCommon, " -- Exit JNI mkdirs -- %s", path.c_str());
  return result.error;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Makes directories below a parent given by its fid, and returns the fid of the last one as text.
// Null means an error, which is then in `errorValue`.
VESK_NATIVE jstring Java_com_vesk_fs_jni_VeskClient_mkdirsFid(
    JNIEnv* env, jobject, jlong clntPtr, jstring pfidname, jstring dirname, jint mask, jint mode,
    jboolean compress, jlong chunkSize, jobject errorValue, jobject userInfo) try {
  const UtfChars parent(env, pfidname), path(env, dirname);
  if (!VESK_HAS_TEXT(parent, "mkdirsFid failed, could not extract parent fid",
                     "mkdirsFid failed, invalid fid, FID name length of 0") ||
      !VESK_HAS_TEXT(path, "mkdirsFid failed, could not extract dirname",
                     "mkdirsFid failed, invalid directory, directory name length of 0")) {
    return Fail(env, errorValue, EINVAL, nullptr);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI mkdirsFid -- parent fid = %s, dir = %s", parent.c_str(),
              path.c_str());
  std::string_view names = path.view();
  // Takes off one slash, so that "a/b/" becomes "a/b" and does not end in an empty name. `names`
  // is only a view into `path`.
  if (names.ends_with('/')) names.remove_suffix(1);

  VesClient* const client = ClientOf(clntPtr);
  FidMsg dir;
  // `dir` is first the parent. EnterAtFid also takes the user, so there is no separate
  // SetThreadUser call here.
  int err = EnterAtFid(env, client, userInfo, parent, &dir);
  // `dir` goes in as the place to start and comes out as the last directory made; its fid is the
  // one returned below.
  if (err == 0) err = MkdirEach(client, names, NewEntryAttr(mask, mode, chunkSize, compress), &dir);
  // Must come before the comparison with kErrCrossCluster and before the report, which both expect
  // a code without a sign.
  err = std::abs(err);
  if (err != 0) {
    TRACE_ERROR_UNLESS(err == kErrCrossCluster, JniCommon,
                       "mkdirsFid failed for fid %s, dir %s, error %lld", parent.c_str(),
                       path.c_str(), err);
  }
  TRACE_DEBUG(JniCommon, "-- Exit JNI mkdirsFid -- parent fid %s, dir %s, err %lld", parent.c_str(),
              path.c_str(), err);
  if (err != 0) return Fail(env, errorValue, err, nullptr);
  return NewJavaString(env, FidText(dir)).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_remove(JNIEnv* env, jobject, jlong clntPtr,
                                                        jstring jpath, jboolean recursive,
                                                        jobject errorValue, jobject userInfo) try {
  const UtfChars path(env, jpath);
  if (!VESK_HAS_TEXT(path, "remove failed, could not get path name ",
                     "remove failed, invalid path, path name length of 0")) {
    // The error object gets EINVAL in both cases, but the return value differs: -1 for a path that
    // could not be read, EINVAL for an empty one.
    return Fail(env, errorValue, EINVAL, path ? EINVAL : -1);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI remove -- %s", path.c_str());
  VesClient* const client = ClientOf(clntPtr);
  const auto removal = recursive ? PathOps::Removal::kTree : PathOps::Removal::kEntry;
  // A removal must not run as the wrong user, so it is tried only after the user has been set.
  PathResult result = {SetThreadUser(env, client, userInfo)};
  if (result.error == 0) result = PathsOf(client).Remove(path.c_str(), removal);
  TRACE_DEBUG(JniCommon, " -- Exit JNI remove -- %s", path.c_str());
  return Report(env, errorValue, result);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Removes a tree below a directory given by its fid. A null `dirname` asks for all that the
// directory holds, the null case of RemoveTreeBelow.
VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_removeFid(JNIEnv* env, jobject, jlong clntPtr,
                                                           jstring pfidname, jstring dirname,
                                                           jobject errorValue,
                                                           jobject userInfo) try {
  const UtfChars parent(env, pfidname), path(env, dirname);
  // The text of `dirname` is checked only when one was passed. An empty string is an error and is
  // not treated like null, which would remove far more.
  if (!VESK_HAS_TEXT(parent, "removeFid failed, could not extract parent fid",
                     "removeFid failed, invalid parent fid, FID name length of 0") ||
      (dirname &&
       !VESK_HAS_TEXT(path, "removeFid failed, could not extract dirname",
                      "removeFid failed, invalid directory, directory name length of 0"))) {
    return Fail(env, errorValue, EINVAL, EINVAL);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI removeFid -- parent fid = %s", parent.c_str());
  VesClient* const client = ClientOf(clntPtr);
  FidMsg dir;
  // Refuses a last name that does not stand for an entry before the user is set or a fid is looked
  // up. LastName is used so that a longer path is judged by its end.
  int err = path && !NamesAnEntry(LastName(path.c_str())) ? EINVAL : 0;
  if (err == 0) err = EnterAtFid(env, client, userInfo, parent, &dir);
  // Runs only when both steps before it gave 0, because `dir` has no usable fid otherwise.
  if (err == 0) err = RemoveTreeBelow(client, dir, path.c_str());
  err = std::abs(err);
  if (err != 0) {
    TRACE_ERROR_UNLESS(err == kErrCrossCluster, JniCommon, "removeFid failed for %s, error %lld",
                       parent.c_str(), err);
  }
  TRACE_DEBUG(JniCommon, "-- Exit JNI removeFid -- parent fid %s, err %lld", parent.c_str(), err);
  return Report(env, errorValue, {err});
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_rename(JNIEnv* env, jobject, jlong clntPtr,
                                                        jstring jsrc, jstring jdst,
                                                        jobject errorValue, jobject userInfo) try {
  const UtfChars src(env, jsrc), dst(env, jdst);
  if (!VESK_HAS_TEXT(src, "rename failed, could not get name",
                     "rename failed, invalid source, NULL source path name") ||
      !VESK_HAS_TEXT(dst, "rename failed, could not get name",
                     "rename failed, invalid destination, NULL destination path name")) {
    // -1 when either string could not be read, EINVAL when both were read but one is empty. Unlike
    // in remove, the same code goes into the error object and the return value.
    return Report(env, errorValue, {src && dst ? EINVAL : -1});
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI rename -- %s <-> %s", src.c_str(), dst.c_str());
  VesClient* const client = ClientOf(clntPtr);
  // As in the other calls, an error here becomes the result and the rename is not tried.
  PathResult result = {SetThreadUser(env, client, userInfo)};
  if (result.error == 0) result = PathsOf(client).Rename(src.c_str(), dst.c_str());
  TRACE_DEBUG(JniCommon, " -- Exit JNI rename -- %s <-> %s", src.c_str(), dst.c_str());
  return Report(env, errorValue, result);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Returns nothing, so Java learns of a failure only from `errorValue` or from an exception. The
// target comes before the name of the link in the arguments, the reverse of MakeSymlink.
VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_createSymlink(
    JNIEnv* env, jobject, jlong clntPtr, jstring jtarget, jstring src, jboolean createParent,
    jint mask, jint mode, jlong chunkSize, jobject errorValue, jobject userInfo) try {
  const UtfChars target(env, jtarget), path(env, src);
  if (!VESK_HAS_TEXT(target, "Open failed, Could not get target name",
                     "createsymlink failed, invalid path, path name length of 0") ||
      !VESK_HAS_TEXT(
          path,
          "Open failed, Could not get the character represention of the symlink name from Java",
          "createsymlink failed, invalid path, path name length of 0")) {
    return FillErrorAndTrailPath(env, EINVAL, errorValue);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI CreateSymlink -- %s -> %s", path.c_str(), target.c_str());
  VesClient* const client = ClientOf(clntPtr);
  PathResult result = {SetThreadUser(env, client, userInfo)};
  if (result.error == 0) {
    // The attributes are for directories that may have to be made above the link, not for the link
    // itself.
    result = MakeSymlink(client, path.c_str(), target.c_str(), NewEntryAttr(mask, mode, chunkSize),
                         createParent);
  }
  Report(env, errorValue, result);
  TRACE_DEBUG(JniCommon, " -- Exit JNI CreateSymlink -- %s -> %s", path.c_str(), target.c_str());
} catch (const std::exception& failure) {
  // No value to return here, but the exception still has to be stopped before it reaches the JVM.
  RaiseInJava(env, failure);
}

}  // namespace vesk::fs
