/*
 * Turns a server's attribute message into the client's own file record. GetAttrFromMsg() does so
 * in groups of fields, each field copied only when the message carries it, so one record can
 * gather what several messages say. Times change unit on the way, from the server's 100
 * microseconds to milliseconds.
 */
#include "fs/client/fileclient/cc/core/file_attr.h"

#include "fs/client/fileclient/cc/core/file_time.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

void CopyOwnership(const AttrMsg& attr, VesClntFileAttr* fattr) {
  if (attr.has_mode()) {
    fattr->mode = static_cast<int>(attr.mode());
    TRACE_DEBUG(Client, "mode = %llu", attr.mode());
  }
  if (attr.has_uid()) {
    // Ids are kept as int here, so uid 4294967294 becomes -2; casting that back to uid_t gives the
    // same id.
    fattr->uid = static_cast<int>(attr.uid());
    TRACE_DEBUG(Client, "uid = %llu", attr.uid());
  }
  if (attr.has_gid()) {
    fattr->gid = static_cast<int>(attr.gid());
    TRACE_DEBUG(Client, "gid = %llu", attr.gid());
  }
}

void CopyStorage(const AttrMsg& attr, VesClntFileAttr* fattr) {
  if (attr.has_size()) {
    fattr->fileSize = attr.size();
    TRACE_DEBUG(Client, "fileSize = %llu", attr.size());
  }
  // Without the presence test, a message that lacks this flag would replace the record's default
  // of true with the message's own default.
  if (attr.has_cancompress()) fattr->canCompress = attr.cancompress();
  if (attr.has_compressortype()) fattr->compressorType = attr.compressortype();
  if (attr.has_wiresecurityenabled()) fattr->wireSecurityEnabled = attr.wiresecurityenabled();
  if (attr.has_chunksize()) {
    fattr->chunkSize = attr.chunksize();
    TRACE_DEBUG(Client, "chunkSize = %llu", attr.chunksize());
  }
  if (attr.has_numreplicas()) {
    fattr->replication = attr.numreplicas();
    TRACE_DEBUG(Client, "replication = %lld", attr.numreplicas());
  }
  if (attr.has_nblocks()) {
    fattr->nblocks = attr.nblocks();
    TRACE_DEBUG(Client, "nblocks = %llu", attr.nblocks());
  }
}

void CopyTimes(const AttrMsg& attr, VesClntFileAttr* fattr) {
  if (attr.has_mtime()) {
    TRACE_DEBUG(Client, "mtime from server = %llu %llu", attr.mtime().sec(), attr.mtime().husec());
    // 5 s and 1234 units become 5000 + 123 = 5123 ms. The last 400 microseconds are lost, so a
    // time converted back need not equal the server's.
    fattr->mtime = ToMillis(attr.mtime());
    TRACE_DEBUG(Client, "mtime in millisec =  %llu", fattr->mtime);
  }
  if (attr.has_atime()) {
    TRACE_DEBUG(Client, "atime from server = %llu %llu", attr.atime().sec(), attr.atime().husec());
    fattr->atime = ToMillis(attr.atime());
    TRACE_DEBUG(Client, "atime in millisec =  %llu", fattr->atime);
  }
}

}  // namespace

VesClntVolAttr VesClntVolAttr::Of(const FidMsg& node, const AttrMsg& attr) {
  // The values follow the order of the fields. The three parts of the id share a type, so swapping
  // them would still compile.
  return {attr.volname(), attr.vollinkattr().type(), node.cid(), node.cinum(), node.uniq()};
}

void GetAttrFromMsg(const AttrMsg& attr, VesClntFileAttr* fattr) {
  if (attr.has_type()) fattr->fileType = attr.type();
  if (attr.has_subtype()) fattr->filesubType = attr.subtype();
  if (attr.has_keytype()) fattr->keytype = attr.keytype();
  CopyOwnership(attr, fattr);
  CopyStorage(attr, fattr);
  CopyTimes(attr, fattr);
  // Set even when the message carried nothing. The name, mask, fid and volAttr are not touched
  // here.
  fattr->valid = true;
}

const char* FileTypeText(FileType type) {
  switch (type) {
    case FTRegular:
      return "regular file";
    case FTDirectory:
      return "directory";
    case FTSymlink:
      return "symbolic link";
    case FTVolLink:
      return "volume link";
    case FTKvstore:
      return "kvstore file";
    default:
      return "unknown";
  }
}

}  // namespace vesk::fs
