#include "fs/client/fileclient/cc/jni/inode_attributes.h"

#include "fs/client/fileclient/cc/jni/handles.h"
#include "fs/client/fileclient/cc/jni/host_classes.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

struct InodeAttrIds {
  explicit InodeAttrIds(MemberLookup& in)
      : cid(in.Field("cid", "I")),
        cinum(in.Field("cinum", "I")),
        uniq(in.Field("uniq", "I")),
        filesize(in.Field("filesize", "J")),
        chunksize(in.Field("chunksize", "J")),
        compress(in.Field("compress", "Z")),
        filePtr(in.Field("filePtr", "J")) {}
  jfieldID cid, cinum, uniq, filesize, chunksize, compress, filePtr;
};

IdCache<InodeAttrIds> inodeAttrIds;
constinit JavaConstructor constructor(&inodeAttrClass, "(IIIJJZJ)V");

}  // namespace

LocalRef<jobject> createInodeAttr(JNIEnv* env, const Inode& inode) {
  TRACE_DEBUG(JniCommon, " -- Enter createInodeAttr -- file: %s", inode.name());
  if (!FindConstructor(env, &constructor, "InodeAttribute")) return {};
  const DataAttrs attrs = inode.dataAttrs();
  const FidMsg& fid = inode.primaryFid();
  TRACE_DEBUG(JniCommon,
              "createInodeAttr: file: %s, fileSize: %llu, chunkSize: %llu, fid: %llu.%llu.%llu",
              inode.name(), attrs.fileSize, attrs.chunkSize, VESK_FID_ARGS(fid));
  LocalRef object = constructor.New(env, VESK_FID_ARGS(fid), attrs.fileSize, attrs.chunkSize,
                                    attrs.canCompress, ToHandle(&inode));
  ClearException(env);
  TRACE_DEBUG(JniCommon, " -- Exit createInodeAttr -- file: %s", inode.name());
  return object;
}

std::optional<jlong> GetInodeAttrFieldIDs(JNIEnv* env, jobject iattr, const Inode& inode) {
  const InodeAttrIds* ids = IdsOf(env, inodeAttrIds, iattr);
  if (!ids) return std::nullopt;
  const DataAttrs attrs = inode.dataAttrs();
  const FidMsg& fid = inode.primaryFid();
  TRACE_DEBUG(JniCommon,
              "GetInodeAttrFieldIDs: File %s, Fid: %llu.%llu.%llu, fileSize: %llu, chunkSize: %llu",
              inode.name(), VESK_FID_ARGS(fid), attrs.fileSize, attrs.chunkSize);
  env->SetIntField(iattr, ids->cid, fid.cid());
  env->SetIntField(iattr, ids->cinum, fid.cinum());
  env->SetIntField(iattr, ids->uniq, fid.uniq());
  env->SetLongField(iattr, ids->filesize, attrs.fileSize);
  env->SetLongField(iattr, ids->chunksize, attrs.chunkSize);
  env->SetBooleanField(iattr, ids->compress, attrs.canCompress);
  env->SetLongField(iattr, ids->filePtr, ToHandle(&inode));
  return static_cast<jlong>(attrs.fileSize);
}

}  // namespace vesk::fs
