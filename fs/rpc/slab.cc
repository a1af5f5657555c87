#include "fs/rpc/slab.h"

#include "fs/rpc/dispatch/dispatch.h"

namespace vesk::fs {
namespace {

IntrusiveList<BaseSlab>& SlabsOfMyQueue() {
  static IntrusiveList<BaseSlab> slabHead[GlobalDispatch::CpuQ_Max];
  return slabHead[GlobalDispatch::GetMyQid()];
}

}  // namespace

BaseSlab::BaseSlab(const char* objName, size_t objSize)
    : objName_(objName), maxFreeCount_(DefaultMaxFreeSize / objSize) {
  SlabsOfMyQueue().insertFirst(this);
}

BaseSlab::~BaseSlab() { IntrusiveList<BaseSlab>::Remove(this); }

void BaseSlab::ShrinkSlabs() {
  for (BaseSlab* slab : SlabsOfMyQueue()) slab->Shrink();
}

void BaseSlab::GetThreadInfos(ThreadInfos* infos) {
  for (BaseSlab* slab : SlabsOfMyQueue()) slab->FillThreadInfos(infos);
}

}  // namespace vesk::fs
