/*
 * Holds a server's answer against the read request and brings its bytes into the caller's buffers.
 * For each attempt Expect() resets the state, OfferSharedPages() may lend pages to a local server,
 * SetupReadIov() decides where socket data lands, Unseal() decrypts it, and Deliver() verifies and
 * decompresses block by block. The steps depend on that order: Unseal() relies on rawLength_,
 * rawDataTaken_ and landing_ as SetupReadIov() left them, and Expect() gives up pages taken
 * earlier.
 */
#include "fs/client/fileclient/cc/core/read_reply.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/stream_checksum.h"
#include "fs/common/compress/compressor.h"
#include "fs/common/security/security.h"
#include "fs/common/trace/trace.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {

// SetupReadIov() need not run in every attempt. Without the reset, a length left by an earlier
// remote attempt would make a local reply fail RawDataFitsEntries().
void ReadReply::Expect(const ReadFileRequest* request, ReadTarget target) {
  ReleasePages();
  request_ = request;
  target_ = target;
  rawLength_ = 0;
  rawDataTaken_ = false;
}

// landing_ may still point into the released pages. LayOutBlocks() clears it before anything is
// received or decrypted through it again.
void ReadReply::ReleasePages() {
  blockPages_.Release();
  envelope_.Release();
}

bool ReadReply::OfferSharedPages(ReadFileRequest* request) {
  // This fails before the request is touched, so the caller can still send it as a remote one.
  if (!blockPages_.TakeShared(BlocksTouched(request->offset(), request->count()))) return false;
  request->set_shmsegid(shmem.GetShmid());
  // The order of the indexes ties page i to block i, which is how DeliverPlain() and
  // DeliverCompressed() find the data.
  for (const iovec& page : blockPages_.iov()) {
    request->add_shmindex(shmem.GetPageIndex(page.iov_base));
  }
  return true;
}

// A block past the reply's count has length 0.
ReadReply::Block ReadReply::BlockAt(int index) const {
  // Only block 0 can start in its middle. If kBlockSize were 8192, offset 10000 and count 10000
  // would give lead 1808: block 0 has position 1808 and length 6384, and block 1 begins 6384 bytes
  // into the target with length 3616.
  const int lead = static_cast<int>(request_->offset() % kBlockSize);
  const int position = index == 0 ? lead : 0;
  const int begin = index * static_cast<int>(kBlockSize) + position - lead;
  const int left = std::max(static_cast<int>(message_.count()) - begin, 0);
  return {position, std::min<int>(kBlockSize - position, left), target_.offset + begin};
}

// The order matters: BlockAt() casts the reply's count to int, so the count is first bounded by
// what was requested.
bool ReadReply::IsWellFormed() const {
  return message_.count() <= request_->count() && EntriesFitBlocks() && RawDataFitsEntries();
}

bool ReadReply::EntriesFitBlocks() const {
  const int entries = message_.blockinfo_size();
  // The lower limit lets Deliver() index an entry for each block that the count covers. The upper
  // one keeps the entries within the pages offered for the request.
  if (entries < BlocksTouched(request_->offset(), message_.count()) ||
      entries > BlocksTouched(request_->offset(), request_->count())) {
    return false;
  }
  for (int i = 0; i < entries; ++i) {
    const ReadResponseBlockInfo& info = message_.blockinfo(i);
    const uint32_t covered = BlockAt(i).length;
    // A compressed entry must be shorter than a block and cover something. A plain one has exactly
    // the covered length, so entries past the count must be plain and empty.
    const bool fits = info.iscompressed()
                          ? covered > 0 && info.length() > 0 && info.length() < kBlockSize
                          : info.length() == covered;
    if (!fits) return false;
  }
  return true;
}

bool ReadReply::RawDataFitsEntries() const {
  // A server may answer a local request over the socket, but not the other way round.
  if (!message_.isremote()) {
    // A local answer leaves its data in shared pages, so no raw bytes may follow, and pages must
    // have been offered unless there is nothing to deliver.
    return rawLength_ == 0 && (!request_->isremote() || message_.count() == 0);
  }
  uint32_t carried = 0;
  for (const ReadResponseBlockInfo& info : message_.blockinfo()) carried += info.length();
  if (!message_.has_datakey()) return rawLength_ == carried;

  // Entries of 6384 and 3616 bytes need exactly 10000 raw bytes when plain, and 10000 plus
  // kEnvelopeOverhead when encrypted. An empty encrypted read may come without an envelope.
  const bool isEnvelope =
      rawLength_ == carried + Security::kEnvelopeOverhead || (rawLength_ == 0 && carried == 0);
  return isEnvelope && rawLength_ == message_.encryptedlength();
}

std::span<const iovec> ReadReply::SetupReadIov(uint32_t rawLength) {
  TRACE_DEBUG(Client, "SetupRd(%llu, %llu) bInfo(%lld)", request_->offset(), request_->count(),
              message_.blockinfo_size());
  // The length is kept even if the data is then refused: IsWellFormed() reads it here, and
  // Unseal() recognises a refusal by it.
  rawLength_ = rawLength;
  rawDataTaken_ = message_.status() == 0 && IsWellFormed() && message_.count() > 0;
  if (!rawDataTaken_) return {};

  LayOutBlocks();
  if (!message_.has_datakey()) return landing_;
  // Ciphertext is longer than the areas in landing_, so it is received into pages of its own, and
  // landing_ becomes the destination of the decryption.
  envelope_.TakeRegularBytes(rawLength);
  return envelope_.iov();
}

void ReadReply::LayOutBlocks() {
  const auto& entries = message_.blockinfo();
  const bool isCompressed = std::any_of(entries.begin(), entries.end(),
                                        [](const auto& info) { return info.iscompressed(); });
  // One compressed entry is enough to take a page for every entry, so that page and block numbers
  // still agree. Pages already offered to a local server are reused if it answers over the socket.
  if (isCompressed && blockPages_.size() == 0) blockPages_.TakeRegular(entries.size());

  landing_.clear();
  for (int i = 0; i < entries.size(); ++i) {
    const ReadResponseBlockInfo& info = entries[i];
    if (isCompressed) {
      TRACE_DEBUG(Client, "%lld: rbi->len=%llu comp(%lld)", i, info.length(), info.iscompressed());
    }
    if (info.iscompressed()) {
      AppendLanding({blockPages_[i], info.length()});
      continue;
    }
    const Block block = BlockAt(i);
    target_.buffers->Walk(block.targetOffset, block.length, [this](const iovec& piece) {
      AppendLanding(piece);
      return true;
    });
  }
}

// Areas that touch are joined, so that a plain read into one buffer is one area to the kernel.
void ReadReply::AppendLanding(const iovec& area) {
  iovec* last = landing_.empty() ? nullptr : &landing_.back();
  // An area of 6384 bytes at 0x1000 ends at 0x28f0. If the next one starts there with 3616 bytes,
  // the two become a single area of 10000.
  if (last != nullptr && static_cast<char*>(last->iov_base) + last->iov_len == area.iov_base) {
    last->iov_len += area.iov_len;
  } else {
    landing_.push_back(area);
  }
}

int ReadReply::Unseal(int transportErr) {
  // Data that we have refused is no fault of the connection: the reply itself says what is wrong.
  const bool refused = rawLength_ > 0 && !rawDataTaken_;
  // With 0 the caller goes on to the reply's status or to Deliver(), which finds the malformation.
  // Any other transport error is still reported.
  if (refused && transportErr == EPROTO) return 0;
  if (transportErr != 0 || !rawDataTaken_ || !message_.has_datakey()) return transportErr;

  const int err = Security::Decrypt(&message_.datakey(), envelope_.iov().data(), envelope_.size(),
                                    landing_.data(), static_cast<int>(landing_.size()), nullptr);
  envelope_.Release();
  return err;
}

ReadReply::Outcome ReadReply::Deliver() {
  // Checked again here because a local reply may never have passed through SetupReadIov(), and
  // because entries that promise bytes which never came show up only now.
  if (!IsWellFormed()) {
    TRACE_ERROR(Client,
                "*** Read: malformed reply, count %llu of %llu, %lld blocks, %llu raw bytes",
                message_.count(), request_->count(), message_.blockinfo_size(), rawLength_);
    return Outcome::kDamaged;
  }
  const int blocks = BlocksTouched(request_->offset(), message_.count());
  for (int i = 0; i < blocks; ++i) {
    const Outcome outcome =
        message_.blockinfo(i).iscompressed() ? DeliverCompressed(i) : DeliverPlain(i);
    if (outcome != Outcome::kDelivered) return outcome;
  }
  return Outcome::kDelivered;
}

// Both kinds are copied out of a shared page before they are checked: another process can still
// write to it, and what was checked must be what is used.
ReadReply::Outcome ReadReply::DeliverPlain(int index) {
  const Block block = BlockAt(index);
  if (!message_.isremote()) {
    target_.buffers->CopyIn(blockPages_[index] + block.position, block.length, block.targetOffset);
  }
  // The checksum is taken over the caller's buffers, where remote plain data already lies and
  // local data has just been copied.
  const uint32_t crc =
      ChecksumOf(*target_.buffers, block.targetOffset, block.length, block.position);
  return ChecksumMatches(index, crc) ? Outcome::kDelivered : Outcome::kDamaged;
}

ReadReply::Outcome ReadReply::DeliverCompressed(int index) {
  const uint32_t length = message_.blockinfo(index).length();
  const uint8_t* bytes = blockPages_[index];
  if (blockPages_.isShared()) {
    std::memcpy(privateBlock_.data(), bytes, length);
    bytes = privateBlock_.data();
  }
  // The checksum covers the compressed bytes. A mismatch therefore means damage worth another
  // request, while a decoding failure after a match does not.
  if (!ChecksumMatches(index, XorCrc32::ComputeAt(bytes, BlockAt(index).position, length))) {
    return Outcome::kDamaged;
  }
  return Decompress(index, bytes) ? Outcome::kDelivered : Outcome::kUndecodable;
}

bool ReadReply::ChecksumMatches(int index, uint32_t crc) const {
  const ReadResponseBlockInfo& info = message_.blockinfo(index);
  if (crc == info.crc()) return true;

  TRACE_ERROR(Client,
              "*** Read: CRC FAILURE on%s block %lld, bad crc %x, expect %x eof(%lld) len(%lld) "
              "isRemote(%lld)",
              info.iscompressed() ? " Compressed" : "", index, crc, info.crc(), message_.eof(),
              info.length(), message_.isremote());
  return false;
}

bool ReadReply::Decompress(int index, const uint8_t* compressed) {
  const ReadResponseBlockInfo& info = message_.blockinfo(index);
  const uint32_t type =
      info.has_compressortype() ? info.compressortype() : uint32_t{CompressionType::LZF};
  const iovec input = {const_cast<uint8_t*>(compressed), info.length()};
  const Block block = BlockAt(index);

  // A decoder may write a whole block, however little of it is wanted.
  uint8_t whole[kBlockSize];
  // Decoding in place needs the whole block to be wanted and its target to be one contiguous area.
  // Otherwise the decoder could overwrite bytes next to the target.
  void* inPlace = block.length == kBlockSize
                      ? target_.buffers->Contiguous(block.targetOffset, block.length)
                      : nullptr;
  // The output length counts from the start of the block, since decoding cannot begin in the
  // middle: position 1808 and length 6384 ask for 8192 bytes, of which CopyIn() skips the first
  // 1808.
  const int result = Compressor::Decompress(type, &input, 1, inPlace != nullptr ? inPlace : whole,
                                            block.position + block.length);
  if (result < 0) {
    TRACE_ERROR(Client, "*** Read: block %lld does not decompress, type %llu, error %lld", index,
                type, result);
    return false;
  }
  if (inPlace == nullptr) {
    target_.buffers->CopyIn(whole + block.position, block.length, block.targetOffset);
  }
  return true;
}

}  // namespace vesk::fs
