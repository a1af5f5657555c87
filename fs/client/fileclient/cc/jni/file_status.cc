/*
 * Turns the attributes of a file into a JNIFileStatus object for Java. A maker fixes the path
 * prefix and the authority once, then builds one object per file: it gathers the texts as local
 * references, looks up names for the ids, asks for a link's target and passes everything to a
 * single constructor. Only a missing constructor, path or object makes the result null; any other
 * text that fails is passed as null.
 */
#include "fs/client/fileclient/cc/jni/file_status.h"

#include "fs/client/fileclient/cc/core/id_names.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/jni/host_classes.h"
#include "fs/common/compress/compression_type.h"
#include "fs/common/jni/native.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

// The signature must match, in order, the arguments given to constructor.New() below. Each fid
// takes three ints there, so a field added on one side has to be added at the same place on the
// other.
constinit JavaConstructor constructor(
    &JNIFileStatusClass,
    "(JZZIJJJSLjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
    "Ljava/lang/String;ZLjava/lang/String;IIILjava/lang/String;IIIIZ)V");

// An empty string counts as no authority, just like null.
jobject ChooseAuthority(JNIEnv* env, const VesClient& client, jstring given) {
  if (given && env->GetStringLength(given) > 0) return given;
  return static_cast<jobject>(client.getAuthority());
}

}  // namespace

FileStatusMaker::FileStatusMaker(JNIEnv* env, VesClient* client, bool needSlashVesk,
                                 jstring authority)
    : env_(env),
      client_(client),
      pathPrefix_(needSlashVesk ? client->clusterPathSlash() : ""),
      authority_(ChooseAuthority(env, *client, authority)) {}

LocalRef<jstring> FileStatusMaker::TextOrNull(std::string_view text) const {
  return Quietly(env_, NewJavaString(env_, text));
}

// The type is tested first, so only a symbolic link costs a call to Readlink(). If that fails, the
// status is still made, without a target.
LocalRef<jstring> FileStatusMaker::addSympath(const VesClntFileAttr& fattr) const {
  std::string target;
  if (!fattr.isSymboliclink() || client_->Readlink(fattr.fid, &target) != 0) return {};
  return TextOrNull(target);
}

LocalRef<jobject> FileStatusMaker::createJNIFileStatus(std::string_view path,
                                                       const VesClntFileAttr& fattr) const {
  TRACE_DEBUG(JniCommon, " -- Enter createJNIFileStatus -- ");
  if (!FindConstructor(env_, &constructor, "JNIFileStatus")) return {};
  const LocalRef fullPath = TextOrNull(std::string(pathPrefix_).append(path));
  if (!fullPath) return {};

  const LocalRef owner = TextOrNull(CachedUserName(fattr.uid));
  // A missing owner is traced but does not stop the work, and the same holds for the group and the
  // compression below.
  if (!owner) {
    TRACE_ERROR(JniCommon, "createJNIFileStatus failed, could not get uidstr for uid %llu",
                fattr.uid);
  }
  const LocalRef group = TextOrNull(CachedGroupName(fattr.gid));
  if (!group) {
    TRACE_ERROR(JniCommon, "createJNIFileStatus failed, could not get gidstr for gid %llu",
                fattr.gid);
  }
  const LocalRef compression = TextOrNull(CompressionName(fattr.compressorType));
  if (!compression) {
    TRACE_ERROR(
        JniCommon,
        "createJNIFileStatus failed, could not get comrpessionTypeStr for compressionType %llu",
        fattr.compressorType);
  }
  const LocalRef sympath = addSympath(fattr);
  // Default attributes stand in when the file has none for a volume, so that the constructor still
  // gets values for the link's fid. The volume name is then null and the link type 0.
  const VesClntVolAttr link = fattr.volAttr.value_or(VesClntVolAttr());
  const LocalRef volume = fattr.volAttr ? TextOrNull(link.volName) : LocalRef<jstring>();
  const jint linkType = fattr.volAttr ? static_cast<jint>(link.volLinkAttrType) : 0;

  LocalRef status = constructor.New(
      env_, fattr.fileSize, fattr.isDirectory(), fattr.isTable(),
      static_cast<jshort>(fattr.replication), fattr.chunkSize, fattr.mtime, fattr.atime,
      static_cast<jshort>(fattr.mode), owner.get(), group.get(), authority_, sympath.get(),
      fullPath.get(), fattr.canCompress, compression.get(), VESK_FID_ARGS(fattr.fid), volume.get(),
      link.cid, link.cinum, link.uniq, linkType, fattr.wireSecurityEnabled);
  if (status) {
    TRACE_DEBUG(JniCommon, "Created JNIFileStatus obj");
  } else {
    // The constructor may have thrown. Clearing that keeps the promise that no exception is left
    // pending, and the caller sees only null.
    ClearException(env_);
  }
  TRACE_DEBUG(JniCommon, " -- Exit createJNIFileStatus -- ");
  return status;
}

}  // namespace vesk::fs
