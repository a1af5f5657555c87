// The natives of JNISecurity for server keys, tickets and the blacklist.

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "baseutils/src/cc/jni/security_results.h"
#include "baseutils/src/cc/security_helper.h"
#include "fs/common/jni/native.h"
#include "fs/common/security/crypto_support.h"
#include "fs/common/security/security.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/jni/rpc_handles.h"

namespace vesk::fs {
namespace {

// The security object refuses a number that is not a key type.
ServerKeyType KeyType(jint number) { return static_cast<ServerKeyType>(number); }

int ReadKey(JNIEnv* env, jbyteArray array, Key* key) {
  auto bytes = ReadBytes(env, array);
  if (!bytes) return EINVAL;
  key->set_key(*std::move(bytes));
  return 0;
}

int ReadTicketAndKey(JNIEnv* env, jbyteArray array, TicketAndKey* ticketAndKey) {
  if (!array) return EINVAL;
  return ReadMessage(env, array, ticketAndKey) ? 0 : EBADMSG;
}

// What Java wants a new ticket to say.
struct TicketTerms {
  jstring userName;  // May be null, like `gids`.
  jint uid;
  jintArray gids;
  jlong expiryTime;
  jlong maxRenewableTimeSec;
  jboolean isExternal;
};

jbyteArray IssueTicket(JNIEnv* env, jint keyType, const Key& serverKey, const TicketTerms& terms,
                       jobject errobj) {
  const UtfChars userName(env, terms.userName);
  const auto gids = ReadInts(env, terms.gids).value_or(std::vector<uint32_t>());
  if (ExceptionPending(env)) return nullptr;
  TicketAndKey issued;
  const int err = Security::GenerateTicketAndKeyUsingServerKey(
      KeyType(keyType), &serverKey, userName.c_str(), userName.view().size(), terms.uid,
      gids.data(), gids.size(), terms.expiryTime, terms.maxRenewableTimeSec, terms.isExternal,
      &issued);
  return BytesOrError(env, errobj, err, issued);
}

// Null when the arguments are in order.
const char* BlacklistComplaint(jsize uids, jsize times) {
  if (uids == 0) return "No user ids to be blacklisted.";
  if (times == 0) return "No blacklisting times specified.";
  if (uids != times) return "Number of user ids does not equal number of blacklist times passed";
  return nullptr;
}

// None unless every handle is good.
std::vector<RpcBinding*> ReadBindings(JNIEnv* env, jlongArray handles) {
  std::vector<RpcBinding*> bindings;
  for (const uint64_t handle : ReadLongs(env, handles).value_or(std::vector<uint64_t>())) {
    RpcBinding* binding = FindBinding(static_cast<jlong>(handle));
    if (!binding) return {};
    bindings.push_back(binding);
  }
  return bindings;
}

}  // namespace

// ---- Server keys.

VESK_NATIVE jint Java_com_vesk_security_JNISecurity_SetKeyInternal(JNIEnv* env, jclass,
                                                                   jint keyType,
                                                                   jbyteArray keyArray) try {
  Key key;
  if (const int err = ReadKey(env, keyArray, &key)) return err;
  return TheSecurity().SetKey(KeyType(keyType), &key);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_security_JNISecurity_SetKeyFileInternal(JNIEnv* env, jclass,
                                                                       jint keyType,
                                                                       jstring keyFile) try {
  const UtfChars path(env, keyFile);
  return path ? TheSecurity().SetKeyFile(KeyType(keyType), path.c_str()) : EINVAL;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_GetKeyInternal(JNIEnv* env, jclass,
                                                                         jint keyType,
                                                                         jobject errobj) try {
  Key key;
  const int err = TheSecurity().GetKey(KeyType(keyType), &key);
  return BytesOrError(env, errobj, err, key.key());
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_security_JNISecurity_PopulateServerKeyAndTicket(
    JNIEnv* env, jclass, jlongArray handles, jstring clusterNameStr) try {
  const UtfChars cluster(env, clusterNameStr);
  const std::vector<RpcBinding*> bindings = ReadBindings(env, handles);
  if (!cluster || bindings.empty()) {
    ThrowBadArgument(env, "PopulateServerKeyAndTicket",
                     cluster ? "No Bindings passed in argument" : kNullClusterName);
    return -1;
  }
  return SecurityHelper::PopulateVeskServerKeyAwait(bindings, cluster.c_str());
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// ---- The tickets that this process presents.

VESK_NATIVE jstring Java_com_vesk_security_JNISecurity_GetUserTicketAndKeyFileLocation(JNIEnv* env,
                                                                                       jclass) try {
  char path[PATH_MAX];
  const int err = TheSecurity().GetUserTicketAndKeyFileLocation(path, sizeof path);
  return err != 0 ? nullptr : NewJavaString(env, path).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_security_JNISecurity_SetTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jstring clusterNameStr, jbyteArray ticketAndKeyArray) try {
  const UtfChars cluster(env, clusterNameStr);
  if (cluster.failed()) return EINVAL;
  TicketAndKey ticketAndKey;
  if (const int err = ReadTicketAndKey(env, ticketAndKeyArray, &ticketAndKey)) return err;
  return TheSecurity().SetTicketAndKey(KeyType(keyType), cluster.c_str(), &ticketAndKey);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_security_JNISecurity_SetTicketAndKeyFileInternal(
    JNIEnv* env, jclass, jint keyType, jstring ticketFile) try {
  const UtfChars path(env, ticketFile);
  return path ? TheSecurity().SetTicketAndKeyFile(KeyType(keyType), path.c_str()) : EINVAL;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_GetTicketAndKeyForClusterInternal(
    JNIEnv* env, jclass, jint keyType, jstring clusterNameStr, jobject errobj) try {
  const UtfChars cluster(env, clusterNameStr);
  if (cluster.failed()) return nullptr;
  TicketAndKey found;
  const int err =
      TheSecurity().GetTicketAndKeyForCluster(KeyType(keyType), cluster.c_str(), &found);
  return BytesOrError(env, errobj, err, found);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// ---- Issuing and checking tickets.

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_GenerateTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jstring userNameStr, jint uid, jintArray gidArray,
    jlong expiryTime, jlong maxRenewableTimeSec, jboolean isExternal, jobject errobj) try {
  if (expiryTime <= 0) return FailWith(env, errobj, EINVAL);
  Key key;
  if (const int err = TheSecurity().GetKey(KeyType(keyType), &key)) {
    return FailWith(env, errobj, err);
  }
  return IssueTicket(env, keyType, key,
                     {userNameStr, uid, gidArray, expiryTime, maxRenewableTimeSec, isExternal},
                     errobj);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray
Java_com_vesk_security_JNISecurity_GenerateTicketAndKeyUsingServerKeyInternal(
    JNIEnv* env, jclass, jint keyType, jbyteArray keyArray, jstring userNameStr, jint uid,
    jintArray gidArray, jlong expiryTime, jlong maxRenewableTimeSec, jboolean isExternal,
    jobject errobj) try {
  if (expiryTime <= 0) return FailWith(env, errobj, EINVAL);
  Key key;
  if (const int err = ReadKey(env, keyArray, &key)) return FailWith(env, errobj, err);
  return IssueTicket(env, keyType, key,
                     {userNameStr, uid, gidArray, expiryTime, maxRenewableTimeSec, isExternal},
                     errobj);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_RenewTicketAndKeyInternal(
    JNIEnv* env, jclass, jint keyType, jbyteArray ticketAndKeyArray, jlong expiryTime,
    jobject errobj) try {
  TicketAndKey old;
  if (const int err = ReadTicketAndKey(env, ticketAndKeyArray, &old)) {
    return FailWith(env, errobj, err);
  }
  TicketAndKey renewed;
  const int err = TheSecurity().RenewTicketAndKey(KeyType(keyType), &old, expiryTime, &renewed);
  return BytesOrError(env, errobj, err, renewed);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_DecryptTicketInternal(
    JNIEnv* env, jclass, jbyteArray encryptedTicketArray, jobject errobj) try {
  const auto sealed = ReadBytes(env, encryptedTicketArray);
  if (!sealed) return FailWith(env, errobj, EINVAL);
  Ticket ticket;
  const int err = TheSecurity().DecryptTicketAwait(BytesOf(*sealed), sealed->size(), &ticket);
  return BytesOrError(env, errobj, err, ticket);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// ---- The blacklist.

VESK_NATIVE void Java_com_vesk_security_JNISecurity_BlacklistAndCloseConnections(
    JNIEnv* env, jclass, jintArray uids, jlongArray blacklistTimes, jboolean reinitBlacklist) try {
  if (const char* complaint =
          BlacklistComplaint(LengthOf(env, uids), LengthOf(env, blacklistTimes))) {
    return ThrowBadArgument(env, "BlacklistAndCloseConnections", complaint);
  }
  RpcBinding::BlacklistUsersAndCloseConnections(
      ReadInts(env, uids).value(), ReadLongs(env, blacklistTimes).value(), reinitBlacklist);
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_security_JNISecurity_RemoveFromBlacklist(JNIEnv* env, jclass,
                                                                        jintArray uids) try {
  if (LengthOf(env, uids) == 0) {
    return ThrowBadArgument(env, "RemoveFromBlacklist", "No user ids to be removed.");
  }
  RpcBinding::RemoveFromBlacklist(ReadInts(env, uids).value());
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

}  // namespace vesk::fs
