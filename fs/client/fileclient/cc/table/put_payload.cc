#include "fs/client/fileclient/cc/table/put_payload.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/client/fileclient/cc/table/put_buffers.h"
#include "fs/common/compress/xor_crc32.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

// Estimates that are far too low must not lead to more than a frame's lengths can tell.
constexpr size_t kMaxPayloadSize = INT_MAX;

}  // namespace

PutPayload::PutPayload(size_t expectedBytes) : sendIov_(PagesFor(expectedBytes)) {
  AllocRegIov(sendIov_.data(), static_cast<int>(sendIov_.size()));
}

PutPayload::~PutPayload() { FreeRegIov(sendIov_.data(), static_cast<int>(sendIov_.size())); }

int PutPayload::AddRow(RowSource& source, JNIEnv* env, const RowInfo& row, CompressedRow* crow) {
  const size_t start = bytesCopied_;
  limit_ = std::min(start + PutBuffers::kMaxRowSize, kMaxPayloadSize);
  AddBytes(row.key.data(), row.key.size());
  writer_.StartRow();
  if (const int err = source.EncodeRow(env, row, writer_)) return err;
  if (overflowed_) return E2BIG;

  // Servers look for the key's length in this field, although keys are never compressed.
  crow->set_compressedkeylength(static_cast<uint32_t>(row.key.size()));
  crow->set_isdelete(writer_.deletedAt().has_value());
  if (writer_.deletedAt()) crow->set_timestamp(*writer_.deletedAt());
  writer_.ListFamilies(crow->mutable_families());
  crow->set_payloadlength(static_cast<uint32_t>(bytesCopied_ - start));
  crow->set_crc(ComputeCRC(start, bytesCopied_));
  return 0;
}

void PutPayload::CopyFinalBytes(void* payload, const char* bytes, size_t len) {
  static_cast<PutPayload*>(payload)->AddBytes(bytes, len);
}

void PutPayload::AddBytes(const char* bytes, size_t len) {
  overflowed_ |= len > limit_ - bytesCopied_;
  if (overflowed_) return;

  const size_t end = bytesCopied_ + len;
  while (sendIov_.size() * kPageSize < end) {
    // The room first, so that a page is never taken that the array then fails to keep.
    if (sendIov_.size() == sendIov_.capacity()) sendIov_.reserve(2 * sendIov_.size() + 1);
    sendIov_.push_back({AllocOnePage(), kPageSize});
  }
  while (bytesCopied_ < end) {
    const iovec piece = PieceAt(bytesCopied_, end);
    std::memcpy(piece.iov_base, bytes, piece.iov_len);
    bytes += piece.iov_len;
    bytesCopied_ += piece.iov_len;
  }
}

uint32_t PutPayload::ComputeCRC(size_t start, size_t end) const {
  uint32_t crc = 0;
  for (size_t offset = start; offset < end;) {
    const iovec piece = PieceAt(offset, end);
    crc ^= XorCrc32::ComputeAt(piece.iov_base, offset - start, piece.iov_len);
    offset += piece.iov_len;
  }
  return crc;
}

std::vector<iovec> PutPayload::Map(size_t start, size_t end) const {
  std::vector<iovec> pieces;
  pieces.reserve(PagesFor(end - start) + 1);
  for (size_t offset = start; offset < end; offset += pieces.back().iov_len) {
    pieces.push_back(PieceAt(offset, end));
  }
  return pieces;
}

iovec PutPayload::PieceAt(size_t offset, size_t end) const {
  char* page = static_cast<char*>(sendIov_[offset / kPageSize].iov_base);
  const size_t inPage = offset % kPageSize;
  return {page + inPage, std::min(kPageSize - inPage, end - offset)};
}

}  // namespace vesk::fs
