#include "fs/client/fileclient/cc/core/inode_tab.h"

#include <memory>

#include "fs/common/base/assert.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {

InodeTab::~InodeTab() {
  // A host may have left tables open, and their tablets are listed process-wide.
  for (Inode& inode : inodes_) inode.ResetTable();
}

void InodeTab::CreateOrUpdate(const FidMsg& fid, const AttrMsg& attr, Moment asked) {
  TRACE_DEBUG(Inode, "itab::upd >%llu.%llu.%llu getRef %lld", VESK_FID_ARGS(fid), false);
  const std::lock_guard lock(itabMtx_);
  Inode* inode = FindOrCreate(fid).inode;
  inode->Refresh(attr, OwnSizeAfter(asked, fid));
  if (inode->ref_ == 0) {
    TRACE_DEBUG(Inode, "itab::upd  %llu.%llu.%llu return %p to lru", VESK_FID_ARGS(fid), inode);
    lru_.insertLast(inode);
  }
}

InodeTab::Acquired InodeTab::Acquire(const FidMsg& fid, VesClntFileAttr fattr, IfCached ifCached,
                                     Moment asked) {
  TRACE_DEBUG(Inode, "itab::upd >%llu.%llu.%llu getRef %lld", VESK_FID_ARGS(fid), true);
  const std::lock_guard lock(itabMtx_);
  const Found found = FindOrCreate(fid);
  fattr.fileSize = OwnSizeAfter(asked, fid).value_or(fattr.fileSize);
  if (found.created || ifCached == IfCached::kUpdate) found.inode->Replace(std::move(fattr));
  return {.inode = found.inode, .firstRef = ++found.inode->ref_ == 1};
}

Inode* InodeTab::AcquireIfOpen(const FidMsg& fid) {
  const std::lock_guard lock(itabMtx_);
  Inode* inode = Find(fid);
  if (inode == nullptr || inode->ref_ == 0) return nullptr;
  ++inode->ref_;
  return inode;
}

Inode* InodeTab::AcquireNextOpen(size_t* next) {
  const std::lock_guard lock(itabMtx_);
  for (; *next < inodes_.size(); ++*next) {
    Inode& inode = inodes_[*next];
    if (inode.ref_ == 0) continue;
    ++inode.ref_;
    ++*next;
    return &inode;
  }
  return nullptr;
}

bool InodeTab::Release(Inode* inode) {
  const std::lock_guard lock(itabMtx_);
  VESK_ASSERT(inode->ref_);
  const InodeTableState* table = inode->tableState().get();
  if (inode->ref_ == 1 && table != nullptr && table->HasBufferedPuts()) return false;
  if (--inode->ref_ > 0) return true;
  const DataAttrs attrs = inode->dataAttrs();
  if (attrs.written) RecordOwnSize(inode->primaryFid(), attrs.fileSize);
  Retire(inode);
  return true;
}

void InodeTab::MarkTruncated(const FidMsg& fid) {
  const std::lock_guard lock(itabMtx_);
  RecordOwnSize(fid, 0);
  if (Inode* inode = Find(fid)) inode->MarkTruncated();
}

bool InodeTab::FillFattrFromInodeCache(const FidMsg& fid, VesClntFileAttr* fattr) {
  TRACE_DEBUG(Inode, "itab:fill >%llu.%llu.%llu", VESK_FID_ARGS(fid));
  const std::lock_guard lock(itabMtx_);
  const Inode* inode = FindUsable(fid);
  if (inode == nullptr || !inode->dataAttrs().valid) return false;
  TRACE_DEBUG(Inode, "itab:fill  %llu.%llu.%llu cache hit, copied fattrs from %p",
              VESK_FID_ARGS(fid), inode);
  if (fattr != nullptr) *fattr = inode->fattr();
  return true;
}

void InodeTab::Invalidate(const FidMsg& fid, bool force) {
  const std::lock_guard lock(itabMtx_);
  Inode* inode = Find(fid);
  if (inode == nullptr) return;
  if (inode->ref_ == 0) {
    TRACE_DEBUG(Inode, "itab:inval >%llu.%llu.%llu back to lru %p", VESK_FID_ARGS(fid), inode);
    Retire(inode);
  } else if (force) {
    RemoveFromHash(inode);
  }
}

void InodeTab::RecordOwnSize(const FidMsg& fid, uint64_t size) {
  const FidKey file = FidKey::Of(fid);
  OwnSizeSlot(file) = {file, ++now_, size};
}

std::optional<uint64_t> InodeTab::OwnSizeAfter(Moment asked, const FidMsg& fid) {
  const FidKey file = FidKey::Of(fid);
  const OwnSize& own = OwnSizeSlot(file);
  if (own.file != file || own.since <= asked) return std::nullopt;
  return own.size;
}

Inode* InodeTab::Find(const FidMsg& fid) const {
  const auto found = itab_.find(FidKey::Of(fid));
  return found != itab_.end() ? found->second : nullptr;
}

// Expired attributes must not be revived by an open, which would keep them until the close.
Inode* InodeTab::FindUsable(const FidMsg& fid) {
  Inode* inode = Find(fid);
  if (inode == nullptr || inode->ref_ > 0 || inode->IsFresh()) return inode;
  TRACE_DEBUG(Inode, "itab:fill  %llu.%llu.%llu cache hit, but stale, recyc %p", VESK_FID_ARGS(fid),
              inode);
  Retire(inode);
  return nullptr;
}

// The inode is left off the list.
InodeTab::Found InodeTab::FindOrCreate(const FidMsg& fid) {
  if (Inode* inode = FindUsable(fid)) {
    TRACE_DEBUG(Inode, "itab::upd %llu.%llu.%llu cache hit, %p", VESK_FID_ARGS(fid), inode);
    lru_.Remove(inode);
    return {.inode = inode, .created = false};
  }
  // The index takes the fid first: an inode that a failed allocation left out of both the index
  // and the list would never be found or reused. A fid indexed to no inode reads as absent.
  const auto indexed = itab_.try_emplace(FidKey::Of(fid), nullptr).first;
  Inode* inode = indexed->second = NewInode(fid);
  TRACE_DEBUG(Inode, "itab::upd  %llu.%llu.%llu create %p, #ino %lld", VESK_FID_ARGS(fid), inode,
              inodes_.size());
  return {.inode = inode, .created = true};
}

Inode* InodeTab::NewInode(const FidMsg& fid) {
  Inode* oldest = lru_.GetFirst();
  if (oldest == nullptr || (oldest->Valid() && inodes_.size() < LruSz)) {
    return &inodes_.emplace_back(fid);
  }
  // Made before the inode that it replaces goes, so that a copy that fails leaves that one as it
  // was.
  Inode::Fids fids(fid);
  if (oldest->Valid()) {
    TRACE_DEBUG(Inode, "itab::upd  %llu.%llu.%llu recycle %p, prev %llu.%llu.%llu",
                VESK_FID_ARGS(fid), oldest, VESK_FID_ARGS(oldest->primaryFid()));
    RemoveFromHash(oldest);
  }
  lru_.Remove(oldest);
  std::destroy_at(oldest);
  return std::construct_at(oldest, std::move(fids));
}

void InodeTab::RemoveFromHash(Inode* inode) {
  // After a forced invalidation its fid may be indexed again, for another inode.
  if (inode->valid_.exchange(false)) itab_.erase(FidKey::Of(inode->primaryFid()));
}

// Makes an unreferenced inode the next to be reused.
void InodeTab::Retire(Inode* inode) {
  RemoveFromHash(inode);
  inode->ResetTable();
  lru_.Remove(inode);
  lru_.insertFirst(inode);
}

}  // namespace vesk::fs
