// The natives of UnixUserGroupHelper: the machine's users and groups. Each failure is thrown.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fs/common/base/entry_lookup.h"
#include "fs/common/jni/native.h"

namespace vesk::fs {
namespace {

constexpr size_t kDefaultBufSize = 16 << 10;
constexpr size_t kMaxBufSize = 8 << 20;
constexpr jint kNoId = -1;
constexpr char kUnknownUsername[] = "Unknown username";

size_t SuggestedSize(int name) {
  const long size = sysconf(name);
  return size > 0 ? size : kDefaultBufSize;
}

size_t getUserBufSize() {
  static const size_t size = SuggestedSize(_SC_GETPW_R_SIZE_MAX);
  return size;
}

size_t getGroupBufSize() {
  static const size_t size = SuggestedSize(_SC_GETGR_R_SIZE_MAX);
  return size;
}

EntryLookup<passwd> LookUpUser(auto get, auto key) {
  return {get, key, getUserBufSize(), kMaxBufSize};
}

EntryLookup<group> LookUpGroup(auto get, auto key) {
  return {get, key, getGroupBufSize(), kMaxBufSize};
}

void throwSecurityException(JNIEnv* env, const char* message) {
  ThrowJava(env, "java/lang/SecurityException", message);
}

// Throws, and gives what the native returns then.
template <typename Result>
Result Refuse(JNIEnv* env, const char* message, Result result) {
  throwSecurityException(env, message);
  return result;
}

struct UserIds {
  uid_t uid;
  gid_t gid;
};

// Throws when it gives nothing.
std::optional<UserIds> getUserId(JNIEnv* env, const UtfChars& name) {
  if (!name) return Refuse(env, "Missing username", std::nullopt);
  const auto user = LookUpUser(getpwnam_r, name.c_str());
  if (user.error() != 0) return Refuse(env, kUnknownUsername, std::nullopt);
  return UserIds{user->pw_uid, user->pw_gid};
}

std::optional<std::vector<gid_t>> GroupsOf(const char* name, gid_t primary) {
  // A list that is too short fails with the length that is needed.
  int count = 0;
  if (getgrouplist(name, primary, nullptr, &count) >= 0 || count <= 0) return std::nullopt;
  std::vector<gid_t> gids(count);
  if (getgrouplist(name, primary, gids.data(), &count) < 0) return std::nullopt;
  gids.resize(count);
  return gids;
}

}  // namespace

VESK_NATIVE jstring Java_com_vesk_security_UnixUserGroupHelper_getUsername(JNIEnv* env, jobject,
                                                                           jint uid) try {
  const auto user = LookUpUser(getpwuid_r, static_cast<uid_t>(uid));
  if (user.error() != 0) return Refuse(env, "Unknown uid", nullptr);
  return NewJavaString(env, user->pw_name).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jstring Java_com_vesk_security_UnixUserGroupHelper_getLoggedinUsername(JNIEnv* env,
                                                                                   jobject) try {
  const uid_t uid = getuid();
  const auto user = LookUpUser(getpwuid_r, uid);
  return NewJavaString(env, user.error() == 0 ? user->pw_name : std::to_string(uid)).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_security_UnixUserGroupHelper_getUserId(JNIEnv* env, jobject,
                                                                      jstring user) try {
  const auto ids = getUserId(env, UtfChars(env, user));
  return ids ? static_cast<jint>(ids->uid) : kNoId;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jstring Java_com_vesk_security_UnixUserGroupHelper_getGroupname(JNIEnv* env, jobject,
                                                                            jint gid) try {
  const auto found = LookUpGroup(getgrgid_r, static_cast<gid_t>(gid));
  if (found.error() != 0) return Refuse(env, "Unknown gid", nullptr);
  return NewJavaString(env, found->gr_name).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_security_UnixUserGroupHelper_getGroupId(JNIEnv* env, jobject,
                                                                       jstring groupName) try {
  const UtfChars name(env, groupName);
  if (!name) return Refuse(env, "Missing groupname", kNoId);
  const auto found = LookUpGroup(getgrnam_r, name.c_str());
  if (found.error() != 0) return Refuse(env, "Unknown groupname", kNoId);
  return static_cast<jint>(found->gr_gid);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jintArray Java_com_vesk_security_UnixUserGroupHelper_getGroups(JNIEnv* env, jobject,
                                                                           jstring user) try {
  const UtfChars name(env, user);
  const auto ids = getUserId(env, name);
  if (!ids) return nullptr;
  const auto gids = GroupsOf(name.c_str(), ids->gid);
  if (!gids) return Refuse(env, kUnknownUsername, nullptr);
  return NewIntArray(env, *gids).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_security_UnixUserGroupHelper_setUID(JNIEnv* env, jobject,
                                                                   jstring user) try {
  const auto ids = getUserId(env, UtfChars(env, user));
  if (ids && setuid(ids->uid) != 0) throwSecurityException(env, "Cannot setuid for the process");
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

}  // namespace vesk::fs
