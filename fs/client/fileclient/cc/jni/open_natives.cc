// Opening, creating and closing files.

#include <cstdlib>
#include <utility>

#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/inode_attributes.h"
#include "fs/client/fileclient/cc/jni/path_arguments.h"
#include "fs/client/fileclient/cc/jni/thread_user.h"
#include "fs/common/base/errors.h"

namespace vesk::fs {
namespace {

// Returned by the creating natives when an argument is refused; the error object then holds
// EINVAL.
constexpr jlong kNoFile = 0;

// What a create does about a regular file that is already at the path. Anything else found there,
// such as a directory, is refused whichever value is given.
enum class IfExists { kFail, kKeep, kTruncate };

// The end of every open: the file as Java's InodeAttributes, or null with the error reported.
jobject Opened(JNIEnv* env, jobject errorValue, const PathResult& result, InodeRef inode) {
  // Callers may pass a client error with either sign: an err of -EACCES is written and tested here
  // as EACCES. When there is an error, the inode is not handed over.
  if (Report(env, errorValue, MadePositive(result)) != 0) return nullptr;
  LocalRef attributes = createInodeAttr(env, *inode);
  if (!attributes) return Fail(env, errorValue, EINVAL, nullptr);
  // Ownership passes only after the attributes exist. Were it handed over earlier, a failure to
  // build them would leave Java with null and no handle through which to close the file.
  HandToJava(std::move(inode));
  return attributes.release();
}

std::vector<uint64_t> ServersOf(JNIEnv* env, jlongArray ipsArr) {
  // A list that cannot be read counts as an empty one, so the open goes on without named servers
  // instead of failing.
  return ReadLongs(env, ipsArr).value_or(std::vector<uint64_t>());
}

// Returns EEXIST, whether or not `inode` is kept, or the error of the truncation.
int TakeOverExisting(const char* path, IfExists ifExists, InodeRef* inode) {
  // The create can report EEXIST without giving an inode, so default attributes stand in and the
  // tests below need no null check.
  const VesClntFileAttr existing = *inode ? (*inode)->fattr() : VesClntFileAttr();
  // The type is tested along with the mode, so that an overwrite or append does not take over a
  // directory.
  if (!existing.isRegular() || ifExists == IfExists::kFail) {
    TRACE_ERROR(JniCommon, "Create failed for file %s, it already exists %s", path,
                existing.isDirectory() ? "as a directory" : "");
    *inode = {};
  } else if (const int err = ifExists == IfExists::kTruncate ? Truncate(*inode) : 0) {
    *inode = {};
    // A failed truncation replaces EEXIST, which tells the caller that the file was found but
    // could not be emptied.
    return std::abs(err);
  }
  return EEXIST;
}

// Creates the file and sorts the outcome: a failure on the way to the parent, a name already
// taken, or success. The error in the result is zero or positive. With kKeep or kTruncate, EEXIST
// can come together with a usable inode, so callers must look at both.
PathResult CreateAtPath(VesClient* client, const char* path, const VesClntFileAttr& fattr,
                        bool createParent, IfExists ifExists, InodeRef* inode) {
  // The split serves the trace alone; a path that cannot be split still goes to Create() below.
  if (const std::optional<SplitPath> split = SplitPath::Of(path)) {
    TRACE_DEBUG(JniCommon, "parent = %s, end = /%s", split->parent, split->name);
  }
  // The sign is dropped first because the comparisons below use positive values; -EEXIST would
  // miss its branch.
  PathResult result = MadePositive(PathsOf(client).Create(path, fattr, createParent, inode));
  // Tested before EEXIST, so that an error from looking up or making the parent is not taken for
  // one about the file itself.
  if (result.FailedIn(PathResult::Step::kLookup)) {
    TRACE_ERROR_UNLESS(result.error == EACCES || result.error == kErrCrossCluster, JniCommon,
                       "create failed, parent mkdir error = %lld", result.error);
  } else if (result.error == EEXIST) {
    // Only the error is replaced; the trail path found by the create stays in the result.
    result.error = TakeOverExisting(path, ifExists, inode);
  } else if (result.error == 0) {
    TRACE_DEBUG(JniCommon, "<VeskClient::create %s, inode %p", path, inode->get());
  }
  return result;
}

// A path that ends in "/" makes only directories, and gives EEXIST if the last was there.
int CreateBelow(VesClient* client, FidMsg dir, std::string_view path, const VesClntFileAttr& fattr,
                InodeRef* inode) {
  bool existed = false;
  // For "a/b/c", "a/b" is made sure of first, `dir` moves along to b, and "c" is left to create
  // there. A name without a slash is created directly in `dir`. The directories get the same
  // attributes as the file.
  if (const size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    if (const int err = MkdirEach(client, path.substr(0, slash), fattr, &dir, &existed)) return err;
    path.remove_prefix(slash + 1);
  }
  // For "a/b/" nothing is left after the last slash, so no file is created and `inode` stays empty
  // even when 0 is returned.
  if (path.empty()) return existed ? EEXIST : 0;
  // Copied into a string because a string_view does not promise a terminating null. The temporary
  // lives until the call returns.
  return client->Create(dir, std::string(path).c_str(), fattr, nullptr, inode);
}

}  // namespace

// The try block encloses the whole body because a C++ exception must not unwind into the Java VM;
// RaiseInJava() takes it over instead. The other natives here do the same. The read_write argument
// has no effect.
VESK_NATIVE jobject Java_com_vesk_fs_jni_VeskClient_open(JNIEnv* env, jobject, jlong clntPtr,
                                                         jstring jpath, jint /*read_write*/,
                                                         jobject errorValue, jobject userInfo) try {
  const UtfChars path(env, jpath);
  if (!VESK_HAS_TEXT(path, "Open failed, could not get path name ",
                     "Open failed, invalid path, path name length of 0")) {
    return Fail(env, errorValue, EINVAL, nullptr);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI Open -- %s", path.c_str());
  VesClient* const client = ClientOf(clntPtr);
  InodeRef inode;
  // A failure to set the user becomes the result's error, which skips the open and reaches Java
  // through the same Opened() call as an error of the open itself.
  PathResult result = {SetThreadUser(env, client, userInfo)};
  if (result.error == 0) {
    result.error = client->Open(path.view(), /*failIfNotRegular=*/true, &inode, &result.trailpath);
  }
  TRACE_DEBUG(JniCommon, "-- Exit JNI Open -- %s, inode %p, err %lld", path.c_str(), inode.get(),
              result.error);
  return Opened(env, errorValue, result, std::move(inode));
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Returns the file as a handle instead of attributes, and tells of errors through the error
// object. The `create` flag has no effect; what happens to an existing file depends on `overwrite`
// and `append`.
VESK_NATIVE jlong Java_com_vesk_fs_jni_VeskClient_create(JNIEnv* env, jobject, jlong cptr,
                                                         jstring jpath, jint mask, jint mode,
                                                         jboolean /*create*/, jboolean append,
                                                         jboolean overwrite, jshort replication,
                                                         jlong blockSize, jboolean createParent,
                                                         jobject errorValue, jobject userInfo) try {
  const UtfChars path(env, jpath);
  if (!VESK_HAS_TEXT(path, "Create failed, could not get path name",
                     "Create failed, invalid path, NULL string")) {
    return Fail(env, errorValue, EINVAL, kNoFile);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI Create -- %s", path.c_str());
  VesClient* const client = ClientOf(cptr);
  VesClntFileAttr fattr = NewEntryAttr(mask, mode, blockSize);
  // Set here because NewEntryAttr() takes no replication.
  fattr.replication = replication;
  // Overwrite wins: with both flags true the existing file is truncated, and with neither the
  // create fails if the name is taken.
  const IfExists ifExists = overwrite ? IfExists::kTruncate
                            : append  ? IfExists::kKeep
                                      : IfExists::kFail;

  InodeRef inode;
  PathResult result = {SetThreadUser(env, client, userInfo)};
  if (result.error == 0) {
    result = CreateAtPath(client, path.c_str(), fattr, createParent, ifExists, &inode);
  }
  // The returned error is not acted upon, unlike in Opened(): for an existing file that was kept
  // or truncated, Java gets EEXIST in the error object and a handle as well.
  Report(env, errorValue, result);
  TRACE_DEBUG(JniCommon, " -- Exit JNI Create -- %s", path.c_str());
  return HandToJava(std::move(inode));
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Creates a file below a parent given by its fid. `filename` may be a relative path, whose
// directories are made on the way. The error object is written only on failure, so after a success
// it holds what the caller left in it.
VESK_NATIVE jlong Java_com_vesk_fs_jni_VeskClient_createFid(JNIEnv* env, jobject, jlong clntPtr,
                                                            jstring pfidname, jstring filename,
                                                            jint mask, jint mode, jlong chunkSize,
                                                            jobject errorValue,
                                                            jobject userInfo) try {
  const UtfChars parent(env, pfidname), file(env, filename);
  // The second check runs only if the first passes, so a bad call traces one message.
  if (!VESK_HAS_TEXT(parent, "createFid failed, could not extract parent fid",
                     "createFid failed, invalid fid, FID name length of 0") ||
      !VESK_HAS_TEXT(file, "createFid failed, could not extract filename",
                     "createFid failed, invalid file, file name length of 0")) {
    return Fail(env, errorValue, EINVAL, kNoFile);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI createFid -- parent fid = %s, file = %s", parent.c_str(),
              file.c_str());
  VesClient* const client = ClientOf(clntPtr);
  FidMsg dir;
  InodeRef inode;
  int err = EnterAtFid(env, client, userInfo, parent, &dir);
  if (err == 0) {
    err = CreateBelow(client, dir, file.view(), NewEntryAttr(mask, mode, chunkSize), &inode);
  }
  if (err != 0) {
    FillErrorAndTrailPath(env, std::abs(err), errorValue);
    TRACE_ERROR(JniCommon, "createFid failed for pfid %s, file %s", parent.c_str(), file.c_str());
    // An error comes without a file here, EEXIST included. This differs from create, which can
    // return an existing file along with that error.
    inode = {};
  }
  TRACE_DEBUG(JniCommon, "-- Exit JNI createFid -- parent fid %s, file %s, inode %p, err %lld",
              parent.c_str(), file.c_str(), inode.get(), std::abs(err));
  return HandToJava(std::move(inode));
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Opens a file by name in the directory given by its fid, passing the client the servers listed in
// `ipsArr`.
VESK_NATIVE jobject Java_com_vesk_fs_jni_VeskClient_openFid(JNIEnv* env, jobject, jlong clntPtr,
                                                            jstring pfidname, jstring filename,
                                                            jlongArray ipsArr, jobject errorValue,
                                                            jobject userInfo) try {
  const UtfChars parent(env, pfidname), file(env, filename);
  if (!VESK_HAS_TEXT(parent, "openFid failed, could not extract parent fid",
                     "openFid failed, invalid fid, FID name length of 0") ||
      !VESK_HAS_TEXT(file, "openFid failed, could not extract filename",
                     "openFid failed, invalid file, file name length of 0")) {
    return Fail(env, errorValue, EINVAL, nullptr);
  }
  const std::vector<uint64_t> servers = ServersOf(env, ipsArr);
  TRACE_DEBUG(JniCommon, " -- Enter JNI openFid -- parent fid = %s, file = %s, numIPs = %lld",
              parent.c_str(), file.c_str(), servers.size());
  VesClient* const client = ClientOf(clntPtr);
  FidMsg dir;
  InodeRef inode;
  int err = EnterAtFid(env, client, userInfo, parent, &dir);
  if (err == 0) err = client->OpenFid(dir, file.c_str(), servers, &inode);
  TRACE_DEBUG(JniCommon,
              "-- Exit JNI openFid -- parent fid %s, file %s, numIPs %lld, inode %p, err %lld",
              parent.c_str(), file.c_str(), servers.size(), inode.get(), std::abs(err));
  // Only the error is filled in, so no trail path from the client reaches Java. Opened() makes the
  // error positive.
  return Opened(env, errorValue, {err}, std::move(inode));
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Here the fid names the file itself and not its parent, and the caller supplies the chunk size
// and file size. The client call returns the inode directly, so `err` covers only setting the user
// and parsing the fid.
VESK_NATIVE jobject Java_com_vesk_fs_jni_VeskClient_openFidWithParams(
    JNIEnv* env, jobject, jlong clntPtr, jstring fidname, jlongArray ipsArr, jlong chunkSize,
    jlong fileSize, jobject errorValue, jobject userInfo) try {
  const UtfChars text(env, fidname);
  if (!VESK_HAS_TEXT(text, "openFidWithParams failed, could not extract fid",
                     "openFidWithParams failed, invalid fid, FID name length of 0")) {
    return Fail(env, errorValue, EINVAL, nullptr);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI openFidWithParams -- fid = %s", text.c_str());
  VesClient* const client = ClientOf(clntPtr);
  FidMsg fid;
  InodeRef inode;
  const int err = EnterAtFid(env, client, userInfo, text, &fid);
  if (err == 0) inode = client->OpenFidWithParams(fid, ServersOf(env, ipsArr), chunkSize, fileSize);
  TRACE_DEBUG(JniCommon, "-- Exit JNI openFidWithParams -- %s, inode %p, err %lld", text.c_str(),
              inode.get(), std::abs(err));
  return Opened(env, errorValue, {err}, std::move(inode));
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_closeFile(JNIEnv* env, jclass, jlong clntPtr,
                                                           jlong filePtr) try {
  // Takes back the ownership that HandToJava() gave away, so Java must not use or close the handle
  // again after this call.
  InodeRef inode(ClientOf(clntPtr), InodeOf(filePtr));
  // Copied before the close, because the trace after it still needs the name when the inode may be
  // gone.
  const std::string name = NameOf(inode.get());
  TRACE_DEBUG(JniCommon, " -- Enter JNI closeFile -- %s", name);
  const int err = inode.Close();
  TRACE_DEBUG(JniCommon, " -- Exit JNI closeFile -- %s", name);
  GT.Dump(/*shouldLock=*/true);
  // The error is returned as a negative number, whichever sign Close() used: both 5 and -5 become
  // -5, and success stays 0.
  return -std::abs(err);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Fills `inoAttr` from the open inode and returns the file size, or -1 on failure. There is no
// error object, so the reason is at most traced.
VESK_NATIVE jlong Java_com_vesk_fs_jni_VeskClient_getAttrs(JNIEnv* env, jclass, jlong /*clntPtr*/,
                                                           jlong filePtr, jobject inoAttr) try {
  // Borrowed for the call: no InodeRef is made, so the handle stays open and remains Java's.
  const Inode* const inode = InodeOf(filePtr);
  if (!inode) {
    TRACE_ERROR(JniCommon, "getAttrs: null inode");
    return -1;
  }
  if (!inoAttr) {
    TRACE_ERROR(JniCommon, "getAttrs: null attr for file %s", inode->name());
    return -1;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI inode getAttrs -- %s ", inode->name());
  const jlong size = GetInodeAttrFieldIDs(env, inoAttr, *inode).value_or(-1);
  TRACE_DEBUG(JniCommon, " -- Exit JNI inode getAttrs -- %s fileSize = %llu", inode->name(), size);
  return size;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
