// Key-value stores: KvStoreClient, which manages them on one file server, and VeskClient's lookups
// and scans. Keys, file ids and results cross as serialized messages.

#include <arpa/inet.h>

#include <cstdlib>

#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/host_classes.h"
#include "fs/client/fileclient/cc/jni/path_arguments.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/common/base/errors.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {
namespace {

// Where a program that runs beside a file server finds it.
constexpr uint32_t kLocalRootCid = 1;
constexpr uint16_t kLocalServerPort = 5660;
constexpr char kLocalHostName[] = "localhost";

// Last step of both open calls, which fill in the server's address and the root cid; this adds the
// cluster name. The handle it returns stands for a client that Java now holds, so each one that is
// not 0 has to come back through CloseClient.
jlong OpenDirect(JNIEnv* env, jstring cluster, ClientOptions options) {
  constexpr uint64_t kUnusedVizes[] = {0};
  const UtfChars name(env, cluster);
  // 0 is the handle for no client, as in the early returns of the two open calls.
  if (name.failed()) return 0;
  options.clusterName = name.c_str();
  options.vizeIps = kUnusedVizes;
  return ToHandle(VesClient::GetClient(options).release());
}

// Checks the path and the key type before it sends anything, then makes the parent directories,
// and last the store under the fid that this gave. Returns 0, EINVAL or the client's error.
int CreateStore(VesClient* client, const char* path, int mode, int keytype) {
  const std::optional<SplitPath> split = SplitPath::Of(path);
  // `keytype` comes from Java as a plain int, so it may be a number that the enum does not have.
  if (!split || !FSKeyType_IsValid(keytype)) return EINVAL;
  TRACE_DEBUG(JniCommon, "parent = %s child string = %s", split->parent, split->name);
  // These attributes are used twice: for parent directories that have to be made, then for the
  // store.
  VesClntFileAttr fattr = NewEntryAttr(/*mask=*/0, mode, /*chunkSize=*/0);
  FidMsg parent;
  // Without a parent fid there is nowhere to put the store, so an error ends the call. Directories
  // that were already made are not removed here.
  if (const int err = client->TraverseAndCreateDirs(split->parent, nullptr, fattr,
                                                    /*createIntermediate=*/true, &parent)) {
    TRACE_ERROR(JniCommon, "create failed for file %s, parent mkdir error %lld", path, err);
    return err;
  }
  // Set only now, so that the parent directories above are made without this key type.
  fattr.keytype = keytype;
  return client->CreateKvStore(parent, split->name, fattr);
}

// One end of a range, which a null or empty array leaves open.
class Bound {
 public:
  // An open end skips the parse and counts as valid. The initializers depend on each other:
  // `valid_` reads `open_` and fills `key_`, so both of those must be declared before it.
  Bound(JNIEnv* env, jbyteArray bytes)
      : open_(LengthOf(env, bytes) == 0), valid_(open_ || ReadMessage(env, bytes, &key_)) {}

  // False only for an array that has bytes which do not parse as a key; key() must not be used
  // then.
  bool valid() const { return valid_; }
  // Points into this object, so the Bound must live until the scan that uses the key has returned.
  const KvStoreKey* key() const { return open_ ? nullptr : &key_; }

 private:
  // First of the members, because the initializer of `valid_` writes into it and members are
  // initialized in the order of their declaration.
  KvStoreKey key_;
  const bool open_;
  const bool valid_;
};

// The end of a lookup or a scan.
jbyteArray Answer(JNIEnv* env, jobject errorValue, const PathResult& result,
                  const google::protobuf::MessageLite& message) {
  // The error is reported first, and `message` is serialized only when it is 0. A message that was
  // partly filled before an error therefore does not reach Java.
  return Report(env, errorValue, result) == 0 ? NewByteArray(env, message).release() : nullptr;
}

// Stops at the first argument that cannot be used and logs which one it was; lookupkv turns each
// of these cases into EINVAL. `key` may be used only after true.
bool ReadLookupArguments(JNIEnv* env, const UtfChars& path, jbyteArray jkey, KvStoreKey* key) {
  if (!path) {
    TRACE_ERROR(JniCommon, "LookupKV failed, could not get path name ");
  } else if (!jkey) {
    TRACE_ERROR(JniCommon, "LookupKV failed, could not get key ");
  } else if (!ReadMessage(env, jkey, key)) {
    TRACE_ERROR(JniCommon, "LookupKV failed, KvStoreKey could not be parsed.");
  } else {
    return true;
  }
  return false;
}

// Owns the parsed messages of a batch scan, so that the pointer to `end` stays good while
// ScanKVBatch runs.
struct BatchArguments {
  // The fid and the start key are required, the end key is not. A null `jenkey` also gives true
  // and leaves `end` as it was built, so a caller must test `jenkey`, not `end`, to learn whether
  // there is an end key.
  bool Read(JNIEnv* env, jbyteArray jfid, jbyteArray jstkey, jbyteArray jenkey) {
    if (!jfid) {
      TRACE_ERROR(JniCommon, "ScanKV failed, could not get Fid.");
    } else if (!jstkey) {
      TRACE_ERROR(JniCommon, "ScanKV failed, could not get start key ");
    } else if (!ReadMessage(env, jfid, &fid)) {
      TRACE_ERROR(JniCommon, "ScanKV failed, fid could not be parsed.");
    } else if (!ReadMessage(env, jstkey, &start)) {
      TRACE_ERROR(JniCommon, "ScanKV failed, start key could not be parsed.");
    } else if (jenkey && !ReadMessage(env, jenkey, &end)) {
      TRACE_ERROR(JniCommon, "ScanKV failed, end key could not be parsed.");
    } else {
      return true;
    }
    return false;
  }

  FidMsg fid;
  KvStoreKey start;
  KvStoreKey end;
};

}  // namespace

VESK_NATIVE jlong Java_com_vesk_kvstore_KvStoreClient_OpenClient(JNIEnv* env, jobject,
                                                                 jstring cluster) try {
  // Comes before a client is made; when it fails, no client exists and Java gets 0.
  if (common_init() != 0) return 0;
  return OpenDirect(env, cluster,
                    {.rootCid = kLocalRootCid,
                     .fsIpAddr = INADDR_LOOPBACK,
                     .fsPort = kLocalServerPort,
                     .fsHostname = kLocalHostName});
} catch (const std::exception& failure) {
  // A C++ exception must not unwind into the JVM, so it is caught at the edge of the native method
  // and raised as a Java one.
  return RaiseInJava(env, failure);
}

// `fsH` has to be an IPv4 address in dotted form. It is not resolved, so a name such as
// "localhost" gives 0.
VESK_NATIVE jlong Java_com_vesk_kvstore_KvStoreClient_OpenClientWithCid(JNIEnv* env, jobject,
                                                                        jstring cluster,
                                                                        jint rootCid, jstring fsH,
                                                                        jint fsPort) try {
  const UtfChars host(env, fsH);
  if (!host) {
    // `fsH` itself tells a null argument from a string that could not be read. This check runs
    // before common_init.
    PrintToHost(fsH ? "Failed to extract hostname\n" : "Invalid hostname\n");
    return 0;
  }
  if (common_init() != 0) return 0;
  in_addr address;
  // inet_pton returns 1 only when it has filled `address`; 0 means that the text is no address.
  if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
    TRACE_ERROR(JniCommon, "Could not get IP address for host %s", host.c_str());
    return 0;
  }
  return OpenDirect(env, cluster,
                    {.rootCid = static_cast<uint32_t>(rootCid),
                     .fsIpAddr = ntohl(address.s_addr),
                     .fsPort = static_cast<uint16_t>(fsPort),
                     .fsHostname = host.c_str()});
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// The counterpart of the two open calls. Java must not use the handle again.
VESK_NATIVE void Java_com_vesk_kvstore_KvStoreClient_CloseClient(JNIEnv*, jobject, jlong clntPtr) {
  VesClient::PutClient(ClientOf(clntPtr));
}

VESK_NATIVE void Java_com_vesk_kvstore_KvStoreClient_setNoDelete(JNIEnv*, jobject, jlong clntPtr,
                                                                 jint cid, jboolean val) {
  ClientOf(clntPtr)->cidCache().setNoDelete(cid, val);
}

// Has no error object, so the return value is all that Java learns: 0, EINVAL for a bad argument,
// or the client's error.
VESK_NATIVE jint Java_com_vesk_kvstore_KvStoreClient_create(JNIEnv* env, jobject, jlong cptr,
                                                            jstring jpath, jint mode,
                                                            jint keytype) try {
  const UtfChars path(env, jpath);
  if (!path) {
    TRACE_ERROR(JniCommon, "Create failed, could not get path name");
    return EINVAL;
  }
  return CreateStore(ClientOf(cptr), path.c_str(), mode, keytype);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Returns the serialized primary fid of the entry at `jpath`. Null covers both an unreadable path
// and a failed open, without the cause.
VESK_NATIVE jbyteArray Java_com_vesk_kvstore_KvStoreClient_lookup(JNIEnv* env, jobject,
                                                                  jlong clntPtr,
                                                                  jstring jpath) try {
  const UtfChars path(env, jpath);
  if (!path) {
    TRACE_ERROR(JniCommon, "Open failed, could not get path name");
    return nullptr;
  }
  InodeRef inode;
  // The entry need not be a regular file, hence false for failIfNotRegular.
  if (ClientOf(clntPtr)->Open(path.view(), /*failIfNotRegular=*/false, &inode) != 0) return nullptr;
  return NewByteArray(env, inode->primaryFid()).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jint Java_com_vesk_kvstore_KvStoreClient_remove(JNIEnv* env, jobject, jlong clntPtr,
                                                            jstring jpath) try {
  const UtfChars path(env, jpath);
  if (!path) {
    TRACE_ERROR(JniCommon, "remove failed, could not get path name ");
    return -1;
  }
  // The removal kind is fixed here, while VeskClient's remove picks kEntry or kTree from its
  // `recursive` argument.
  const PathResult result =
      PathsOf(ClientOf(clntPtr)).Remove(path.c_str(), PathOps::Removal::kOnlyKvStore);
  TRACE_DEBUG(JniCommon, " -- Exit JNI remove -- %s", path.c_str());
  return result.error;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// InvalidKey is the answer both for a fid that does not parse and for attributes that cannot be
// fetched, so a caller should test for it before using the type.
VESK_NATIVE jint Java_com_vesk_kvstore_KvStoreClient_gettype(JNIEnv* env, jobject, jlong clntPtr,
                                                             jbyteArray jfid) try {
  FidMsg fid;
  if (!ReadMessage(env, jfid, &fid)) return InvalidKey;
  VesClntFileAttr fattr;
  if (const int err = ClientOf(clntPtr)->GetAttr(fid, &fattr)) {
    TRACE_ERROR(JniCommon, "Gettype failed, Getattr error %s(%lld)", STRERROR(err), err);
    return InvalidKey;
  }
  return fattr.keytype;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_VeskClient_lookupkv(JNIEnv* env, jobject, jlong clntPtr,
                                                                jstring jpath, jbyteArray jkey,
                                                                jobject errorValue) try {
  const UtfChars path(env, jpath);
  KvStoreKey key;
  if (!ReadLookupArguments(env, path, jkey, &key)) return Fail(env, errorValue, EINVAL, nullptr);
  TRACE_DEBUG(JniCommon, " --- Enter JNI LookupKV -- %s", path.c_str());

  VesClient* const client = ClientOf(clntPtr);
  InodeRef table;
  KvstoreLookupResponse response;
  PathResult result;
  // The table is opened first, because the lookup needs its primary fid. OpenTable also fills the
  // trail path, which goes to Java with the error.
  result.error = OpenTable(client, path.view(), &table, &result.trailpath);
  if (result.error == 0) result.error = client->LookupKV(table->primaryFid(), key, &response);
  // Either step may have set the error; MadePositive comes before the report so that Java gets one
  // sign for both.
  return Answer(env, errorValue, MadePositive(result), response);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_VeskClient_scanKV(JNIEnv* env, jobject, jlong clntPtr,
                                                              jstring jpath, jbyteArray start,
                                                              jbyteArray end, jint maxkeys,
                                                              jobject errorValue) try {
  const UtfChars path(env, jpath);
  if (!VESK_HAS_TEXT(path, "scankv failed: Could not get name", "scankv failed, invalid path")) {
    return Fail(env, errorValue, EINVAL, nullptr);
  }
  TRACE_DEBUG(JniCommon, " -- Enter JNI scankv -- %s", path.c_str());
  // Both must outlive the scan, which gets pointers to the keys inside them.
  const Bound from(env, start), to(env, end);
  // Bytes that do not parse are refused rather than taken for an open end, which would widen the
  // scan.
  if (!from.valid() || !to.valid()) return Fail(env, errorValue, EINVAL, nullptr);

  VesClient* const client = ClientOf(clntPtr);
  KvList entries;
  // Finding the store and scanning it are two steps: WithFidOrPath supplies the fid and the lambda
  // scans. The result remembers which step failed, and the choice of log level below rests on
  // that.
  const PathResult result = WithFidOrPath(client, path.c_str(), [&](const FidMsg& store) {
    return client->ScanKV(store, path.c_str(), from.key(), to.key(), maxkeys, &entries);
  });
  if (result.FailedIn(PathResult::Step::kLookup)) {
    TRACE_DEBUG(JniCommon, "scankv: LookupFid rpc failed for dir %s, error = %lld", path.c_str(),
                result.error);
  } else if (result.error != 0) {
    TRACE_ERROR(JniCommon, "scanKv failed for kvstore %s, error = %s(%lld)", path.c_str(),
                STRERROR(result.error), result.error);
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI kvscan -- %s", path.c_str());
  return Answer(env, errorValue, result, entries);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Scans a store whose fid is known, so no path is opened and no trail path is reported. Unlike
// scanKV, it refuses a null start key.
VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_VeskClient_scankvgivenfid(
    JNIEnv* env, jobject, jlong clntPtr, jbyteArray jfid, jbyteArray jstkey, jbyteArray jenkey,
    jobject errorValue) try {
  BatchArguments batch;
  if (!batch.Read(env, jfid, jstkey, jenkey)) return Fail(env, errorValue, EINVAL, nullptr);
  TRACE_DEBUG(JniCommon, " --- Enter JNI ScanKV --%llu.%llu.%llu", VESK_FID_ARGS(batch.fid));
  KvstoreScanResponse response;
  // A null `jenkey` is passed on as a null pointer. The address of the empty `batch.end` would
  // instead hand over a key without content.
  const int err = ClientOf(clntPtr)->ScanKVBatch(batch.fid, batch.start,
                                                 jenkey ? &batch.end : nullptr, &response);
  // Drops the sign, so that -5 reaches Java as 5.
  return Answer(env, errorValue, {std::abs(err)}, response);
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
