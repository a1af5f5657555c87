/*
 * Maps a procedure to its older form while the flag of its pair is off. FallBackFrom() turns a
 * flag off for both procedures of the pair, and Choose() obeys it from then on.
 * CheckIfNewRpcsEnabled() turns only the MC flag on again; the SU flag stays off.
 */
#include "fs/client/fileclient/cc/core/procedure_fallback.h"

#include "fs/proto/fileserver.pb.h"

namespace vesk::fs {
namespace {

constexpr int kCallsBeforeNextTry = 8192;

}  // namespace

uint16_t ProcedureFallback::Choose(uint16_t procedure) const {
  switch (procedure) {
    case FileReadMCProc:
      return useMCProc_ ? FileReadMCProc : FileReadProc;
    case FileWriteMCProc:
      return useMCProc_ ? FileWriteMCProc : FileWriteProc;
    case MkdirSUProc:
      return useSUProc_ ? MkdirSUProc : MkdirProc;
    case SetattrSUProc:
      return useSUProc_ ? SetattrSUProc : SetattrProc;
    default:
      return procedure;
  }
}

bool ProcedureFallback::FallBackFrom(uint16_t procedure) {
  switch (procedure) {
    case FileReadMCProc:
    case FileWriteMCProc:
      useMCProc_ = false;
      return true;
    case MkdirSUProc:
    case SetattrSUProc:
      useSUProc_ = false;
      return true;
    default:
      return false;
  }
}

void ProcedureFallback::CheckIfNewRpcsEnabled() {
  // Counts only while the older forms are in use: 8192 calls return here, and the 8193rd resets
  // the count and the flag.
  if (useMCProc_ || ++numOldRWProc_ <= kCallsBeforeNextTry) return;
  numOldRWProc_ = 0;
  useMCProc_ = true;
}

}  // namespace vesk::fs
