// Identities: from a VeskUserInfo to the thread, and from the system's databases to a VeskUserInfo.

#include "fs/client/fileclient/cc/jni/thread_user.h"

#include <optional>
#include <string>
#include <string_view>

#include "fs/client/fileclient/cc/core/id_names.h"
#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/jni/host_classes.h"
#include "fs/common/jni/native.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/security.pb.h"

namespace vesk::fs {
namespace {

constexpr int kJavaFailed = -1;

// Three groups, because a class need only have what its use calls for.
struct ImpersonatedId {
  explicit ImpersonatedId(MemberLookup& in) : method(in.Method("IsImpersonatedUser", "()Z")) {}
  jmethodID method;
};

struct GetterIds {
  explicit GetterIds(MemberLookup& in)
      : uid(in.Method("GetUserID", "()I")), groups(in.Method("GetGroupIDList", "()[I")) {}
  jmethodID uid, groups;
};

struct FillerIds {
  explicit FillerIds(MemberLookup& in)
      : userName(in.Field("userName", kStringSignature)),
        setUid(in.Method("SetUserID", "(I)V")),
        setGroups(in.Method("SetGroupIDList", "([I)V")),
        isImpersonated(ImpersonatedId(in).method) {}
  jfieldID userName;
  jmethodID setUid, setGroups, isImpersonated;
};

IdCache<ImpersonatedId> impersonatedId;
IdCache<GetterIds> getterIds;
IdCache<FillerIds> fillerIds;

const GetterIds* FindGetters(JNIEnv* env, jobject userInfo) {
  const char* missing = nullptr;
  if (const GetterIds* ids = IdsOf(env, getterIds, userInfo, &missing)) return ids;
  if (missing && std::string_view(missing) == "GetUserID") {
    TRACE_ERROR(JniCommon,
                "SetThreadUser: Unable to obtain GetUserID method ID for the VeskUserInfo class");
  } else {
    TRACE_ERROR(JniCommon,
                "SetThreadUser: Unable to get GetGroupIDList method ID for the VeskUserInfo class");
  }
  return nullptr;
}

int ActAsProcess() {
  SetThreadLocalDefaultUserInfo();
  return 0;
}

int Impersonate(JNIEnv* env, VesClient* client, jobject userInfo) {
  const GetterIds* getters = FindGetters(env, userInfo);
  if (!getters) return kJavaFailed;
  // A method that threw yields 0, which is root's uid.
  const uid_t uid = env->CallIntMethod(userInfo, getters->uid);
  if (ExceptionPending(env)) return kJavaFailed;

  if (client->ImpersonationCheckRequired()) {
    // A uid that the system cannot name must not pass as its number.
    const std::optional<std::string> name = CachedFindUserName(uid);
    if (!client->UserValidForOperation(uid, name ? name->c_str() : nullptr)) {
      TRACE_ERROR(JniCommon,
                  "SetThreadUser: User %u is not authorized to perform this operation, check the "
                  "impersonation configuration",
                  uid);
      return -EACCES;
    }
  }

  const LocalRef groups(env,
                        static_cast<jintArray>(env->CallObjectMethod(userInfo, getters->groups)));
  if (ExceptionPending(env)) return kJavaFailed;
  if (const std::optional<std::vector<gid_t>> gids = ReadInts(env, groups.get())) {
    SetThreadLocalUserInfo(uid, *gids);
  } else {
    SetThreadLocalUserWithoutGroups(uid);
  }
  return 0;
}

const FillerIds* FindFillers(JNIEnv* env, jobject userInfo) {
  const char* missing = nullptr;
  if (const FillerIds* ids = IdsOf(env, fillerIds, userInfo, &missing)) return ids;
  if (!missing) {
    TRACE_ERROR(JniCommon, "GetUserInfo: Unable to get the VeskUserInfo class from Java");
    return nullptr;
  }
  const std::string_view name = missing;
  TRACE_ERROR(
      JniCommon, "GetUserInfo: Unable to get the %s %s ID of the VeskUserInfo object from Java",
      name == "SetGroupIDList" ? "SetGroupID" : name, name == "userName" ? "field" : "method");
  return nullptr;
}

int FindCredentials(JNIEnv* env, jobject userInfo, const FillerIds& ids, CredentialsMsg* creds) {
  const LocalRef userName = ObjectField<jstring>(env, userInfo, ids.userName);
  if (!userName) {
    TRACE_ERROR(JniCommon,
                "GetUserInfo: Unable to get the value of the userName member field of the "
                "VeskUserInfo object from Java");
    return kJavaFailed;
  }
  const bool impersonated = env->CallBooleanMethod(userInfo, ids.isImpersonated);
  if (ExceptionPending(env)) return kJavaFailed;
  const UtfChars name(env, userName.get());
  if (!name) {
    TRACE_ERROR(
        JniCommon,
        "GetUserInfo: Unable to get a character representation of the jstring value of userName");
    return kJavaFailed;
  }
  TRACE_DEBUG(JniCommon, "GetUserInfo: Getting user info for user %s", name.c_str());
  return AddCredentials(creds, impersonated ? name.c_str() : nullptr, nullptr);
}

int StoreCredentials(JNIEnv* env, jobject userInfo, const FillerIds& ids,
                     const CredentialsMsg& creds) {
  const std::vector<uint32_t> gids(creds.gids().begin(), creds.gids().end());
  const LocalRef groups = gids.empty() ? LocalRef<jintArray>() : NewIntArray(env, gids);
  const bool lostGroups = ClearException(env);
  if (lostGroups) TRACE_ERROR(JniCommon, "GetUserInfo: Unable to get a jint array for group IDs");

  env->CallVoidMethod(userInfo, ids.setUid, static_cast<jint>(creds.uid()));
  if (ExceptionPending(env)) return kJavaFailed;
  env->CallVoidMethod(userInfo, ids.setGroups, groups.get());
  return ExceptionPending(env) || lostGroups ? kJavaFailed : 0;
}

}  // namespace

int SetThreadUser(JNIEnv* env, VesClient* client, jobject userInfo) {
  TRACE_DEBUG(JniCommon, "SetThreadUser: Obtaining the object info for UserInfo object %p",
              userInfo);
  if (!userInfo) return ActAsProcess();
  if (ExceptionPending(env)) return kJavaFailed;

  const ImpersonatedId* isImpersonated = IdsOf(env, impersonatedId, userInfo);
  if (!isImpersonated) {
    TRACE_ERROR(JniCommon, "SetThreadUser: Unable to obtain IsImpersonatedUser");
    return kJavaFailed;
  }
  const bool impersonated = env->CallBooleanMethod(userInfo, isImpersonated->method);
  if (ExceptionPending(env)) return kJavaFailed;
  if (!impersonated) return ActAsProcess();
  if (!client->ImpersonationIsEnabled()) {
    TRACE_DEBUG(JniCommon,
                "SetThreadUser: Setting to default user because impersonation is not enabled");
    return ActAsProcess();
  }
  return Impersonate(env, client, userInfo);
}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_GetUserInfo(JNIEnv* env, jclass,
                                                             jobject userInfo) try {
  TRACE_DEBUG(JniCommon, "GetUserInfo: Getting info for object %p\n", userInfo);
  if (const int err = common_init()) {
    PrintToHost("GetUserInfo: Unable to initialize client, rc " + std::to_string(err));
    return kJavaFailed;
  }
  const FillerIds* ids = FindFillers(env, userInfo);
  CredentialsMsg creds;
  if (!ids || FindCredentials(env, userInfo, *ids, &creds) != 0) return kJavaFailed;
  return StoreCredentials(env, userInfo, *ids, creds);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
