#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/read_reply.h"
#include "fs/client/fileclient/cc/core/server_call.h"

namespace vesk::fs {

class Inode;

// A range within one fid that is to be read, and where its bytes go.
struct ReadPiece {
  const Inode* inode;  // For messages; null when the file is not open.
  uint64_t fileOffset;
  ChunkPiece range;
  ReadTarget target;
};

// What traces call the file.
std::string NameForTrace(const Inode* inode);

// Sends read requests, one at a time. Senders are recycled with their messages and arrays, so that
// a read allocates nothing.
class ReadSender {
 public:
  struct Recycle {
    void operator()(ReadSender* sender) const;
  };
  using Ptr = std::unique_ptr<ReadSender, Recycle>;

  static Ptr Allocate(VesClient* client);

  // An empty request, in which the caller names the file before each Read().
  ReadFileRequest& NewRequest();

  // Reads under the retry policy, and once more if the data arrives damaged. Returns 0, a positive
  // error number, or -1 when the container has no server.
  [[nodiscard]] int Read(const ReadPiece& piece);

  // After a successful Read().
  const ReadFileResponse& reply() { return reply_.message(); }
  bool wasLocal() { return !reply().isremote(); }

 private:
  static auto& Idle();
  const FidMsg& RoutingFid() const;
  int ReadUntilIntact();
  int Call();
  Attempt SendOnce(RpcBinding* binding);
  void TraceDamage() const;

  VesClient* client_ = nullptr;
  const ReadPiece* piece_ = nullptr;
  ReadFileRequest request_;
  ReadReply reply_;
  ReadSender* next_ = nullptr;  // While it is idle.
};

}  // namespace vesk::fs
