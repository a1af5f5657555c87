// Inspecting entries, listing directories and changing attributes.

#include <utility>

#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/client/fileclient/cc/jni/fid_text.h"
#include "fs/client/fileclient/cc/jni/file_status.h"
#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/host_classes.h"
#include "fs/client/fileclient/cc/jni/path_arguments.h"
#include "fs/client/fileclient/cc/jni/thread_user.h"
#include "fs/common/base/errors.h"
#include "fs/common/compress/compression_type.h"

namespace vesk::fs {
namespace {

using Step = PathResult::Step;

// In the mask of setattr, where it hides ServerMtimeBit: the path is the text of a file id.
constexpr int kPathIsFidBit = 0x400;
// A mode, uid or gid that is not being set.
constexpr int kNoValue = -1;
// Stands for an argument that could not be read or matched. It is negative, which keeps it apart
// from positive error numbers such as EINVAL.
constexpr int kBadArgument = -1;

// Lists `path` into `entries`. They are cleared inside the callback, so that each run of it starts
// from an empty list. A failed lookup of the directory is traced at debug level, and a failure of
// the listing itself as an error.
PathResult List(VesClient* client, const char* path, const ListOptions& options,
                std::vector<VesClntFileAttr>* entries) {
  PathResult result = WithFidOrPath(client, path, [&](const FidMsg& dir) {
    entries->clear();
    return client->ReaddirPlus(dir, path, entries, options);
  });
  if (result.FailedIn(Step::kLookup)) {
    TRACE_DEBUG(JniCommon, "readdirplus: LookupFid rpc failed for dir %s, error = %lld", path,
                result.error);
  } else if (result.error != 0) {
    TRACE_ERROR(JniCommon, "readdirplus failed for dir %s, error = %s(%lld)", path,
                STRERROR(result.error), result.error);
  }
  return result;
}

// EINVAL when the path of an entry would be too long. `statuses` is set only on success, and not
// even then if Java has no room for it.
int DescribeEntries(JNIEnv* env, const FileStatusMaker& maker, std::string dir,
                    const std::vector<VesClntFileAttr>& entries, LocalRef<jobjectArray>* statuses) {
  LocalRef array = NewObjectArray(env, JNIFileStatusClass.get(), entries.size());
  if (!array) {
    // The caller goes on to make JNI calls when it reports the result, and most of those are not
    // allowed while an exception is pending.
    ClearException(env);
    TRACE_ERROR(JniCommon, "readdirplus failed, could not create new object array for dir %s", dir);
    return 0;
  }
  // Gives one separator in either case: "/" and "a" make "/a", and "/d" and "a" make "/d/a".
  if (!dir.ends_with('/')) dir += '/';
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string path = dir + entries[i].name;
    // One path that is too long fails the whole listing. The array built so far is dropped with
    // its reference, and `statuses` stays null.
    if (path.size() >= PathNameMaxLen) return EINVAL;
    TRACE_DEBUG(JniCommon, "readdirplus: name = %s, type = %lld, Creating JNIFileStatus obj", path,
                entries[i].fileType);
    // The reference is released at the end of each round, so a large directory does not pile up
    // local references. An entry whose object cannot be made leaves a null element in the array,
    // and the loop goes on.
    if (const LocalRef status = maker.createJNIFileStatus(path, entries[i])) {
      env->SetObjectArrayElement(array.get(), i, status.get());
    } else {
      TRACE_ERROR(JniCommon, "readdirplus failed, could not create JNIFileStatus object for %s",
                  path);
    }
  }
  *statuses = std::move(array);
  return 0;
}

// Fetches the attributes of `path` into `fattr`, which may be used only when the result carries no
// error. A failed lookup is traced at debug level only.
PathResult Inspect(VesClient* client, const char* path, VesClntFileAttr* fattr) {
  PathResult result = PathsOf(client).LookupAttr(path, fattr);
  if (result.FailedIn(Step::kLookup)) {
    TRACE_DEBUG(JniCommon, "getattr: File %s, LookupFid rpc error = %lld", path, result.error);
  } else if (result.error != 0) {
    TRACE_ERROR(JniCommon, "getattr failed for file %s, rpc error %s(%lld)", path,
                STRERROR(result.error), result.error);
  }
  return result;
}

// Turns the names into ids in `change`. Each name has three cases: text that cannot be read ends
// the search with kBadArgument, a name that was not given leaves its id at kNoValue, and any other
// is looked up. With a user and no group, uid is set, gid stays -1 and the result is 0.
int FindOwner(JNIEnv* env, jstring juser, jstring jgroup, VesClntFileAttr* change) {
  change->uid = change->gid = kNoValue;
  const UtfChars user(env, juser);
  if (user.failed()) {
    TRACE_ERROR(JniCommon, "GetUid failed, could not get username from java string ");
    return kBadArgument;
  }
  // An error in the user's name returns before the group is looked at.
  if (const int err = user ? GetUid(user.c_str(), &change->uid) : 0) return err;
  const UtfChars group(env, jgroup);
  if (group.failed()) {
    TRACE_ERROR(JniCommon, "GetGid failed, could not get groupname from java string ");
    return kBadArgument;
  }
  return group ? GetGid(group.c_str(), &change->gid) : 0;
}

// Finds the number of a compressor by trying each name in turn. Without a name it succeeds and
// leaves `*type` as the caller set it.
int FindCompressor(JNIEnv* env, jstring compressionName, uint8_t* type) {
  if (!compressionName) return 0;
  const UtfChars name(env, compressionName);
  // A null string has returned above, so no text here means that reading it failed.
  if (!name) {
    TRACE_ERROR(JniCommon, "GetCompressionId failed, could not get name from java string ");
    return kBadArgument;
  }
  // `*type` is itself the counter, so a match leaves the right number in place, while a miss
  // leaves MaxVal + 1, which must not be used. MaxVal has to stay below 255, or the 8-bit counter
  // would wrap to 0 and an unknown name would loop forever.
  for (*type = 0; *type <= CompressionType::MaxVal; ++*type) {
    if (name.view() == CompressionName(*type)) return 0;
  }
  TRACE_ERROR(JniCommon, "get compressorType failed, invalid compression type");
  return kBadArgument;
}

// Applies `change` to a file named by its id or by its path. With a path, the mode decides what a
// final link means: a change of owner alone, with mode -1, lands on the link, while a change of
// owner and mode together puts both on its target.
PathResult Change(VesClient* client, const char* path, bool pathIsFid,
                  const VesClntFileAttr& change) {
  TRACE_DEBUG(JniCommon, "setattr: File %s, mode %o", path, change.mode);
  const auto apply = [&](const FidMsg& fid) { return client->SetAttr(fid, change); };
  PathResult result;
  if (pathIsFid) {
    FidMsg fid;
    // Text that is no file id returns before any request is sent and without a trace from here.
    if (const int err = createFidFromStr(path, &fid)) return {err};
    result.error = apply(fid);
  } else {
    // A link has an owner and times of its own, but no mode.
    result = PathsOf(client).WithFid(path, /*resolveLast=*/change.mode != kNoValue, apply);
  }
  if (result.FailedIn(Step::kLookup)) {
    TRACE_DEBUG(JniCommon, "setattr: File %s, LookupFid rpc error = %lld", path, result.error);
  } else if (result.error != 0) {
    TRACE_ERROR(JniCommon, "setattr failed for file %s, %s(%lld)", path, STRERROR(result.error),
                result.error);
  }
  return result;
}

}  // namespace

// Returns the target of a link as a Java string, or null with the error in `errorValue`.
VESK_NATIVE jstring Java_com_vesk_fs_jni_VeskClient_readlink(JNIEnv* env, jobject, jlong clntPtr,
                                                             jstring jpath,
                                                             jobject errorValue) try {
  const UtfChars path(env, jpath);
  if (!VESK_HAS_TEXT(path, "readlink failed, could not get path name",
                     "readlink failed, invalid path, path name length of 0")) {
    // Empty text is reported as EINVAL, while a path whose text could not be had passes 0. Java
    // gets null in both cases.
    return Fail(env, errorValue, path ? EINVAL : 0, nullptr);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI readlink -- %s", path.c_str());
  VesClient* const client = ClientOf(clntPtr);
  std::string target;
  const auto read = [&](const FidMsg& link) { return client->Readlink(link, &target); };
  // The last name must stay unresolved, because the link itself is to be read and not what it
  // points at.
  const PathResult result = PathsOf(client).WithFid(path.c_str(), /*resolveLast=*/false, read);
  if (result.FailedIn(Step::kLookup)) {
    TRACE_DEBUG(JniCommon, "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)",
                path.c_str(), STRERROR(result.error), result.error);
  } else if (result.error != 0) {
    TRACE_ERROR(JniCommon, "readlink failed for file %s, rpc error %s(%lld)", path.c_str(),
                STRERROR(result.error), result.error);
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI readlink -- %s", path.c_str());
  // The string is made only after a result of 0. release() gives up the wrapper's hold, so the
  // reference is still valid when the JVM receives it.
  return Report(env, errorValue, result) == 0 ? NewJavaString(env, target).release() : nullptr;
} catch (const std::exception& failure) {
  // A C++ exception must not unwind into the JVM, so it is turned into a Java one. The locals of
  // the function are already destroyed when a handler of this kind runs, and only the parameters
  // can still be used.
  return RaiseInJava(env, failure);
}

// Returns one status object per entry. An empty directory gives an array of length 0, while null
// means an error or a lack of Java memory for the array.
VESK_NATIVE jobjectArray Java_com_vesk_fs_jni_VeskClient_readdirplus(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jboolean showVols, jboolean needSlashVesk,
    jboolean showHidden, jstring authority, jobject errorValue, jobject userInfo) try {
  const UtfChars path(env, jpath);
  if (!VESK_HAS_TEXT(path, "readdirplus failed: Could not get name",
                     "readdirplus failed, invalid path, path name length of 0")) {
    // Unlike readlink and getattr, this reports EINVAL for a missing path as well as for an empty
    // one.
    return Fail(env, errorValue, EINVAL, nullptr);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI readdirplus -- %s", path.c_str());
  VesClient* const client = ClientOf(clntPtr);
  const ListOptions options = {.showVols = showVols != JNI_FALSE,
                               .showHidden = showHidden != JNI_FALSE,
                               .dontCacheFids = true};
  std::vector<VesClntFileAttr> entries;
  LocalRef<jobjectArray> statuses;
  // Each step from here runs only if the ones before it left the error at 0. The user comes first,
  // so that a failure to set it stops the call before the directory is read.
  PathResult result = {SetThreadUser(env, client, userInfo)};
  if (result.error == 0) result = List(client, path.c_str(), options, &entries);
  if (result.error == 0) {
    const FileStatusMaker maker(env, client, needSlashVesk, authority);
    // Only the error is replaced. The rest of the result stays as the successful listing left it.
    result.error = DescribeEntries(env, maker, path.c_str(), entries, &statuses);
  }
  Report(env, errorValue, result);
  TRACE_DEBUG(JniCommon, " -- Exit JNI readdirplus -- %s", path.c_str());
  return statuses.release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Returns the status object of one path, or null when the user cannot be set or the path cannot be
// inspected.
VESK_NATIVE jobject Java_com_vesk_fs_jni_VeskClient_getattr(JNIEnv* env, jobject, jlong clntPtr,
                                                            jstring jpath, jboolean needSlashVesk,
                                                            jstring authority, jobject errorValue,
                                                            jobject userInfo) try {
  const UtfChars path(env, jpath);
  if (!VESK_HAS_TEXT(path, "getattr failed, could not get name",
                     "getattr failed, invalid path, path name length of 0")) {
    return Fail(env, errorValue, path ? EINVAL : 0, nullptr);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI getattr -- %s", path.c_str());
  VesClient* const client = ClientOf(clntPtr);
  VesClntFileAttr fattr;
  LocalRef<jobject> status;
  PathResult result = {SetThreadUser(env, client, userInfo)};
  if (result.error == 0) result = Inspect(client, path.c_str(), &fattr);
  // The sign is normalised before reporting, so Java sees a positive number. `fattr` is read only
  // after a result of 0, since it may not be filled otherwise.
  if (Report(env, errorValue, MadePositive(result)) == 0) {
    status = FileStatusMaker(env, client, needSlashVesk, authority)
                 .createJNIFileStatus(path.view(), fattr);
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI getattr -- %s", path.c_str());
  return status.release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Changes the attributes of one entry and gives the outcome twice, as the return value and in
// `errorValue`. A path whose text cannot be had is the exception: it returns -1 and leaves
// `errorValue` untouched.
VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_setattr(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jint mask, jstring user, jstring group,
    jlong mtime, jlong atime, jint mode, jshort replication, jboolean canCompress,
    jstring compressionName, jlong chunkSize, jboolean wireSecurityEnabled, jobject errorValue,
    jobject userInfo) try {
  const UtfChars path(env, jpath);
  if (!VESK_HAS_TEXT(path, "setattr failed, could not get name",
                     "setattr failed, invalid path, path name length of 0")) {
    return path ? Report(env, errorValue, {EINVAL}) : kBadArgument;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI setattr -- %s", path.c_str());
  // The bit is taken out so that the attributes do not carry it as a request to set a server time.
  // For a mask of 0x401, `change` gets 0x1, while the full mask is tested further down and still
  // says that the path is an id.
  VesClntFileAttr change = NewEntryAttr(mask & ~kPathIsFidBit, mode, chunkSize, canCompress);
  change.replication = replication;
  change.mtime = mtime;
  change.atime = atime;
  change.wireSecurityEnabled = wireSecurityEnabled;

  VesClient* const client = ClientOf(clntPtr);
  PathResult result = {SetThreadUser(env, client, userInfo)};
  // Names are resolved before Change(), so an unknown user, group or compressor leaves the file
  // untouched.
  if (result.error == 0) result.error = FindOwner(env, user, group, &change);
  if (result.error == 0) {
    // Without a compressor name, the type that NewEntryAttr() put into `change` stands.
    result.error = FindCompressor(env, compressionName, &change.compressorType);
  }
  // The masked value turns into a bool here: 0x400 becomes true and 0 becomes false.
  if (result.error == 0) result = Change(client, path.c_str(), mask & kPathIsFidBit, change);
  TRACE_DEBUG(JniCommon, " -- Exit JNI setattr -- %s", path.c_str());
  return Report(env, errorValue, result);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
