/*
 * Keeps the exported programs in a small hash table of linked chains and passes each request to
 * its program. DispatchNewCall either calls the program's dispatcher directly on the current
 * thread, or queues the context so that RequestArrived runs on the queue that CpuQ names.
 */
#include "fs/rpc/program.h"

#include <array>
#include <atomic>
#include <mutex>

#include "fs/common/base/errors.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/call_context.h"

namespace vesk::fs {
namespace {

constexpr size_t ProgramTabSize = 11;

// Chains only grow, at the head, so readers need no lock.
constinit std::array<std::atomic<RpcProgram*>, ProgramTabSize> programs = {};
constinit std::mutex exportMtx;

void DefaultNewCallDispatcher(void* arg, int /*err*/) {
  auto* ctx = static_cast<RpcCallContext*>(arg);
  ctx->program->RequestArrived(ctx->binding, ctx, ctx->procedureId, ctx->decryptedMsg.size(),
                               ctx->decryptedMsg.data());
}

}  // namespace

void RpcProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t /*procedureId*/,
                                uint32_t /*msgLen*/, const void* /*msg*/) {
  binding->RejectCall(ctx);
}

void RpcProgram::DispatchNewCall(RpcCallContext* ctx) {
  if (dispatchFunc_ != nullptr) {
    dispatchFunc_(ctx->binding, ctx);
  } else {
    RunOnQueue(CpuQ(ctx->procedureId), DefaultNewCallDispatcher, ctx, 0, &ctx->globalWA);
  }
}

int RpcProgram::GetErrorFromReservedProc(uint16_t procedureId) {
  // Each reason other than a refused ticket, kCallRefused included, becomes ENOSYS.
  return procedureId == kTicketRefused ? kErrInvalidTicket : ENOSYS;
}

bool ExportProgram(RpcProgram* program, unsigned cpuq) {
  if (program->programId_ == RpcProgram::ReservedProgramId) return false;
  // Ids 3 and 14 share chain 3, so a lookup has to compare whole ids.
  std::atomic<RpcProgram*>& head = programs[program->programId_ % ProgramTabSize];
  std::lock_guard lock(exportMtx);
  program->cpuQ_ = cpuq;
  program->next_ = head;
  // Stored only once `next_` is set: a reader without the lock may follow the new head at once.
  head = program;
  return true;
}

RpcProgram* LookupProgram(uint32_t programId) {
  RpcProgram* program = programs[programId % ProgramTabSize];
  while (program != nullptr && program->programId_ != programId) program = program->next_;
  return program;
}

}  // namespace vesk::fs
