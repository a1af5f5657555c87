#pragma once

#include <atomic>
#include <cstdint>

namespace vesk::fs {

// Four file-server procedures have a newer form that older servers reject. This remembers, for one
// client, which forms to send. Thread-safe; a race only repeats or delays a switch.
class ProcedureFallback {
 public:
  // FileReadMCProc and FileWriteMCProc, which know more than one compressor.
  bool useMCProc() const { return useMCProc_; }
  // MkdirSUProc and SetattrSUProc.
  bool useSUProc() const { return useSUProc_; }

  // `procedure`, or its older form once the newer was rejected.
  uint16_t Choose(uint16_t procedure) const;

  // Notes that a server rejected `procedure`. False when there is no older form of it.
  bool FallBackFrom(uint16_t procedure);

  // Called for every read and write: now and then it gives the newer forms another chance, as the
  // servers may have been upgraded.
  void CheckIfNewRpcsEnabled();

 private:
  std::atomic<bool> useMCProc_ = true;
  std::atomic<bool> useSUProc_ = true;
  std::atomic<int> numOldRWProc_ = 0;
};

}  // namespace vesk::fs
