/*
 * Sends one read at a time to a server of the file's container and repeats it when the data
 * arrives damaged. Two retry loops are nested: ReadUntilIntact() deals with damaged data, and
 * inside it Call() lets ServerCall deal with servers and connections, running SendOnce() for each
 * attempt. All of them work on the same request_, reply_ and piece_, so the caller must name the
 * file through NewRequest() before Read(), and the piece must live until Read() returns.
 */
#include "fs/client/fileclient/cc/core/read_request.h"

#include "fs/client/fileclient/cc/core/local_io.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/free_list.h"
#include "fs/common/compress/compression_type.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {

std::string NameForTrace(const Inode* inode) {
  return inode != nullptr ? inode->name() : " for openFid2";
}

auto& ReadSender::Idle() {
  // The list is never destroyed, so a sender released while the process exits still has somewhere
  // to go.
  static auto& idle = *new FreeList<ReadSender, &ReadSender::next_>;
  return idle;
}

ReadSender::Ptr ReadSender::Allocate(VesClient* client) {
  Ptr sender(Idle().Get());
  // Only the client is set. The request and reply still hold what the previous user left, until
  // NewRequest() and the next call replace it.
  sender->client_ = client;
  return sender;
}

void ReadSender::Recycle::operator()(ReadSender* sender) const { Idle().Put(sender); }

ReadFileRequest& ReadSender::NewRequest() {
  // Clearing also drops the retry flag of the previous read. If it stayed set, the first damaged
  // reply would already count as the second.
  request_.Clear();
  return request_;
}

const FidMsg& ReadSender::RoutingFid() const {
  // A file named by directory and entry has no fid yet, so the directory's container decides which
  // server is asked.
  return request_.has_fid() ? request_.fid() : request_.dirfid();
}

int ReadSender::Read(const ReadPiece& piece) {
  piece_ = &piece;
  request_.set_offset(piece.range.offset);
  request_.set_count(piece.range.length);
  request_.set_clientid(ReadaheadClientId);
  AddCredentials(request_.mutable_creds());
  TRACE_DEBUG(Client, "ReadRPC: %s %lld len: %lld, req for: fid %llu.%llu.%llu off %lld len %lld",
              NameForTrace(piece.inode), piece.fileOffset, piece.range.length,
              VESK_FID_ARGS(RoutingFid()), request_.offset(), request_.count());

  const int err = ReadUntilIntact();
  // The pages go back after success and failure alike. The bytes are in the caller's buffers by
  // then, and reply() needs only the message.
  reply_.ReleasePages();
  return err;
}

int ReadSender::ReadUntilIntact() {
  // The flag sent to the server is also the loop's counter: the first pass runs without it, damage
  // sets it, and damage in the second pass ends in EIO.
  for (;; request_.set_retryingoncrcfailure(true)) {
    if (const int err = Call()) return err;
    TRACE_DEBUG(Client, "ReadRPC %s resp bytes %lld, eof %lld, blockInfo %lld",
                NameForTrace(piece_->inode), reply().count(), reply().eof(),
                reply().blockinfo_size());
    const ReadReply::Outcome outcome = reply_.Deliver();
    if (outcome == ReadReply::Outcome::kDelivered) return 0;
    if (outcome == ReadReply::Outcome::kUndecodable) return EIO;
    TraceDamage();
    if (request_.retryingoncrcfailure()) return EIO;
  }
}

int ReadSender::Call() {
  const auto traceNoServer = [this] {
    TRACE_ERROR(Client, "Read failed for file %s, no server found for cid %llu",
                NameForTrace(piece_->inode), RoutingFid().cid());
  };
  // Each pass builds a new ServerCall, so a repeat after damage starts with a full set of
  // attempts.
  ServerCall call(client_, RoutingFid(),
                  {.procedure = FileReadMCProc, .traceNoServer = traceNoServer});
  const int err = call.Run([this](RpcBinding* binding) { return SendOnce(binding); });
  return err == kNoServer ? kNoDataServer : err;
}

Attempt ReadSender::SendOnce(RpcBinding* binding) {
  // Chosen anew for each attempt, because a server's ENOSYS can make ServerCall fall back to an
  // older procedure in between.
  const uint16_t procedure = client_->procedures().Choose(FileReadMCProc);
  // The attempt before may have gone another way.
  request_.clear_maxcompressortype();
  request_.clear_shmsegid();
  // add_shmindex() appends, so two attempts at a read of two blocks would otherwise name four
  // pages.
  request_.clear_shmindex();
  if (procedure == FileReadMCProc) request_.set_maxcompressortype(CompressionType::MaxVal);

  // This must come before OfferSharedPages(), because it releases whatever pages the reply holds.
  reply_.Expect(&request_, piece_->target);
  // When the pool has too few pages, the read goes over the socket even to a server that shares
  // memory.
  const bool local = SharesMemoryWith(binding) && reply_.OfferSharedPages(&request_);
  request_.set_isremote(!local);
  if (local) {
    TRACE_DEBUG(Client,
                ">ReadRPC: %s %lld len: %lld, local read req for fid: %llu.%llu.%llu off %lld "
                "len %lld",
                NameForTrace(piece_->inode), piece_->fileOffset, piece_->range.length,
                VESK_FID_ARGS(RoutingFid()), request_.offset(), request_.count());
  } else {
    TRACE_DEBUG(Client,
                ">ReadRPC: %s %lld len: %lld, remote read req for fid: %llu.%llu.%llu off %lld "
                "len %lld",
                NameForTrace(piece_->inode), piece_->fileOffset, piece_->range.length,
                VESK_FID_ARGS(RoutingFid()), request_.offset(), request_.count());
  }

  ReplyData data = {.supplier = [this](uint32_t length) { return reply_.SetupReadIov(length); }};
  const int err = reply_.Unseal(RpcThr::SendRequest(binding, FileServerProgramId,
                                                    local ? LocalProcedure(procedure) : procedure,
                                                    &request_, {}, &reply_.message(), &data));
  // Pages that the server may still write to must not return to the pool, where another read could
  // take them and have its data overwritten.
  if (local && ServerMayStillUsePages(err, data)) reply_.AbandonPages();
  Attempt attempt = Attempt::Of(err, reply());
  // ServerCall must know which form was sent, in order to fall back from that one when the server
  // does not support it.
  attempt.procedure = procedure;
  TRACE_DEBUG(Client,
              "<ReadRPC: %s %lld len: %lld, resp for fid: %llu.%llu.%llu off %lld len %lld, "
              "err: %lld",
              NameForTrace(piece_->inode), piece_->fileOffset, piece_->range.length,
              VESK_FID_ARGS(RoutingFid()), request_.offset(), request_.count(),
              err != 0 ? err : attempt.status);
  return attempt;
}

void ReadSender::TraceDamage() const {
  const ReadPiece& piece = *piece_;
  // Without an inode there is neither a name nor a primary fid to report, only the fid that the
  // request was routed by.
  if (piece.inode == nullptr) {
    TRACE_ERROR(Client,
                "***Read: CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, off %lld "
                "len %lld",
                VESK_FID_ARGS(RoutingFid()), piece.fileOffset, piece.range.length,
                request_.offset(), request_.count());
    return;
  }
  TRACE_ERROR(Client,
              "***Read: File %s, CRC FAILURE pfid %llu.%llu.%llu, startOff %lld, len %lld, "
              "%llu.%llu.%llu off %lld len %lld",
              piece.inode->name(), VESK_FID_ARGS(piece.inode->primaryFid()), piece.fileOffset,
              piece.range.length, VESK_FID_ARGS(request_.fid()), request_.offset(),
              request_.count());
}

}  // namespace vesk::fs
