#pragma once

#include <sys/uio.h>

#include <span>
#include <utility>

#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {

class Inode;

// Sends write requests, one at a time. It keeps its memory from one to the next.
class WriteSender {
 public:
  // Sends `wreq` to the master of its fid until the retry policy is content, and refreshes the
  // inode's attributes from the reply. A master on this node reads data that is in the shared pool
  // in place; otherwise `data` travels, encrypted if the file asks for that. Returns 0, a positive
  // error number, or -1 when the container has no server.
  [[nodiscard]] int DoWriteRPC(VesClient* client, Inode* inode, WriteFileRequest* wreq,
                               bool allpagesFromShm, std::span<const iovec> data);

  // True when a local attempt since the last time of asking ended without an answer: its server
  // may still read the data's shared pages, which must then never hold anything else.
  [[nodiscard]] bool TakeLostLocalAttempt() { return std::exchange(lostLocalAttempt_, false); }

 private:
  Attempt SendOnce(RpcBinding* binding);
  int SendLocal(RpcBinding* binding, uint16_t procedure);
  int SendRemote(RpcBinding* binding, uint16_t procedure, std::span<const iovec> data);
  int Encrypt(RpcBinding* binding);

  // The request at hand.
  VesClient* client_ = nullptr;
  Inode* inode_ = nullptr;
  WriteFileRequest* request_ = nullptr;
  bool dataIsShared_ = false;
  std::span<const iovec> data_;
  bool lostLocalAttempt_ = false;

  // Made for the first attempt that needs them, and sent again by the later ones.
  Pages envelope_;
  int encryptedLength_ = 0;
  Key dataKey_;

  WriteFileResponse reply_;
};

// A diagnostic: whether the checksums in `wreq` are those of `data`. Traces each that is not.
[[nodiscard]] bool VerifyCRCWriteReq(const WriteFileRequest& wreq, std::span<const iovec> data);

}  // namespace vesk::fs
