#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {

class IOVHandler;

// Where in a caller's buffers the bytes of one read request belong.
struct ReadTarget {
  IOVHandler* buffers = nullptr;
  int offset = 0;
};

// The answer to one read request, on its way into the caller's buffers. Nothing that the server
// says is believed before it has been held against the request.
//
// Plain blocks that come over the socket are received, or decrypted, straight into their final
// place. Only compressed blocks, ciphertext and the data of a local server pass through pages.
//
// Not thread-safe: SetupReadIov() runs on the RPC thread, but only while the owner waits.
class ReadReply {
 public:
  enum class Outcome {
    kDelivered,
    kDamaged,      // Malformed, or a checksum is wrong. Asking again may help.
    kUndecodable,  // It arrived as it is stored, and that does not decompress.
  };

  // Forgets the previous answer. `request` must have its offset and count, and outlive the answer.
  void Expect(const ReadFileRequest* request, ReadTarget target);
  // Names a shared page for each block in `request`. False when the pool has too few.
  [[nodiscard]] bool OfferSharedPages(ReadFileRequest* request);

  ReadFileResponse& message() { return message_; }

  // Where the raw data that follows message() is to be received; nowhere, if it is unfit for use.
  std::span<const iovec> SetupReadIov(uint32_t rawLength);

  // Takes the transport's result and decrypts what arrived. Returns the result that the retry
  // policy is to judge: 0 or a positive error number.
  [[nodiscard]] int Unseal(int transportErr);

  // For a reply with status 0: puts its `count` bytes into the caller's buffers, and checks them.
  [[nodiscard]] Outcome Deliver();

  void ReleasePages();
  // After an attempt whose server may still fill the shared pages that it was offered.
  void AbandonPages() { blockPages_.Abandon(); }

 private:
  // The part of one block that the reply covers.
  struct Block {
    int position;  // Where it starts in the block.
    int length;
    int targetOffset;
  };

  Block BlockAt(int index) const;
  bool IsWellFormed() const;
  bool EntriesFitBlocks() const;
  bool RawDataFitsEntries() const;
  void LayOutBlocks();
  void AppendLanding(const iovec& area);
  Outcome DeliverPlain(int index);
  Outcome DeliverCompressed(int index);
  // Traces a mismatch.
  bool ChecksumMatches(int index, uint32_t crc) const;
  bool Decompress(int index, const uint8_t* compressed);

  const ReadFileRequest* request_ = nullptr;
  ReadTarget target_;
  ReadFileResponse message_;

  uint32_t rawLength_ = 0;
  bool rawDataTaken_ = false;
  Pages blockPages_;  // Page i is block i's.
  Pages envelope_;
  std::vector<iovec> landing_;  // Where the entries go, back to back.
  // A compressed block from a shared page, checked and decoded where no other process can reach.
  std::array<uint8_t, kPageSize> privateBlock_;
};

}  // namespace vesk::fs
