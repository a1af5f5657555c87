// Where data lives, and what the VIZE knows about the cluster.

#include <algorithm>
#include <utility>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/file_blocks.h"
#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/host_classes.h"
#include "fs/client/fileclient/cc/jni/path_arguments.h"
#include "fs/client/fileclient/cc/jni/thread_user.h"
#include "fs/common/base/errors.h"
#include "fs/proto/vize.pb.h"

namespace vesk::fs {
namespace {

// The signature fixes the order of the arguments in createJNIBlockLocation: the names, the hosts,
// the master, offset and length as two longs, the parts of the fid as three ints, and the disk
// blocks as a long. Change the Java constructor, this string and that call together.
constinit JavaConstructor blockLocationConstructor(
    &veskblockLocationClass, "([Ljava/lang/String;[Ljava/lang/String;Ljava/lang/String;JJIIIJ)V");
// Takes the capacity, the used space and the free space, in the order in which getStatus passes
// them.
constinit JavaConstructor fsStatusConstructor(&fsStatusClass, "(JJJ)V");

std::string HostAndPort(const std::string& host, uint16_t port) {
  return host + ':' + std::to_string(port);
}

// The fid that holds some offset of a file, and its servers.
struct Placement {
  // Asks the client for the fid map at `offset` and fills the members from it. Returns the
  // client's error; the members are to be used only after 0.
  int Find(const InodeRef& file, uint64_t offset) {
    const char* masterHost = nullptr;
    uint16_t masterPort = 0;
    const int err = file.client()->GetFidMap(file.get(), offset, &hostnames, &ports, &masterHost,
                                             &masterPort, &fid);
    // `masterHost` stays null when no master was given, and a std::string must not be built from a
    // null pointer. The text is copied, so `master` does not depend on that pointer later.
    if (masterHost) master = HostAndPort(masterHost, masterPort);
    return err;
  }

  FidMsg fid;
  std::vector<std::string> hostnames;
  // Runs parallel to `hostnames`: ports[i] belongs to hostnames[i], and FillHosts reads both with
  // one index.
  std::vector<uint16_t> ports;
  std::string master;  // Empty when it is not known.
};

// Writes "host:port" into `names` and the bare host into `hosts`, at the same index. Both arrays
// must have room for every entry of `servers.hostnames`.
void FillHosts(JNIEnv* env, const Placement& servers, const FileBlock& block, jobjectArray names,
               jobjectArray hosts) {
  for (size_t i = 0; i < servers.hostnames.size(); ++i) {
    const std::string& host = servers.hostnames[i];
    const std::string name = HostAndPort(host, servers.ports[i]);
    // Both references belong to one turn of the loop, so a long list of hosts does not pile up
    // local references.
    const LocalRef javaName = NewJavaString(env, name);
    const LocalRef javaHost = NewJavaString(env, host);
    // Cleared because the JNI calls that store the elements must not run with an exception
    // pending. The loop goes on with the other hosts.
    if (ClearException(env)) {
      TRACE_ERROR(JniCommon, "createJNIBlockLocation failed, could not create host string %s",
                  host);
    }
    TRACE_DEBUG(JniCommon,
                "createJNIBlockLocation: Name/Host = %s, Host = %s, offset = %llu, len = %llu, "
                "Host# %lld",
                name, host, block.offset, block.length, i);
    env->SetObjectArrayElement(names, i, javaName.get());
    env->SetObjectArrayElement(hosts, i, javaHost.get());
  }
}

// Null when it cannot be made; an exception may then be pending.
LocalRef<jobject> createJNIBlockLocation(JNIEnv* env, const Placement& servers,
                                         const FileBlock& block, const FidMsg& fid,
                                         uint64_t nDiskBlocks) {
  if (!blockLocationConstructor.Find(env)) {
    TRACE_ERROR(JniCommon, "Could not find JNIBlockLocation constructor");
    return {};
  }
  const size_t numHosts = servers.hostnames.size();
  TRACE_DEBUG(JniCommon, "createJNIBlockLocation: numHosts = %llu offset = %llu len = %llu",
              numHosts, block.offset, block.length);
  // Both arrays get exactly numHosts elements, which is what FillHosts counts up to.
  const LocalRef names = NewObjectArray(env, stringClass.get(), numHosts);
  const LocalRef hosts = NewObjectArray(env, stringClass.get(), numHosts);
  if (!names || !hosts) {
    // When `names` is there, the array that is missing must be `hosts`.
    TRACE_ERROR(JniCommon, "createJNIBlockLocation failed, could not create %s array",
                names ? "hosts" : "hostname");
    return {};
  }
  // An unknown master is an empty string here, not null, so a null `master` below means that the
  // Java string could not be made.
  const LocalRef master = NewJavaString(env, servers.master);
  if (!master) {
    TRACE_ERROR(JniCommon, "createJNIBlockLocation failed, could not create master string %s",
                servers.master);
    return {};
  }
  FillHosts(env, servers, block, names.get(), hosts.get());
  // `fid` is a parameter of its own and is not read from `servers`, because Describe may pair the
  // primary's servers with the fid of the chunk.
  LocalRef location =
      blockLocationConstructor.New(env, names.get(), hosts.get(), master.get(), block.offset,
                                   block.length, VESK_FID_ARGS(fid), nDiskBlocks);
  TRACE_DEBUG(
      JniCommon,
      "createJNIBlockLocation: new objected created, numHosts = %llu offset = %llu len = %llu",
      numHosts, block.offset, block.length);
  return location;
}

// Describes the blocks of one open file to Java.
class BlockLocator {
 public:
  // Keeps `path` and `file` without copying them, so both must outlive the locator. `file` must
  // already be open, since its attributes are read here.
  BlockLocator(JNIEnv* env, const char* path, const InodeRef& file, bool needDiskBlocks)
      : env_(env),
        path_(path),
        file_(file),
        fattr_(file->fattr()),
        needDiskBlocks_(needDiskBlocks) {}

  // Returns 0 or the fid map's error. `locations` stays null when there is no block, and after an
  // error it holds the blocks that came before.
  int Locate(uint64_t start, uint64_t len, bool usePrimaryFid, LocalRef<jobjectArray>* locations) {
    // No blocks means no fid map request and no array: Java then gets null together with error 0.
    const std::vector<FileBlock> blocks = BlocksOf(fattr_, start, len, usePrimaryFid);
    if (blocks.empty()) return 0;
    // Looked up before the blocks, since Describe falls back on these servers for a block that has
    // no location of its own. Offset 0 selects the primary's entry.
    if (const int err = primary_.Find(file_, 0)) {
      TRACE_ERROR(JniCommon, "getBlockInfo failed for file %s, could not get primary's fidmap",
                  path_);
      return err;
    }
    TRACE_DEBUG(JniCommon, "getBlockInfo: %s, numChunks %llu, fsize %llu", path_, blocks.size(),
                fattr_.fileSize);
    *locations = NewObjectArray(env_, veskblockLocationClass.get(), blocks.size());
    // Cleared so that the caller can still make the JNI calls that report the result.
    if (ClearException(env_)) {
      TRACE_ERROR(JniCommon,
                  "getBlockInfo failed for file %s, numBlocks %llu, filesize %llucould not create "
                  "JNIBlockLocation object array",
                  path_, blocks.size(), fattr_.fileSize);
      return 0;
    }
    for (size_t i = 0; i < blocks.size(); ++i) {
      // The first block whose fid map fails ends the walk. The end of the range, start + len, is
      // used only in Store's trace.
      if (const int err = Store(blocks[i], i, start + len, locations->get())) return err;
    }
    return 0;
  }

 private:
  int Store(const FileBlock& block, size_t index, uint64_t rangeEnd, jobjectArray locations) {
    // The last value is what remains of the chunk from the block's offset: with a chunk size of
    // 256 and an offset of 300 it is 256 - 300 % 256 = 212. A chunk size of 0 is tested first,
    // because the remainder would divide by it.
    TRACE_DEBUG(JniCommon,
                "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu, fidlen %llu, toWrite "
                "%llu, chunkSize %llu, chunkRemaining %llu",
                path_, index, block.offset, block.mapOffset, block.length, rangeEnd - block.offset,
                fattr_.chunkSize,
                fattr_.chunkSize ? fattr_.chunkSize - block.offset % fattr_.chunkSize : 0);
    // A new Placement for each block, so that no hosts or master of the block before are carried
    // over.
    Placement chunk;
    if (const int err = chunk.Find(file_, block.mapOffset)) {
      TRACE_ERROR(JniCommon, "getBlockInfo failed for file %s, could not get fidmap", path_);
      return err;
    }
    // Describe can leave an exception pending, so its result goes through Quietly before the next
    // JNI call. A block that cannot be described does not stop the walk; only a failed fid map
    // does.
    const LocalRef location = Quietly(env_, Describe(block, index, chunk));
    env_->SetObjectArrayElement(locations, index, location.get());
    return 0;
  }

  // Chooses whose servers to show. A chunk with cid 0 or without hosts counts as having no
  // location, and the primary's servers stand in for it.
  LocalRef<jobject> Describe(const FileBlock& block, size_t index, const Placement& chunk) {
    if (chunk.fid.cid() == 0 || chunk.hostnames.empty()) {
      TRACE_DEBUG(
          JniCommon,
          "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's",
          path_, index, block.offset);
      // Only the servers come from the primary. The fid is still the chunk's own, and the disk
      // blocks are given as 0.
      return createJNIBlockLocation(env_, primary_, block, chunk.fid, 0);
    }
    // front() needs a list that is not empty, which the test above has made certain for the hosts.
    TRACE_DEBUG(JniCommon, "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu",
                path_, chunk.hostnames.front(), chunk.ports.front(), index, block.offset);
    return createJNIBlockLocation(env_, chunk, block, chunk.fid, DiskBlocks(block, chunk.fid));
  }

  // Can cost one GetAttr per block, and is skipped when the caller did not ask for the count. A
  // block below kClusterSize takes the count from the file's own attributes; one at kClusterSize
  // or beyond takes it from the fid that holds it.
  uint64_t DiskBlocks(const FileBlock& block, const FidMsg& fid) {
    if (!needDiskBlocks_) return 0;
    if (block.mapOffset < kClusterSize) return fattr_.nblocks;
    VesClntFileAttr filelet;
    const int err = file_.client()->GetAttr(fid, &filelet);
    if (err == 0) return filelet.nblocks;
    TRACE_ERROR(
        JniCommon,
        "getBlockInfo: failed for file %s, Error %s( %lld), Could not get attributes for fid "
        "at offset%llu",
        path_, STRERROR(err), err, block.mapOffset);
    // The block is still described, with a count of 0. The error is logged but not returned to
    // Java.
    return 0;
  }

  JNIEnv* const env_;
  const char* const path_;
  const InodeRef& file_;
  // A copy made at construction, so all blocks of one call are described from the same size and
  // chunk size.
  const VesClntFileAttr fattr_;
  const bool needDiskBlocks_;
  // Filled by Locate before its first Store; Describe depends on that order.
  Placement primary_;
};

}  // namespace

VESK_NATIVE jobjectArray Java_com_vesk_fs_jni_VeskClient_getBlockInfo(
    JNIEnv* env, jobject, jlong clntPtr, jstring jpath, jlong start, jlong len,
    jboolean usePrimaryFid, jboolean needDiskBlocks, jobject errorValue) try {
  const UtfChars path(env, jpath);
  if (!path) {
    TRACE_ERROR(JniCommon, "getBlockInfo failed, could not get name for path");
    return nullptr;
  }
  TRACE_DEBUG(JniCommon, "-- Enter JNI getBlockInfo --  %s, start %lld, len %lld, usePri %lld",
              path.c_str(), start, len, usePrimaryFid);
  // Locate takes unsigned values, in which a start of -1 would be 18446744073709551615, so a
  // negative start is refused here.
  if (path.empty() || start < 0) return Fail(env, errorValue, EINVAL, nullptr);

  InodeRef file;
  LocalRef<jobjectArray> locations;
  PathResult result;
  result.error =
      ClientOf(clntPtr)->Open(path.view(), /*failIfNotRegular=*/false, &file, &result.trailpath);
  if (result.error != 0) {
    // kErrCrossCluster is kept out of the error log, but it goes to Java like other errors, along
    // with the trail path.
    TRACE_ERROR_UNLESS(result.error == kErrCrossCluster, JniCommon,
                       "getBlockInfo failed, Could not open file %s", path.c_str());
  } else {
    // A negative length counts as 0, for the same reason of unsigned values.
    result.error = BlockLocator(env, path.c_str(), file, needDiskBlocks)
                       .Locate(start, std::max<jlong>(len, 0), usePrimaryFid, &locations);
  }
  // Reported on success too. After an error in Locate, Java may get both the error and an array
  // with the blocks found before it, so the array alone does not prove success.
  Report(env, errorValue, result);
  TRACE_DEBUG(JniCommon, "-- Exit getBlockInfo --  %s, start %lld, len %lld, usePri %lld",
              path.c_str(), start, len, usePrimaryFid);
  return locations.release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jstring Java_com_vesk_fs_jni_VeskClient_getServerForCid(JNIEnv* env, jobject,
                                                                    jlong clntPtr, jint cid,
                                                                    jobject errorValue) try {
  TRACE_DEBUG(JniCommon, " -- Enter JNI getServerForCid -- %lld", cid);
  const char* master = nullptr;
  uint16_t port = 0;
  // The null pointers stand for the lists of hosts and ports; only the master is wanted here.
  const int err =
      ClientOf(clntPtr)->cidCache().GetHostsPortsForCid(cid, nullptr, nullptr, &master, &port);
  jstring server = nullptr;
  // An answer without a master takes the failure branch as well, with `err` still 0. A caller
  // should therefore test for a null string, not only for an error.
  if (err == 0 && master && *master) {
    server = Quietly(env, NewJavaString(env, HostAndPort(master, port))).release();
  } else {
    TRACE_ERROR(JniCommon, "getServerForCid Could not get server info for cid %lld", cid);
    FillErrorAndTrailPath(env, err, errorValue);
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI getServerForCid -- %lld", cid);
  return server;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// Has no error object: null stands for a failed request, for a cid without servers and for an
// array that could not be made.
VESK_NATIVE jlongArray Java_com_vesk_fs_jni_VeskClient_getFidServers(JNIEnv* env, jclass,
                                                                     jlong clntPtr, jint cid) try {
  TRACE_DEBUG(JniCommon, " -- Enter JNI getFidServers -- cid = %lld", cid);
  std::vector<uint64_t> servers;
  if (ClientOf(clntPtr)->cidCache().GetIpPortsForCid(cid, &servers) != 0 || servers.empty()) {
    return nullptr;
  }
  const jlongArray array = Quietly(env, NewLongArray(env, servers)).release();
  if (!array) {
    TRACE_ERROR(JniCommon, "getFidServers failed for cid %lld, could not create Long array", cid);
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI getFidServers -- cid = %lld, numHosts  = %lld", cid,
              servers.size());
  return array;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_fs_jni_VeskClient_getContainerInfo(JNIEnv* env, jobject,
                                                                        jlong clntPtr,
                                                                        jintArray cidArray,
                                                                        jobject errValue,
                                                                        jobject userInfo) try {
  TRACE_DEBUG(JniCommon, " -- Enter JNI getContainerInfo -- ");
  VesClient* const client = ClientOf(clntPtr);
  // The user is set before the request, and an error here means that the request is not sent.
  if (const int err = SetThreadUser(env, client, userInfo)) {
    return Fail(env, errValue, err, nullptr);
  }
  // Only an array that could not be read is refused; an empty one goes on to the client.
  const std::optional<std::vector<uint32_t>> cids = ReadInts(env, cidArray);
  if (!cids) return Fail(env, errValue, EINVAL, nullptr);

  vize::ContainerLookupResponse response;
  if (const int err = client->getContainerInfo(*cids, &response)) {
    TRACE_ERROR(JniCommon, "Failed to get the container info err %u", err);
    return Fail(env, errValue, err, nullptr);
  }
  TRACE_DEBUG(JniCommon, " -- Exit JNI getContainerInfo -- ");
  return Quietly(env, NewByteArray(env, response)).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jobject Java_com_vesk_fs_jni_VeskClient_getStatus(JNIEnv* env, jobject,
                                                              jlong clntPtr) try {
  // Both start at 0, so that they have a value even if the call below leaves them alone; its
  // outcome is not looked at here.
  uint64_t capacity = 0;
  uint64_t used = 0;
  ClientOf(clntPtr)->cidCache().getDiskStatus(&capacity, &used);
  if (!fsStatusClass.get()) return nullptr;
  TRACE_DEBUG(JniCommon, " -- Enter createJNIFsStatus -- ");
  if (!FindConstructor(env, &fsStatusConstructor, "JNIFsStatus")) return nullptr;
  // The third value is the free space: a capacity of 100 with 30 used gives 70.
  const jobject status =
      Quietly(env, fsStatusConstructor.New(env, capacity, used, capacity - used)).release();
  TRACE_DEBUG(JniCommon, " -- Exit createJNIFsStatus -- ");
  return status;
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

// With `cached` the client's stored string is returned without a request. Otherwise the string is
// requested first and stored for later calls.
VESK_NATIVE jstring Java_com_vesk_fs_jni_VeskClient_getZkConnectString(JNIEnv* env, jclass,
                                                                       jlong clntPtr,
                                                                       jboolean cached) try {
  VesClient* const client = ClientOf(clntPtr);
  if (!cached) {
    std::optional<std::string> answer = client->cidCache().getZkConnectString();
    // Stored only when there is an answer. After a failed request the earlier string stays and is
    // what Java gets.
    if (answer) client->SetZkConnectString(std::move(*answer));
  }
  const std::string text = client->zkConnectString().value_or("");
  // Java gets null, not an empty string, when the client has none.
  return text.empty() ? nullptr : Quietly(env, NewJavaString(env, text)).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
