#include "fs/client/fileclient/cc/core/inode.h"

#include <algorithm>
#include <tuple>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/clock.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

constexpr size_t kMaxOpenNameLen = FileNameMaxLen - 2;
constexpr uint64_t kAttrLifeSecs = 2;

}  // namespace

Inode::Inode(Fids&& fids) noexcept : primaryFid_(std::move(fids.primary)) {
  fattr_.fid = std::move(fids.attr);
}

VesClntFileAttr Inode::fattr() const {
  const std::lock_guard lock(attrMtx_);
  return fattr_;
}

DataAttrs Inode::dataAttrs() const {
  const std::lock_guard lock(attrMtx_);
  return {.fileSize = fattr_.fileSize,
          .chunkSize = fattr_.chunkSize,
          .mode = fattr_.mode,
          .compressorType = fattr_.compressorType,
          .canCompress = fattr_.canCompress,
          .wireSecurityEnabled = fattr_.wireSecurityEnabled,
          .valid = fattr_.valid,
          .written = written_};
}

FileType Inode::fileType() const {
  const std::lock_guard lock(attrMtx_);
  return fattr_.fileType;
}

std::string Inode::name() const {
  const std::lock_guard lock(attrMtx_);
  return fattr_.name;
}

void Inode::set_name(std::string_view name) {
  const std::lock_guard lock(attrMtx_);
  fattr_.name = name.substr(0, kMaxOpenNameLen);
}

void Inode::GrowFileSize(uint64_t end) {
  const std::lock_guard lock(attrMtx_);
  written_ = true;
  fattr_.fileSize = std::max(fattr_.fileSize, end);
}

void Inode::MarkTruncated() {
  const std::lock_guard lock(attrMtx_);
  fattr_.fileSize = 0;
}

void Inode::ApplyPostWriteAttr(const AttrMsg& postopattr) {
  const std::lock_guard lock(attrMtx_);
  // Replies arrive in any order, so the time may be an old one. The rest describes the chunk, or is
  // what buffers in flight were laid out by; nor does a chunk's word make invented attributes real.
  const uint64_t mtime = fattr_.mtime;
  const auto ofFile = [this] {
    return std::tie(fattr_.fileSize, fattr_.nblocks, fattr_.fileType, fattr_.chunkSize,
                    fattr_.valid);
  };
  const std::tuple<uint64_t, uint64_t, FileType, uint64_t, bool> kept = ofFile();
  GetAttrFromMsg(postopattr, &fattr_);
  ofFile() = kept;
  fattr_.mtime = std::max(fattr_.mtime, mtime);
  lastTouched_ = Clock::NowSeconds();
}

void Inode::Refresh(const AttrMsg& attr, std::optional<uint64_t> ownSize) {
  const std::lock_guard lock(attrMtx_);
  const uint64_t leastSize = LeastSize();
  GetAttrFromMsg(attr, &fattr_);
  fattr_.fileSize = std::max(ownSize.value_or(fattr_.fileSize), leastSize);
  lastTouched_ = Clock::NowSeconds();
}

// The name and the fid are kept by moving them, since the table calls this once it has taken the
// inode off its list: a copy that failed there would leave the inode out of every list.
void Inode::Replace(VesClntFileAttr fattr) {
  const std::lock_guard lock(attrMtx_);
  fattr.fileSize = std::max(fattr.fileSize, LeastSize());
  fattr.name = std::move(fattr_.name);
  fattr.fid = std::move(fattr_.fid);
  fattr_ = std::move(fattr);
}

bool Inode::IsFresh() const {
  const std::lock_guard lock(attrMtx_);
  return Clock::NowSeconds() <= lastTouched_ + kAttrLifeSecs;
}

uint64_t Inode::NumChunks(uint64_t start, uint64_t len, bool usePrimaryFid) const {
  const DataAttrs attrs = dataAttrs();
  if (attrs.chunkSize == 0) return 1;
  if (len == 0 || start >= attrs.fileSize) return 0;

  const uint64_t last = start + std::min(len, attrs.fileSize - start) - 1;
  const bool leavesPrimary =
      attrs.chunkSize > kClusterSize && start < kClusterSize && last >= kClusterSize;
  const uint64_t count = last / attrs.chunkSize - start / attrs.chunkSize + 1 +
                         (usePrimaryFid && leavesPrimary ? 1 : 0);
  TRACE_DEBUG(Inode, "NumChunks: File %s, start off = %llu len = %llu, numChunks = %lld", name(),
              start, len, count);
  return count;
}

int Inode::FlushPutBuffers(VesClient* client) {
  InodeTableState* table = tableState_.get();
  return table != nullptr ? table->FlushPutBuffers(client) : 0;
}

void Inode::ResetTable() {
  if (InodeTableState* table = tableState_.get()) table->ResetTable();
  tableState_.Destroy();
}

int InodeRef::Close() { return inode_ != nullptr ? client_->Close(release()) : 0; }

}  // namespace vesk::fs
