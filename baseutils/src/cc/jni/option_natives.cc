// The natives of JNISecurity for the options of clusters.

#include "baseutils/src/cc/jni/security_results.h"
#include "fs/common/jni/native.h"
#include "fs/common/security/security.h"

namespace vesk::fs {
namespace {

constexpr int kOptionTextSize = 4096;

// Throws when it gives false. Unparsed options would make a secure cluster look like an open one.
template <typename... Names>
bool MayReadOption(JNIEnv* env, const char* native, const Names&... names) {
  if ((!names || ...)) {
    ThrowBadArgument(env, native, kNullClusterName);
    return false;
  }
  if (!TheSecurity().IsParsingDone()) {
    ThrowBadArgument(env, native, "called before Parsing Done");
    return false;
  }
  return true;
}

}  // namespace

VESK_NATIVE jint Java_com_vesk_security_JNISecurity_Initialize(JNIEnv*, jclass) { return 0; }

VESK_NATIVE void Java_com_vesk_security_JNISecurity_SetParsingDone(JNIEnv* env, jclass) try {
  TheSecurity().SetParsingDone();
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE jboolean Java_com_vesk_security_JNISecurity_IsParsingDone(JNIEnv* env, jclass) try {
  return TheSecurity().IsParsingDone();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jboolean Java_com_vesk_security_JNISecurity_IsSecurityEnabled(
    JNIEnv* env, jclass, jstring clusterNameStr) try {
  const UtfChars cluster(env, clusterNameStr);
  return MayReadOption(env, "IsSecurityEnabled", cluster) &&
         TheSecurity().IsSecurityEnabled(cluster.c_str());
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jboolean Java_com_vesk_security_JNISecurity_IsKerberosEnabled(
    JNIEnv* env, jclass, jstring clusterNameStr) try {
  const UtfChars cluster(env, clusterNameStr);
  return MayReadOption(env, "IsKerberosEnabled", cluster) &&
         TheSecurity().IsKerberosEnabled(cluster.c_str());
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_security_JNISecurity_GetVizeHttpsPort(JNIEnv* env, jclass,
                                                                     jstring clusterNameStr) try {
  const UtfChars cluster(env, clusterNameStr);
  if (!MayReadOption(env, "GetVizeHttpsPort", cluster)) return -1;
  return TheSecurity().GetVizeHttpsPort(cluster.c_str());
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jstring Java_com_vesk_security_JNISecurity_GetVizePrincipal(
    JNIEnv* env, jclass, jstring clusterNameStr) try {
  const UtfChars cluster(env, clusterNameStr);
  if (!MayReadOption(env, "GetVizePrincipal", cluster)) return nullptr;
  char value[kOptionTextSize];
  const int err = TheSecurity().GetVizePrincipal(cluster.c_str(), value, sizeof value);
  return err != 0 ? nullptr : NewJavaString(env, value).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jstring Java_com_vesk_security_JNISecurity_GetClusterOption(JNIEnv* env, jclass,
                                                                        jstring clusterNameStr,
                                                                        jstring keyStr) try {
  const UtfChars cluster(env, clusterNameStr);
  const UtfChars key(env, keyStr);
  if (!MayReadOption(env, "GetClusterOption", cluster, key)) return nullptr;
  char value[kOptionTextSize];
  const int err = TheSecurity().GetClusterOption(cluster.c_str(), key.c_str(), value, sizeof value);
  return err != 0 ? nullptr : NewJavaString(env, value).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_security_JNISecurity_SetClusterOption(JNIEnv* env, jclass,
                                                                     jstring clusterNameStr,
                                                                     jstring keyStr,
                                                                     jstring valueStr) try {
  const UtfChars cluster(env, clusterNameStr);
  const UtfChars key(env, keyStr);
  const UtfChars value(env, valueStr);
  if (!cluster || !key || !value) {
    ThrowBadArgument(env, "SetClusterOption", kNullClusterName);
    return -1;
  }
  return TheSecurity().SetClusterOption(cluster.c_str(), key.c_str(), value.c_str());
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
