#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>

#include "fs/rpc/program.h"

namespace vesk::fs {

// What a server answers to show that it could open the ticket. Every peer must use the same rule.
constexpr uint64_t AnswerChallenge(uint64_t challenge) { return challenge + 1; }

// The handshake program: answers a challenge that came with a valid ticket, and gives the caller
// the session key of its binding. It must be served on the RPC thread.
class SecureServer final : public RpcProgram {
 public:
  static constexpr uint16_t kProgramId = 4001;

  // Anybody may send a handshake, which is answered or refused at once.
  SecureServer() : RpcProgram(kProgramId) { SetAnswersAtOnce(); }

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, const void* msg) override;

 private:
  // False, with nothing sent and nothing changed, when the caller has to be refused. Throws
  // std::bad_alloc, with nothing sent, when memory runs out.
  bool RespondToChallenge(RpcCallContext* ctx) const;

  const uid_t myUid_ = getuid();
};

}  // namespace vesk::fs
