#pragma once

#include <atomic>
#include <mutex>
#include <vector>

namespace vesk::fs {

class RpcBinding;

// A cluster's VIZEs, and what all requests of one cache share about them: which to ask first, and
// whether to keep asking for ever. Thread-safe; its lock is a leaf.
class VizeChannel {
 public:
  static constexpr size_t VizeTabSz = 7;

  // Replaces the list with the first VizeTabSz of `vizes`, and starts again at the first.
  void SetVizes(std::vector<RpcBinding*> vizes);
  // The same in an order that changes every second, so that not all clients ask the same VIZE.
  void SetVizesShuffled(std::vector<RpcBinding*> vizes);

  // Null for an empty slot.
  RpcBinding* BindingAt(int slot);
  // The slot that a new request starts with.
  int CurrentVize();
  // Moves `slot`, and with it all new requests, past a VIZE that failed. When another thread has
  // moved on already it only catches up, so that no VIZE is skipped. Returns whether every VIZE has
  // been tried since the last good one changed.
  bool MoveToNextVize(int* slot);
  void SetLastGoodVIZE(int slot);

  bool isHardMount() const { return hardMount_; }
  // Hard-mount mode is never left again.
  void ForceHardMount() { hardMount_ = true; }
  void HardMountUnlessDisabled();

 private:
  std::atomic<bool> hardMount_ = false;

  std::mutex vizeMtx_;  // Guards the rest.
  std::vector<RpcBinding*> vizeBinding_;
  int curVize_ = 0;
  int lastGoodVIZE_ = 0;
  bool allVizeServersChecked_ = false;
};

}  // namespace vesk::fs
