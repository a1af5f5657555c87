/*
 * Carries one write at a time to a file server and folds the reply's attributes back into the
 * inode. DoWriteRPC() parks the request in member fields and hands SendOnce() to a ServerCall,
 * which runs it for each attempt. An attempt takes one of three routes: shared pages read in
 * place, an encrypted envelope, or the plain data. The envelope, its key and its length are made
 * once and serve the later attempts of the same write, then the envelope is released.
 * VerifyCRCWriteReq() stands apart and only recomputes checksums.
 */
#include "fs/client/fileclient/cc/core/write_request.h"

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/local_io.h"
#include "fs/client/fileclient/cc/core/stream_checksum.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/fill_waiters.h"
#include "fs/common/compress/compression_type.h"
#include "fs/common/security/security.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/rpc_thr.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {

// Keeps `client`, `inode`, `wreq` and the span `data` by reference, so they must stay alive and
// unchanged until the call returns.
int WriteSender::DoWriteRPC(VesClient* client, Inode* inode, WriteFileRequest* wreq,
                            bool allpagesFromShm, std::span<const iovec> data) {
  TRACE_DEBUG(Client, " -- Enter DoWriteRPC -- %s", inode->name());
  client_ = client;
  inode_ = inode;
  request_ = wreq;
  dataIsShared_ = allpagesFromShm;
  data_ = data;
  wreq->set_needrespattrs(true);
  wreq->set_checkpermsforowner(true);
  client->procedures().CheckIfNewRpcsEnabled();

  const auto traceNoServer = [this] {
    TRACE_ERROR(Client, "write failed for file %s, no server found for cid %llu", inode_->name(),
                request_->fid().cid());
  };
  ServerCall call(
      client, wreq->fid(),
      {.procedure = FileWriteMCProc, .access = Access::kUpdate, .traceNoServer = traceNoServer});
  // Declared outside the block so that the envelope is gone before the result is handled.
  // Encrypt() takes a filled envelope as ready to send, so one left over would go out as the data
  // of the next write.
  int err = 0;
  {
    // However the call ends, a throw included.
    FillGuard release([this] { envelope_.Release(); });
    err = call.Run([this](RpcBinding* binding) { return SendOnce(binding); });
  }

  if (err == EBADE) {
    TRACE_ERROR(Client, "write failed for file %s, because the crc is invalid on the data pages",
                inode->name());
  }
  // The attributes come only because needrespattrs was set above, and a reply without them leaves
  // the inode as it was.
  if (err == 0 && reply_.has_postopattr()) inode->ApplyPostWriteAttr(reply_.postopattr());
  TRACE_DEBUG(Client, " -- Exit DoWriteRPC -- %s", inode->name());
  return err == kNoServer ? kNoDataServer : err;
}

Attempt WriteSender::SendOnce(RpcBinding* binding) {
  // The older procedure knows no compressor but LZF.
  const bool hasOlderForm =
      CompressionType::Equal(request_->compressortype(), CompressionType::LZF);
  const uint16_t procedure =
      hasOlderForm ? client_->procedures().Choose(FileWriteMCProc) : uint16_t{FileWriteMCProc};

  // The attempt before may have gone another way.
  request_->clear_shmsegid();
  // These fields belong to one route each. If a local attempt is followed by a remote one, the
  // same message would otherwise still name the shared segment. The flag isremote needs no
  // clearing, since both send methods set it.
  request_->clear_encryptedlength();
  request_->clear_datakey();

  int err = 0;
  // Shared memory is tested first, so data read in place is never encrypted, even for a file with
  // wire security.
  if (dataIsShared_ && SharesMemoryWith(binding)) {
    err = SendLocal(binding, procedure);
  } else if (client_->IsDataSecurityOn() && inode_->IsWireSecurityEnabled()) {
    // A failure to encrypt happens before anything is sent, and ends the call as an abandoned
    // attempt.
    if (const int failure = Encrypt(binding)) return Attempt::Abandon(failure);
    request_->set_encryptedlength(encryptedLength_);
    *request_->mutable_datakey() = dataKey_;
    err = SendRemote(binding, procedure, envelope_.iov());
  } else {
    err = SendRemote(binding, procedure, data_);
  }

  Attempt attempt = Attempt::Of(err, reply_);
  attempt.procedure = procedure;
  attempt.hasOlderForm = hasOlderForm;
  TRACE_DEBUG(Client, "<DoWriteRPC: write resp for File %s, ret: %lld", inode_->name(),
              err != 0 ? err : attempt.status);
  return attempt;
}

int WriteSender::SendLocal(RpcBinding* binding, uint16_t procedure) {
  request_->set_isremote(false);
  request_->set_shmsegid(shmem.GetShmid());
  TRACE_DEBUG(Client, ">DoWriteRPC: local write for File %s", inode_->name());
  ReplyData noData;
  // The data argument is empty because the request names the shared segment instead.
  const int err = RpcThr::SendRequest(binding, FileServerProgramId, LocalProcedure(procedure),
                                      request_, {}, &reply_, &noData);
  // Or-ed in, so a later attempt that succeeds does not erase an earlier loss. Only
  // TakeLostLocalAttempt() resets it.
  lostLocalAttempt_ |= ServerMayStillUsePages(err, noData);
  return err;
}

int WriteSender::SendRemote(RpcBinding* binding, uint16_t procedure, std::span<const iovec> data) {
  request_->set_isremote(true);
  TRACE_DEBUG(Client, ">DoWriteRPC: remote write for File %s", inode_->name());
  return RpcThr::SendRequest(binding, FileServerProgramId, procedure, request_, data, &reply_,
                             nullptr);
}

int WriteSender::Encrypt(RpcBinding* binding) {
  // A filled envelope fits the key and length already held, so all three are reused together.
  if (envelope_.size() > 0) return 0;

  if (!binding->GetSessionKey(&dataKey_)) Security::GenerateRandomKey(&dataKey_);
  if (dataKey_.key().empty()) {
    TRACE_ERROR(Client, "Key size of 0 is not valid");
    return EINVAL;
  }
  const int niov = static_cast<int>(data_.size());
  const int plainSize = static_cast<int>(TotalLength(data_.data(), niov));
  envelope_.TakeRegularBytes(Security::GetEncryptedSize(plainSize));
  // An envelope is kept for the next attempt only once it holds the whole of the data.
  FillGuard unsealed([this] { envelope_.Release(); });
  const int err = Security::Encrypt(&dataKey_, data_.data(), niov, envelope_.iov().data(),
                                    envelope_.size(), &encryptedLength_);
  // Returning here leaves the guard armed, which empties the envelope again.
  if (err != 0) {
    TRACE_ERROR(Client, "Encryption failed with return code %d", err);
    return err;
  }
  unsealed.Finish();
  return 0;
}

bool VerifyCRCWriteReq(const WriteFileRequest& wreq, std::span<const iovec> data) {
  const int niov = static_cast<int>(data.size());
  const size_t total = TotalLength(data.data(), niov);
  IOVHandler stream(data.data(), niov, static_cast<int>(total));

  bool allMatch = true;
  size_t consumed = 0;
  uint64_t offset = wreq.offset();
  for (int i = 0; i < wreq.blockinfo_size(); ++i) {
    const WriteRequestBlockInfo& info = wreq.blockinfo(i);
    // `consumed` never passes `total`, so the subtraction cannot wrap. With 100 bytes of data and
    // two blocks of 60, the second gets 40, and the length test below counts it as a mismatch
    // whatever its checksum.
    const size_t length = std::min<size_t>(info.length(), total - consumed);
    const uint32_t crc = ChecksumOf(stream, consumed, length, offset);
    if (crc != info.crc() || length != info.length()) {
      TRACE_ERROR(Client,
                  "Write : CRC mismatch in req for fid %llu.%llu.%llu offset %llu count %llu for "
                  "block %llu, expected %llu computed %llu",
                  VESK_FID_ARGS(wreq.fid()), wreq.offset(), wreq.count(), i, info.crc(), crc);
      allMatch = false;
    }
    consumed += length;
    // `consumed` counts bytes of `data`, `offset` positions in the file. A compressed block is
    // shorter in `data` than the kBlockSize it covers in the file, so the two drift apart.
    offset += info.iscompressed() ? kBlockSize : info.length();
  }
  return allMatch;
}

}  // namespace vesk::fs
