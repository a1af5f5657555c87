// VesClient: reading and changing a file's attributes.

#include "fs/client/fileclient/cc/core/file_time.h"
#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {
namespace {

// What the hosts put in a field for which they have no value.
constexpr int kNotGiven = -1;

// Looks only at selected fields: a -1 in a field whose bit is clear does no harm, as CopySelected
// skips it too.
bool SelectsMissingValue(const VesClntFileAttr& fattr) {
  return (fattr.Selects(ModeBit) && fattr.mode == kNotGiven) ||
         (fattr.Selects(UserBit) && fattr.uid == kNotGiven) ||
         (fattr.Selects(GroupBit) && fattr.gid == kNotGiven);
}

// Fields whose bits are clear stay unset in the message, so the request asks for nothing about
// them. The two server time bits send a flag instead of a time.
void CopySelected(const VesClntFileAttr& fattr, SetattrMsg* sattr) {
  if (fattr.Selects(UserBit)) sattr->set_uid(fattr.uid);
  if (fattr.Selects(GroupBit)) sattr->set_gid(fattr.gid);
  if (fattr.Selects(ModeBit)) sattr->set_mode(fattr.mode);
  if (fattr.Selects(MtimeBit)) *sattr->mutable_mtime() = FileTimeFromMillis(fattr.mtime);
  if (fattr.Selects(AtimeBit)) *sattr->mutable_atime() = FileTimeFromMillis(fattr.atime);
  if (fattr.Selects(ServerMtimeBit)) sattr->set_setservermtime(true);
  if (fattr.Selects(ServerCtimeBit)) sattr->set_setserverctime(true);
  if (fattr.Selects(WireSecureBit)) sattr->set_wiresecurityenabled(fattr.wireSecurityEnabled);
  if (fattr.Selects(CompressBit)) sattr->set_cancompress(fattr.canCompress);
  if (fattr.Selects(ChunkSizeBit)) sattr->set_chunksize(fattr.chunkSize);
  if (fattr.Selects(CompressorTypeBit)) sattr->set_compressortype(fattr.compressorType);
  // The only size that can be set here is 0; the bit carries no length.
  if (fattr.Selects(TruncateBit)) sattr->set_size64(0);
}

}  // namespace

// Answers from the inode table if it can and otherwise asks the file server, then stores the reply
// for later callers. The credentials are added before the table is consulted, so a failure there
// is returned even for a file whose attributes are cached.
int VesClient::GetAttr(const FidMsg& fid, VesClntFileAttr* fattr, const char* username) {
  GetattrRequest request;
  *request.mutable_node() = fid;
  if (const int err = AddCredentials(request.mutable_creds(), username, nullptr)) return err;
  TRACE_DEBUG(Client, ">Getattr: fid %llu.%llu.%llu", VESK_FID_ARGS(fid));
  if (itab_.FillFattrFromInodeCache(fid, fattr)) return 0;

  // Taken before the call, because the reply may be older than a change that the table learns of
  // while the call is under way.
  const InodeTab::Moment asked = itab_.Now();
  GetattrResponse reply;
  if (const int err = CallFileServer(this, GetattrProc, fid, Access::kRead, request, reply)) {
    return err;
  }
  if (!reply.has_attr()) return EINVAL;
  TRACE_DEBUG(Client, "mtime = %llu", reply.attr().mtime().sec());
  itab_.CreateOrUpdate(fid, reply.attr(), asked);
  GetAttrFromMsg(reply.attr(), fattr);
  fattr->fid = fid;
  return 0;
}

int VesClient::SetAttr(const FidMsg& fid, const VesClntFileAttr& fattr) {
  // Refused before anything is flushed or sent.
  if (SelectsMissingValue(fattr)) return EINVAL;
  SetattrRequest request;
  *request.mutable_node() = fid;
  request.set_needrespattrs(true);
  CopySelected(fattr, request.mutable_sattr());

  // Buffered data would land after the truncation. A write that fails stays its writer's to learn.
  const bool truncate = fattr.Selects(TruncateBit);
  // Empty unless this is a truncation of a file that is open here, and then there is nothing to
  // flush. Otherwise it holds the inode until the method returns.
  const InodeRef truncated(this, truncate ? itab_.AcquireIfOpen(fid) : nullptr);
  if (truncated) static_cast<void>(truncated->FlushBuffers(0));

  const InodeTab::Moment asked = itab_.Now();
  SetattrResponse reply;
  const int err = CallFileServer(this, SetattrSUProc, fid, Access::kUpdate, request, reply);
  // A failed call leaves the fid map and the inode table as they were.
  if (err != 0) {
    TRACE_ERROR(Client, "Setattr failed, error %s(%lld), Fid %llu.%llu.%llu", STRERROR(err), err,
                VESK_FID_ARGS(fid));
  } else {
    // Comes before the reply's attributes are stored, so that these, which describe the file after
    // the truncation, have the last word.
    if (truncate) {
      fidmap_.ForgetFile(fid);
      itab_.MarkTruncated(fid);
    }
    if (reply.has_attr()) {
      itab_.CreateOrUpdate(fid, reply.attr(), asked);
    } else {
      // The change was made but its result is not known, so the attributes held from before can no
      // longer be relied on.
      itab_.Invalidate(fid, /*force=*/false);
    }
  }
  TRACE_DEBUG(Client, "Setattr: exit %lld", err);
  return err;
}

}  // namespace vesk::fs
