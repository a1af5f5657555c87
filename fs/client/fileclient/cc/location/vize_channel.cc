#include "fs/client/fileclient/cc/location/vize_channel.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/base/clock.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

constexpr std::chrono::seconds kNoVizePause{5};

// The numbers that srand() and rand() give, without disturbing the host program's use of those.
class PrivateRand {
 public:
  explicit PrivateRand(unsigned seed) { initstate_r(seed, state_, sizeof(state_), &generator_); }

  size_t Next() {
    int32_t draw = 0;
    random_r(&generator_, &draw);
    return static_cast<size_t>(draw);
  }

 private:
  alignas(int32_t) char state_[128] = {};
  random_data generator_ = {};
};

// Far from uniform, but it is how a cluster's other clients spread themselves too.
void Shuffle(std::vector<RpcBinding*>& vizes) {
  if (vizes.size() < 2) return;
  PrivateRand random(static_cast<unsigned>(Clock::NowSeconds()));
  for (size_t m = vizes.size() - 1; m >= 2; --m) {
    std::swap(vizes[m], vizes[random.Next() % (m - 1)]);
  }
  if (random.Next() % 2 == 0) std::swap(vizes[0], vizes[1]);
}

void KeepFirstVizes(std::vector<RpcBinding*>& vizes) {
  vizes.resize(std::min(vizes.size(), VizeChannel::VizeTabSz));
}

}  // namespace

void VizeChannel::SetVizes(std::vector<RpcBinding*> vizes) {
  KeepFirstVizes(vizes);
  const std::lock_guard lock(vizeMtx_);
  vizeBinding_ = std::move(vizes);
  curVize_ = 0;
}

void VizeChannel::SetVizesShuffled(std::vector<RpcBinding*> vizes) {
  KeepFirstVizes(vizes);
  Shuffle(vizes);
  SetVizes(std::move(vizes));
}

RpcBinding* VizeChannel::BindingAt(int slot) {
  const std::lock_guard lock(vizeMtx_);
  return slot < std::ssize(vizeBinding_) ? vizeBinding_[slot] : nullptr;
}

int VizeChannel::CurrentVize() {
  const std::lock_guard lock(vizeMtx_);
  return curVize_;
}

bool VizeChannel::MoveToNextVize(int* slot) {
  std::unique_lock lock(vizeMtx_);
  if (*slot == curVize_) {
    curVize_ = curVize_ + 1 < std::ssize(vizeBinding_) ? curVize_ + 1 : 0;
    if (curVize_ == lastGoodVIZE_) allVizeServersChecked_ = true;
  }
  *slot = curVize_;
  if (!vizeBinding_.empty()) return allVizeServersChecked_;

  lock.unlock();
  TRACE_ERROR(Cidcache, "MoveToNextVize: No VIZE entries, cannot run, sleeping 5 seconds!");
  Clock::Sleep(kNoVizePause);
  return true;
}

void VizeChannel::SetLastGoodVIZE(int slot) {
  const std::lock_guard lock(vizeMtx_);
  if (slot == lastGoodVIZE_) return;
  lastGoodVIZE_ = slot;
  allVizeServersChecked_ = false;
}

void VizeChannel::HardMountUnlessDisabled() {
  if (!IsHardMountDisabled()) hardMount_ = true;
}

}  // namespace vesk::fs
