// Mounting volumes, linking to them and taking snapshots. These are for administration: a `user`
// selects the credentials of the request with no check of whether the caller may impersonate.

#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/path_arguments.h"
#include "fs/client/fileclient/cc/jni/thread_user.h"
#include "fs/common/base/errors.h"

namespace vesk::fs {
namespace {

constexpr int kBadArgument = -1;

// A `user` that was given but cannot be had must not turn into the thread's identity.
int EnterAs(JNIEnv* env, VesClient* client, jobject userInfo, const UtfChars& user) {
  return user.failed() ? kBadArgument : SetThreadUser(env, client, userInfo);
}

int FindParent(VesClient* client, const SplitPath& path, const char* user, FidMsg* parent) {
  return client->LookupFid(path.parent, parent, {.resolveLast = true, .username = user});
}

int Mount(VesClient* client, const char* volume, const char* path, const char* user, int mode) {
  const std::optional<SplitPath> split = SplitPath::Of(path);
  if (!split) return kBadArgument;
  FidMsg parent;
  if (const int err = FindParent(client, *split, user, &parent)) {
    TRACE_DEBUG(JniCommon, "mountVolume: LookupFid failed for %s, error = %lld", path, err);
    return err;
  }
  const int err = client->MountVolume(parent, split->name, path, volume, user, mode);
  if (err != 0) {
    TRACE_ERROR(JniCommon, ": Could not mount volume %s at %s, error = %lld", volume, path, err);
  }
  return err;
}

// The mount point's name in the directory that the caller gives by its id. A path without a "/" has
// its first character where the "/" would stand, and the rest is the name; an empty one has none.
const char* MountEntryOf(const char* path) {
  if (const std::optional<SplitPath> split = SplitPath::Of(path)) return split->name;
  return *path == '\0' ? nullptr : AfterFirstChar(path);
}

int Unmount(VesClient* client, const char* volume, const char* path, const char* user,
            const FidMsg& parent) {
  const char* const entry = MountEntryOf(path);
  if (!entry) return kBadArgument;
  const int err = client->UnmountVolume(parent, entry, volume, user);
  if (err != 0) {
    TRACE_ERROR(JniCommon, "unmount volume failed, could not unmount volume at %serror %s(%lld)",
                path, STRERROR(err), err);
  }
  return err;
}

int Link(VesClient* client, const char* volume, const char* path, bool writeable, bool hidden) {
  const SplitPath split = *SplitPath::Of(path);
  FidMsg parent;
  if (const int err = FindParent(client, split, nullptr, &parent)) {
    TRACE_DEBUG(JniCommon, "createVolLink: LookupFid failed for %s, error = %lld", path, err);
    return err;
  }
  const int err = client->createVolLink(volume, parent, split.name, writeable, hidden);
  if (err != 0) {
    TRACE_ERROR(JniCommon, "createVolLink failed for link %s, error %s(%lld)", path, STRERROR(err),
                err);
  }
  return err;
}

int Unlink(VesClient* client, const char* path) {
  const std::optional<SplitPath> split = SplitPath::Of(path);
  if (!split) return kBadArgument;
  FidMsg parent;
  if (const int err = FindParent(client, *split, nullptr, &parent)) {
    TRACE_DEBUG(JniCommon, "deleteLink: LookupFid failed for %s, error = %lld", path, err);
    return kBadArgument;
  }
  const int err = client->deleteVolLink(parent, split->name);
  if (err != 0) {
    TRACE_ERROR(JniCommon, "deleteVolLink failed for volumeLink %s, error %lld", path, err);
  }
  return err;
}

// The path cache would lead to the volume for a moment after its link has gone.
int ForgetPathIfRemoved(VesClient* client, const UtfChars& path, int err) {
  if (err == 0) client->fidCache().PurgeFidCacheEntries({path.view()});
  return err;
}

}  // namespace

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_mountVolume(JNIEnv* env, jobject, jlong clntPtr,
                                                             jstring vName, jstring mName,
                                                             jstring juser, jobject userInfo,
                                                             jint mode) try {
  const UtfChars volume(env, vName), path(env, mName), user(env, juser);
  if (!volume) {
    TRACE_ERROR(JniCommon, "volume mount failed, could not get volume name");
    return kBadArgument;
  }
  if (!path) {
    TRACE_ERROR(JniCommon, "mount failed for volume %s, could not get mount point name",
                volume.c_str());
    return kBadArgument;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI mountVolume -- %s", volume.c_str());
  VesClient* const client = ClientOf(clntPtr);
  int err = EnterAs(env, client, userInfo, user);
  if (err == 0) err = Mount(client, volume.c_str(), path.c_str(), user.c_str(), mode);
  TRACE_DEBUG(JniCommon, " -- Exit JNI mountVolume -- %s", volume.c_str());
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_unmountVolume(JNIEnv* env, jobject, jlong clntPtr,
                                                               jstring vName, jstring mName,
                                                               jstring juser, jint pCid,
                                                               jint pCinum, jint pUniq,
                                                               jobject userInfo) try {
  const UtfChars volume(env, vName), path(env, mName), user(env, juser);
  if (!volume || !path) {
    TRACE_ERROR(JniCommon, "unmount volume failed, could not get %s name",
                volume ? "mount point" : "volume");
    return kBadArgument;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI unmountVolume -- %s (path %s)", volume.c_str(),
              path.c_str());
  VesClient* const client = ClientOf(clntPtr);
  int err = EnterAs(env, client, userInfo, user);
  if (err == 0) {
    err = Unmount(client, volume.c_str(), path.c_str(), user.c_str(), MakeFid(pCid, pCinum, pUniq));
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI unmountVolume -- %s", volume.c_str());
  return ForgetPathIfRemoved(client, path, err);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_createVolLink(JNIEnv* env, jobject, jlong clntPtr,
                                                               jstring volName, jstring volLink,
                                                               jboolean writeable, jboolean hidden,
                                                               jobject userInfo) try {
  const UtfChars volume(env, volName), path(env, volLink);
  if (!volume) {
    TRACE_ERROR(JniCommon, "createVolLink failed, could not extract volume name");
    return kBadArgument;
  }
  if (!path) {
    TRACE_ERROR(JniCommon, "createVolLink failed for volume %s, could not extract volLink",
                volume.c_str());
    return kBadArgument;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI createVolLink -- volume %s, volLink %s", volume.c_str(),
              path.c_str());
  if (!SplitPath::Of(path.c_str())) {
    TRACE_ERROR(JniCommon, "createVolLink failed for volume %s, Invalid path", path.c_str());
    return kBadArgument;
  }
  VesClient* const client = ClientOf(clntPtr);
  int err = SetThreadUser(env, client, userInfo);
  if (err == 0) err = Link(client, volume.c_str(), path.c_str(), writeable, hidden);
  TRACE_DEBUG(JniCommon, " -- Exit JNI createVolLink  -- volume %s ", volume.c_str());
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_deleteVolLink(JNIEnv* env, jobject, jlong clntPtr,
                                                               jstring volLink,
                                                               jobject userInfo) try {
  const UtfChars path(env, volLink);
  if (!path) {
    TRACE_ERROR(JniCommon, "deleteVolLink failed, could not extract volume name");
    return kBadArgument;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI deleteVolLink -- volLink %s", path.c_str());
  VesClient* const client = ClientOf(clntPtr);
  int err = SetThreadUser(env, client, userInfo);
  if (err == 0) err = Unlink(client, path.c_str());
  TRACE_DEBUG(JniCommon, " -- Exit JNI deleteVolLink  -- volLink %s", path.c_str());
  return ForgetPathIfRemoved(client, path, err);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jstring Java_com_vesk_fs_jni_VeskClient_getMountPath(JNIEnv* env, jobject,
                                                                 jlong clntPtr, jstring juser,
                                                                 jint pCid, jint pCinum, jint pUniq,
                                                                 jobject userInfo) try {
  TRACE_DEBUG(JniCommon, " -- Enter JNI getMountPath -- %lld.%lld.%lld", pCid, pCinum, pUniq);
  VesClient* const client = ClientOf(clntPtr);
  const UtfChars user(env, juser);
  std::optional<std::string> path;
  if (EnterAs(env, client, userInfo, user) == 0) {
    path = client->GetMountPath(MakeFid(pCid, pCinum, pUniq), user.c_str());
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI getMountPath -- %lld.%lld.%lld", pCid, pCinum, pUniq);
  return path ? NewJavaString(env, *path).release() : nullptr;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_createSnapshot(
    JNIEnv* env, jobject, jlong clntPtr, jstring volName, jint volId, jint rootCid,
    jstring jsnapshot, jboolean mirrorSnapshot, jstring juser, jobject userInfo) try {
  const UtfChars snapshot(env, jsnapshot), volume(env, volName), user(env, juser);
  if (!snapshot || !volume) {
    TRACE_ERROR(JniCommon, "create snapshot failed, could not get %s name",
                snapshot ? "volume" : "snapshot");
    return kBadArgument;
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI createSnapshot -- volume %s, snapshot %s", volume.c_str(),
              snapshot.c_str());
  VesClient* const client = ClientOf(clntPtr);
  if (const int err = EnterAs(env, client, userInfo, user)) return err;
  const int err = client->createSnapshot(volume.c_str(), volId, rootCid, snapshot.c_str(),
                                         mirrorSnapshot, user.c_str());
  if (err != 0) {
    TRACE_ERROR(JniCommon, "create snapshot failed for snapshot %s error %s(%lld)",
                snapshot.c_str(), STRERROR(err), err);
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI createSnapshot -- ");
  return err;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
