#pragma once

#include <cstdint>

#include "fs/rpc/dispatch/dispatch.h"
#include "fs/rpc/program.h"
#include "fs/rpc/rpcadminserver.pb.h"

namespace vesk::fs {

// The administration program: sets the transport's trace level, lists the process's connections,
// and drops those to an address. It answers any peer that can reach the port, but changes the
// process (a trace level of 0 or more, a removal) only for a caller that shows that it acts for the
// process's own user, as its effective uid is at that moment, or for root; any other caller is
// told EACCES. Without security, a peer whose socket the kernel reports as the overflow uid has
// shown no user, since every user that the process's user namespace does not map is reported so.
// It must be served on the RPC thread.
class RpcAdminServer final : public RpcProgram {
 public:
  static constexpr uint16_t kProgramId = 3001;
  static constexpr int MAX_CONNECTIONS_IN_PROTOBUF = 1000;
  // How long a listing can be paged through, and keeps others from being made.
  static constexpr uint64_t kListingMillis = 2000;

  // Setting a trace level, listing connections and dropping them do no harm when done twice.
  RpcAdminServer() : RpcProgram(kProgramId) { SetSafeToRepeat(); }

  void RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                      uint32_t msgLen, const void* msg) override;

  // One page of a listing, from row `start`, which must not be negative.
  static void CopyNumConnections(QueryBindingsResponse* dest, const QueryBindingsResponse& src,
                                 int start, int numConnections);

 private:
  static void DoTraceLevelProc(RpcCallContext* ctx);
  void QueryBindingsProc(RpcCallContext* ctx);
  static void QueryBindingsProcDone(void* wa, int err);
  static void InvalidateQueryBindings(void* server, int err);
  static void RemoveBindingProc(RpcCallContext* ctx);

  bool iteratorInUse_ = false;  // A listing is being built or held.
  bool iteratorValid_ = false;  // It is complete.
  QueryBindingsResponse bindingsIterator_;
  GlobalDispatchWA timerWA_;
};

}  // namespace vesk::fs
