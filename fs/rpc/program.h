#pragma once

#include <cstdint>

namespace vesk::fs {

class RpcBinding;
struct RpcCallContext;

// Takes a request on the thread that received it, which is normally the RPC thread.
using RpcProgramDispatchFunc = void(RpcBinding* binding, RpcCallContext* ctx);

// A program that this process serves. Once exported it must live as long as the process.
class RpcProgram {
 public:
  // A reply that names this program is a rejection, and its procedure is the reason.
  static constexpr uint32_t ReservedProgramId = 1;
  static constexpr uint16_t kCallRefused = 2;
  static constexpr uint16_t kTicketRefused = 3;

  explicit RpcProgram(uint32_t programId) : programId_(programId) {}
  virtual ~RpcProgram() = default;

  // Runs on the queue that CpuQ() names. The program now owns `ctx`, and with it the message, until
  // it calls SendReply, RejectCall or ReleaseResources of the binding. The default rejects.
  virtual void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                              uint32_t msgLen, const void* msg);
  virtual unsigned CpuQ(uint16_t /*procedureId*/) const { return cpuQ_; }

  uint32_t programId() const { return programId_; }

  // Both only before the program is exported. A dispatcher takes the place of RequestArrived.
  void SetDispatcher(RpcProgramDispatchFunc* func) { dispatchFunc_ = func; }
  void SetCpuQ(unsigned qid) { cpuQ_ = qid; }

  bool HasDispatcher() const { return dispatchFunc_ != nullptr; }

  // Only before the program is exported. The program answers each request on the RPC thread in the
  // turn after it came, without a dispatcher. So a request of it keeps no place: the connection is
  // passed over while the answer is made and written (AcceptQuota), but only for a while, so that
  // strangers that keep asking still give way.
  void SetAnswersAtOnce() { answersAtOnce_ = true; }
  bool answersAtOnce() const { return answersAtOnce_; }
  // Only before the program is exported. The program answers anybody at once, and doing what it is
  // asked twice does no harm; so neither a request of it nor its reply keeps a place, or strangers
  // that never read the replies would keep theirs until the replies time out. Nor does asking it
  // make a stranger a peer.
  void SetSafeToRepeat() { safeToRepeat_ = answersAtOnce_ = true; }
  bool safeToRepeat() const { return safeToRepeat_; }

  // Hands a request to the dispatcher, or to RequestArrived on its queue.
  void DispatchNewCall(RpcCallContext* ctx);

  // What the caller of a call that was rejected for that reason gets.
  static int GetErrorFromReservedProc(uint16_t procedureId);

 private:
  friend bool ExportProgram(RpcProgram* program, unsigned cpuq);
  friend RpcProgram* LookupProgram(uint32_t programId);

  const uint32_t programId_;
  unsigned cpuQ_ = 0;
  RpcProgram* next_ = nullptr;
  RpcProgramDispatchFunc* dispatchFunc_ = nullptr;
  bool answersAtOnce_ = false;
  bool safeToRepeat_ = false;
};

// Serves `program` on queue `cpuq` from now on, hiding an earlier one with its id. Any thread, also
// before the RPC server exists, once for each object. False, with no effect, for the reserved id.
bool ExportProgram(RpcProgram* program, unsigned cpuq);

// Null for a program that is not served. Any thread; takes no lock.
RpcProgram* LookupProgram(uint32_t programId);

}  // namespace vesk::fs
