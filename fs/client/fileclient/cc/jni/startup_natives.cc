// Starting the library from Java, and the life of a client.

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "fs/client/fileclient/cc/core/id_names.h"
#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/host_classes.h"
#include "fs/common/jni/security_classes.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {

// Exported for the host process; the library itself never reads them.
extern "C" {
char* spoofUserName = nullptr;
char* spoofGroupName = nullptr;
}

namespace {

constexpr int kClassesMissing = 1;

// Apart from clientInit, which the C API may have set. Written under clientInitMutex.
std::atomic<bool> javaInit = false;
std::atomic<bool> clientInitSpoofedUser = false;

JavaClass* const kRequiredClasses[] = {&JNIFileStatusClass, &veskblockLocationClass,
                                       &inodeAttrClass, &stringClass};

struct UserNameId {
  explicit UserNameId(MemberLookup& in) : field(in.Field("username", kStringSignature)) {}
  jfieldID field;
};

IdCache<UserNameId> userNameId;

bool LoadClass(JNIEnv* env, JavaClass* type) {
  const JavaClass::Loaded loaded = type->Load(env);
  if (loaded == JavaClass::Loaded::kYes) return true;
  ClearException(env);
  const char* const simpleName = std::strrchr(type->name(), '/') + 1;
  if (loaded == JavaClass::Loaded::kNotFound) {
    TRACE_ERROR(JniCommon, "Could not find %s class", simpleName);
  } else {
    TRACE_ERROR(JniCommon, "Could not create global ref for %s Class", simpleName);
  }
  return false;
}

bool CacheAndRefClasses(JNIEnv* env) {
  for (JavaClass* type : kRequiredClasses) {
    if (!LoadClass(env, type)) return false;
  }
  LoadClass(env, &fsStatusClass);
  return SecurityCacheAndRefClasses(env) == 0;
}

void UnRefClasses(JNIEnv* env) {
  for (JavaClass* type : kRequiredClasses) type->Unload(env);
  fsStatusClass.Unload(env);
  SecurityUnRefClasses(env);
}

void TellUserName(JNIEnv* env, jobject holder) {
  const UserNameId* id = IdsOf(env, userNameId, holder);
  const LocalRef name = Quietly(env, NewJavaString(env, CachedUserName(getuid())));
  if (id && name) env->SetObjectField(holder, id->field, name.get());
}

int StartForJava(JNIEnv* env, const HostOptions& options, jobject userNameHolder) {
  if (const int err = common_init()) return err;
  if (const int err = hadoop_common_init(options)) return err;
  RememberJavaVm(env);
  if (!CacheAndRefClasses(env)) {
    TRACE_ERROR(JniCommon, "CacheAndRef failed during configuration init");
    UnRefClasses(env);
    return kClassesMissing;
  }
  if (userNameHolder) TellUserName(env, userNameHolder);
  clientInit = true;
  javaInit = true;
  return 0;
}

char* CopyForEver(JNIEnv* env, jstring text) {
  const UtfChars chars(env, text);
  return chars ? strdup(chars.c_str()) : nullptr;
}

}  // namespace

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_init(
    JNIEnv* env, jclass, jint memPoolSize, jstring allTrace, jboolean disableLocalIO,
    jboolean jaggregateWrites, jint numWriterThreads, jobject jniusername, jint rpcTimeout,
    jint dbPutThresholdMB, jint dbPutThresholdSec, jint dbPutBufSize, jint slowOpsThreshold) try {
  if (javaInit) return 0;
  const std::lock_guard lock(clientInitMutex);
  if (javaInit) return 0;

  const UtfChars trace(env, allTrace);
  if (trace.failed()) return ENOMEM;
  const HostOptions options = {.memPoolSize = memPoolSize,
                               .trace = trace.c_str(),
                               .disableLocalIO = disableLocalIO != JNI_FALSE,
                               .aggregateWrites = jaggregateWrites != JNI_FALSE,
                               .numWriterThreads = numWriterThreads,
                               .rpcTimeout = rpcTimeout,
                               .dbPutThresholdMB = dbPutThresholdMB,
                               .dbPutThresholdSec = dbPutThresholdSec,
                               .dbPutBufSize = dbPutBufSize,
                               .slowOpsThreshold = slowOpsThreshold};
  return StartForJava(env, options, jniusername);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Start-up is never undone.
VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_cleanup(JNIEnv*, jclass) {}

VESK_NATIVE jint Java_com_vesk_fs_jni_VeskClient_initSpoofedUser(JNIEnv* env, jclass,
                                                                 jstring spoofedUser,
                                                                 jint /*spoofedUid*/,
                                                                 jstring spoofedGroup,
                                                                 jint /*spoofedGid*/) {
  if (clientInitSpoofedUser) return 0;
  const std::lock_guard lock(clientInitMutex);
  if (clientInitSpoofedUser) return 0;
  spoofUserName = CopyForEver(env, spoofedUser);
  spoofGroupName = CopyForEver(env, spoofedGroup);
  clientInitSpoofedUser = true;
  return 0;
}

VESK_NATIVE jlong Java_com_vesk_fs_jni_VeskClient_OpenClient(JNIEnv* env, jobject, jstring cluster,
                                                             jlongArray ips, jstring auth,
                                                             jboolean dontCache) try {
  TRACE_DEBUG(JniCommon, " -- Enter JNI OpenClient -- ");
  const UtfChars name(env, cluster);
  const std::optional<std::vector<uint64_t>> vizes = ReadLongs(env, ips);
  if (name.failed() || !vizes) return 0;

  GlobalRef authority(env, auth);
  std::unique_ptr<VesClient> client = VesClient::GetClient({.clusterName = name.c_str(),
                                                            .vizeIps = *vizes,
                                                            .authority = authority.get(),
                                                            .dontCache = dontCache != JNI_FALSE});
  if (client) static_cast<void>(authority.release());  // CloseClient takes it back.
  TRACE_DEBUG(JniCommon, " -- Exit JNI OpenClient -- ");
  return ToHandle(client.release());
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_fs_jni_VeskClient_CloseClient(JNIEnv*, jobject, jlong clntPtr) {
  VesClient* const client = ClientOf(clntPtr);
  if (!client) return;
  TRACE_DEBUG(JniCommon, " -- Enter JNI CloseClient -- ");
  const GlobalRef authority = GlobalRef::Adopt(static_cast<jobject>(client->getAuthority()));
  VesClient::PutClient(client);
  TRACE_DEBUG(JniCommon, " -- Exit JNI CloseClient -- ");
}

}  // namespace vesk::fs
