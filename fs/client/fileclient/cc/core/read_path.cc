// Cuts a caller's read, or advice, into the pieces that single fids hold.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/local_io.h"
#include "fs/client/fileclient/cc/core/read_request.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/rpc_thr.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {
namespace {

// The reply has to fit into a frame.
constexpr uint64_t kMaxPieceLength = 16 << 20;

// The result is an int whose negative values are errors, and the buffer handler takes an int
// length too, so a longer read could not be reported.
bool CanHold(const iovec* iov, int iovlen, uint32_t length) {
  return length <= uint32_t{std::numeric_limits<int>::max()} && TotalLength(iov, iovlen) >= length;
}

// One call of ReadRPC(). Its steps return 0 or an error number of either sign.
class FileRead {
 public:
  FileRead(VesClient* client, uint64_t startOff, uint32_t reqLength, int iovlen, const iovec* iov,
           SecondaryFid* sfid)
      : client_(client),
        startOff_(startOff),
        reqLength_(reqLength),
        buffers_(iov, iovlen, static_cast<int>(reqLength)),
        sfid_(sfid),
        sender_(ReadSender::Allocate(client)) {
    // A read counts once here, however many pieces it takes.
    client->procedures().CheckIfNewRpcsEnabled();
  }

  int ReadOpenFile(Inode* inode);
  int ReadUnopenedFile(const FidMsg& dirFid, const char* file, InodeRef* retInode);

  // What ReadRPC() returns, when the read has ended with `err`.
  int Finish(const Inode* inode, int err, bool* eofp, uint64_t* localBytesReadp) const;

 private:
  // Both follow from bytesRecd_, so Advance() alone moves the read forward.
  uint64_t offset() const { return startOff_ + bytesRecd_; }
  uint64_t remaining() const { return reqLength_ - bytesRecd_; }
  ReadPiece NextPiece(const Inode* inode, uint64_t chunkSize, uint64_t limit);

  int ReadPieces(Inode* inode, const DataAttrs& attrs);
  int ReadFromChunk(Inode* inode, const ReadPiece& piece, uint64_t fileSize);
  int FindChunk(Inode* inode, const ReadPiece& piece, FidMsg* fid);
  void ForgetStaleChunk(Inode* inode, const FidMsg& fid);
  int ReadFromPrimary(const FidMsg& dirFid, const char* file);
  InodeRef OpenFromReply(const FidMsg& dirFid, const char* file, InodeTab::Moment asked);

  int Conclude(const ReadPiece& piece, int err);
  void ReadHole(const ReadPiece& piece, uint64_t fileSize);
  void Advance(const ReadPiece& piece, uint32_t count);

  VesClient* const client_;
  const uint64_t startOff_;
  const uint32_t reqLength_;
  IOVHandler buffers_;
  SecondaryFid* const sfid_;
  const ReadSender::Ptr sender_;

  uint32_t bytesRecd_ = 0;
  uint64_t localBytes_ = 0;
  bool cutShort_ = false;  // The file has ended within a piece.
};

// Each piece starts bytesRecd_ bytes into the caller's buffers, so the pieces land one behind the
// other. The cast fits because CanHold() has bounded the length.
ReadPiece FileRead::NextPiece(const Inode* inode, uint64_t chunkSize, uint64_t limit) {
  return {.inode = inode,
          .fileOffset = offset(),
          .range = FirstPiece(offset(), std::min(remaining(), limit), chunkSize),
          .target = {&buffers_, static_cast<int>(bytesRecd_)}};
}

int FileRead::ReadOpenFile(Inode* inode) {
  const DataAttrs attrs = inode->dataAttrs();
  // This is only traced: ReadPieces() then finds nothing to do, and the read ends with 0 bytes.
  if (startOff_ > attrs.fileSize) {
    TRACE_DEBUG(Client,
                "ReadRPC: Attempting to read past end of file for file %s, EOF is at offset %lld, "
                "request starts at offset %lld",
                inode->name(), attrs.fileSize, startOff_);
  }
  if (const int err = ReadPieces(inode, attrs)) return err;
  // A second pass needs three things: this client has written, a piece came up short, and the
  // known size lies further on. With a size of 100000 and data that stops at 4096, the read
  // flushes and goes on at 4096.
  if (!attrs.written || !cutShort_ || offset() >= attrs.fileSize) return 0;

  // Until the servers have what this client wrote beyond a gap, they take the gap for the end of
  // the file. A write that fails stays its writer's to learn.
  static_cast<void>(inode->FlushBuffers(0));
  // Still set, it would stop ReadPieces() before its first piece. Another shortfall is final, so
  // one read flushes at most once.
  cutShort_ = false;
  return ReadPieces(inode, attrs);
}

int FileRead::ReadPieces(Inode* inode, const DataAttrs& attrs) {
  // The last request may reach past the size that we know: the file may have grown.
  while (remaining() > 0 && offset() < attrs.fileSize && !cutShort_) {
    const ReadPiece piece = NextPiece(inode, attrs.chunkSize, kMaxPieceLength);
    if (const int err = ReadFromChunk(inode, piece, attrs.fileSize)) return err;
  }
  return 0;
}

int FileRead::ReadFromChunk(Inode* inode, const ReadPiece& piece, uint64_t fileSize) {
  // At most two attempts: the flag is false in the first turn and true in the second, so only the
  // first ESTALE leads to another lookup.
  for (bool clearedFidMap = false;; clearedFidMap = true) {
    FidMsg* fid = sender_->NewRequest().mutable_fid();
    if (const int err = FindChunk(inode, piece, fid)) return err;
    // Container 0 marks a hole, for which no server is asked.
    if (fid->cid() == 0) {
      ReadHole(piece, fileSize);
      return 0;
    }
    const int err = sender_->Read(piece);
    // Done for the second ESTALE too, so that a later read does not start from the same entry.
    if (err == ESTALE) ForgetStaleChunk(inode, *fid);
    if (err != ESTALE || clearedFidMap) return Conclude(piece, err);
    TRACE_DEBUG(Client, "ReadRPC: %s, Got ESTALE, retry-ing read for off %lld, len %lld",
                inode->name(), piece.fileOffset, piece.range.length);
  }
}

int FileRead::FindChunk(Inode* inode, const ReadPiece& piece, FidMsg* fid) {
  const int err = client_->fidmap().GetFidForOffset(client_, inode, piece.fileOffset,
                                                    !Fidmap::IsUpdate, fid, sfid_);
  if (err != 0) {
    TRACE_ERROR(Client,
                "Read: Failed for file %s, fid %llu.%llu.%llu off %lld len %lld, error %lld",
                inode->name(), VESK_FID_ARGS(inode->primaryFid()), piece.fileOffset,
                piece.range.length, err);
  }
  return err;
}

void FileRead::ForgetStaleChunk(Inode* inode, const FidMsg& fid) {
  TRACE_DEBUG(Client,
              "ReadRPC: %s, Got ESTALE, deleting fid %llu.%llu.%llu from cache, for off %lld",
              inode->name(), VESK_FID_ARGS(fid), offset());
  // offset() is still the start of the failed piece, as only a success advances it. The secondary
  // fid is cleared as well, since FindChunk() passes it to the same lookup.
  client_->fidmap().ClearEntryForOffset(inode, offset());
  if (sfid_ != nullptr) *sfid_ = {};
}

int FileRead::ReadUnopenedFile(const FidMsg& dirFid, const char* file, InodeRef* retInode) {
  // An empty read sends no request and leaves retInode as it was.
  if (remaining() == 0) return 0;
  const InodeTab::Moment asked = client_->itab().Now();
  if (const int err = ReadFromPrimary(dirFid, file)) return err;

  // After a mere probe for attributes nothing has been counted, so this is true and ReadOpenFile()
  // does the whole read.
  const bool goesOn = remaining() > 0 && !cutShort_;
  if (!goesOn && retInode == nullptr) return 0;
  // Must come before the next request, as it uses the reply that sender_ still holds.
  InodeRef inode = OpenFromReply(dirFid, file, asked);
  if (goesOn) {
    // Without an inode the rest cannot be read. When nothing is left to read, a reply that does
    // not allow opening is no error, and retInode just becomes empty.
    if (const int err = inode ? ReadOpenFile(inode.get()) : EINVAL) return err;
  }
  if (retInode != nullptr) *retInode = std::move(inode);
  return 0;
}

// Until a reply has told the file's chunk size, only its first cluster can be found.
int FileRead::ReadFromPrimary(const FidMsg& dirFid, const char* file) {
  ReadFileRequest& request = sender_->NewRequest();
  request.set_needrespattrs(true);
  // Without a name, dirFid is the file itself.
  if (file != nullptr) {
    *request.mutable_dirfid() = dirFid;
    request.set_filepath(file);
  } else {
    *request.mutable_fid() = dirFid;
  }
  if (offset() < kClusterSize) {
    // The limit stops the piece at the end of the first cluster: from offset 1000, at most
    // kClusterSize - 1000 bytes are asked for.
    const ReadPiece piece = NextPiece(nullptr, /*chunkSize=*/0, kClusterSize - offset());
    return Conclude(piece, sender_->Read(piece));
  }

  // Nothing that the caller wants is there, so one byte is read for the sake of the attributes.
  char unwanted = 0;
  const iovec area = {&unwanted, sizeof(unwanted)};
  IOVHandler sink(&area, 1, sizeof(unwanted));
  const ReadPiece probe = {nullptr, 0, {0, sizeof(unwanted)}, {&sink, 0}};
  const int err = sender_->Read(probe);
  // A successful probe skips Conclude(), which would count the unwanted byte as the caller's or,
  // for an empty file, set cutShort_.
  return err != 0 ? Conclude(probe, err) : 0;
}

InodeRef FileRead::OpenFromReply(const FidMsg& dirFid, const char* file, InodeTab::Moment asked) {
  const ReadFileResponse& reply = sender_->reply();
  // Both are required, even when the file was given by its fid and the child is not used below.
  if (!reply.has_attr() || !reply.has_child()) return {};
  VesClntFileAttr fattr;
  GetAttrFromMsg(reply.attr(), &fattr);
  return client_->OpenInode(file != nullptr ? reply.child() : dirFid, fattr, asked,
                            InodeTab::IfCached::kKeep);
}

// Accounts for a piece whose last request has ended with `err`, and returns that.
int FileRead::Conclude(const ReadPiece& piece, int err) {
  if (err == 0) {
    // The count may be less than was asked for, which Advance() takes as the end of the file.
    const uint32_t count = sender_->reply().count();
    if (sender_->wasLocal()) localBytes_ += count;
    Advance(piece, count);
  } else if (err != kNoDataServer) {
    TRACE_ERROR(Client, "Read failed for file %s, error %s(%lld), off %lld len %lld",
                NameForTrace(piece.inode), STRERROR(err), err, piece.fileOffset,
                piece.range.length);
  }
  return err;
}

void FileRead::ReadHole(const ReadPiece& piece, uint64_t fileSize) {
  // ReadPieces() has checked that the offset lies below fileSize, so the subtraction cannot wrap.
  // With size 100, offset 60 and a piece of 64 bytes, 40 are zeroed and the read counts as cut
  // short.
  const int length = static_cast<int>(std::min(piece.range.length, fileSize - piece.fileOffset));
  buffers_.Walk(piece.target.offset, length, [](const iovec& area) {
    std::memset(area.iov_base, 0, area.iov_len);
    return true;
  });
  Advance(piece, length);
}

void FileRead::Advance(const ReadPiece& piece, uint32_t count) {
  bytesRecd_ += count;
  // Also true for a count of 0, so a reply without data ends the loop in ReadPieces() instead of
  // repeating it.
  cutShort_ = count < piece.range.length;
}

int FileRead::Finish(const Inode* inode, int err, bool* eofp, uint64_t* localBytesReadp) const {
  // An error outweighs pieces already read: their bytes are not reported, and both outputs keep
  // what ReadRPC() set. On success, end of file means fewer bytes than asked for, so reading
  // exactly the 100 bytes of a file does not report it.
  if (err != 0) return -std::abs(err);
  *eofp = remaining() > 0;
  *localBytesReadp = localBytes_;
  TRACE_DEBUG(Client, " -- Exit ReadRPC -- %s, returning %lld bytes", NameForTrace(inode),
              bytesRecd_);
  return static_cast<int>(bytesRecd_);
}

// Advice is not worth a retry, and its failure is not worth more than a debug trace.
void SendAdvice(VesClient* client, const Inode* inode, const AdviseFileRequest& request) {
  int serverId = 0;
  RpcBinding* binding =
      client->cidCache().GetBinding(request.fid().cid(), /*isUpdate=*/false, &serverId);
  if (binding == nullptr) {
    TRACE_DEBUG(Client, "AdviseFile: Failed for file %s, no server found for cid %llu",
                inode->name(), request.fid().cid());
    return;
  }
  AdviseFileResponse reply;
  int err = RpcThr::SendRequest(binding, FileServerProgramId, AdviseFileProc, &request, &reply);
  // The server's own status counts only if the call itself went through.
  if (err == 0) err = reply.status();
  if (err != 0) {
    TRACE_DEBUG(Client,
                "AdviseFile: Failed for file %s, error %s(%lld), fid %llu.%llu.%llu off %lld "
                "len %lld",
                inode->name(), STRERROR(err), err, VESK_FID_ARGS(request.fid()), request.offset(),
                request.count());
  }
}

}  // namespace

int VesClient::ReadRPC(Inode* inode, uint64_t startOff, uint32_t reqLength, int iovlen,
                       const iovec* iov, bool* eofp, SecondaryFid* sfid,
                       uint64_t* localBytesReadp) {
  TRACE_DEBUG(Client, " -- Enter ReadRPC -- %s", inode->name());
  *eofp = false;
  *localBytesReadp = 0;
  // The outputs are set before this check, so a refused read leaves them defined.
  if (!CanHold(iov, iovlen, reqLength)) return -EINVAL;
  FileRead read(this, startOff, reqLength, iovlen, iov, sfid);
  // The read takes place while the arguments are evaluated, so Finish() sees the final counters.
  return read.Finish(inode, read.ReadOpenFile(inode), eofp, localBytesReadp);
}

int VesClient::ReadRPC(const FidMsg& dirFid, const char* file, uint64_t startOff,
                       uint32_t reqLength, int iovlen, const iovec* iov, bool* eofp,
                       SecondaryFid* sfid, uint64_t* localBytesReadp, InodeRef* retInode) {
  TRACE_DEBUG(Client, " -- Enter ReadRPC -- %s", NameForTrace(nullptr));
  *eofp = false;
  *localBytesReadp = 0;
  if (!CanHold(iov, iovlen, reqLength)) return -EINVAL;
  FileRead read(this, startOff, reqLength, iovlen, iov, sfid);
  return read.Finish(nullptr, read.ReadUnopenedFile(dirFid, file, retInode), eofp, localBytesReadp);
}

int VesClient::AdviseFile(Inode* inode, AdviseFileType type, uint64_t startOff, uint64_t length) {
  const DataAttrs attrs = inode->dataAttrs();
  // From the end of the file on this is 0, and the loop does not run. With size 100 and start 60,
  // lengths 0 and 500 both end at 100, and length 20 ends at 80.
  const uint64_t rest = attrs.fileSize - std::min(startOff, attrs.fileSize);
  // The length is cut down before the addition, which a huge value could otherwise overflow.
  const uint64_t end = startOff + (length == 0 ? rest : std::min(length, rest));

  AdviseFileRequest request;
  request.set_type(type);
  AddCredentials(request.mutable_creds());
  // The step is the count set inside the loop, so it has to be set before the continue for a hole.
  for (uint64_t offset = startOff; offset < end; offset += request.count()) {
    const ChunkPiece piece = FirstPiece(offset, end - offset, attrs.chunkSize);
    // This offset is the one within the fid, while the lookup below takes the offset in the file.
    request.set_offset(piece.offset);
    request.set_count(piece.length);
    if (const int err = fidmap_.GetFidForOffset(this, inode, offset, !Fidmap::IsUpdate,
                                                request.mutable_fid(), nullptr)) {
      TRACE_DEBUG(Client,
                  "AdviseFile: GetFidmap failed for file %s at off %lld len %lld error %lld",
                  inode->name(), offset, piece.length, err);
      // The remaining advice is dropped, and the caller still gets 0.
      break;
    }
    if (request.fid().cid() == 0) continue;
    TRACE_DEBUG(Client,
                "AdviseFile: file %s off %lld len %lld req sent for fid %llu.%llu.%llu off %lld "
                "len %lld",
                inode->name(), offset, piece.length, VESK_FID_ARGS(request.fid()), piece.offset,
                piece.length);
    SendAdvice(this, inode, request);
  }
  return 0;
}

}  // namespace vesk::fs
