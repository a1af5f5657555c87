// The operations of RpcBinding that concern all bindings at once.

#include <algorithm>
#include <cerrno>
#include <new>

#include "fs/common/security/security.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/rpcadminserver.pb.h"

namespace vesk::fs {
namespace {

void PostBlacklistJob(CallbackFunc* job, BlacklistWA* wa) {
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, job, wa, 0, 0, &wa->dispWA);
}

// Without an RPC thread tickets are checked in place, so a queued change would never be seen. There
// are no connections to close either.
bool ChangesBlacklistInPlace() { return !GlobalDispatch::HasRpcWakeHook(); }

void AddToBlacklist(std::span<const uint32_t> uids, std::span<const uint64_t> times, bool reinit) {
  const int count = static_cast<int>(std::min(uids.size(), times.size()));
  Security::GetSecurityInstance()->UpdateBlacklistedAe(uids.data(), times.data(), count, reinit);
}

void DropFromBlacklist(std::span<const uint32_t> uids) {
  Security::GetSecurityInstance()->RemoveBlacklistedAe(uids.data(), static_cast<int>(uids.size()));
}

void RunBlacklistAndClose(void* wa, int /*err*/) {
  RpcBinding::BlacklistAndClose(static_cast<BlacklistWA*>(wa));
}

void BlacklistAndCloseConnCB(void* wa, int /*err*/) { delete static_cast<BlacklistWA*>(wa); }

void WriteRow(const Connection& conn, QueryBindingsResponse* resp) {
  const Channel& channel = conn.channel();
  RpcConnectionInfo* row = resp->add_connections();
  row->set_binding(channel.listing().id);
  row->set_port(channel.binding().port());
  row->set_anon(channel.listing().anon);
  row->set_onc(channel.listing().isONC);
  conn.Write2Protobuf(row);
}

template <typename Predicate>
void WriteRows(std::span<RpcBinding* const> bindings, uint32_t hostIp, QueryBindingsResponse* resp,
               Predicate listed) {
  for (const RpcBinding* binding : bindings) {
    const auto& connections = binding->channel().connections();
    for (const auto& conn : connections) {
      if (!listed(*conn)) continue;
      if (hostIp == 0) {
        WriteRow(*conn, resp);
      } else if (conn->ip() == hostIp) {
        for (const auto& sibling : connections) WriteRow(*sibling, resp);
      }
    }
  }
}

// These run on the RPC thread, which would go on without a step that an exception cut short, and
// its caller would wait for ever: one that runs out of memory ends with ENOMEM.

void RunQueryBindings(void* arg, int /*err*/) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  try {
    const std::vector<RpcBinding*> bindings = BindingTable::Get().LiveBindings();
    WriteRows(bindings, wa->hostIp, wa->queryBindingsMsg,
              [](const Connection& conn) { return conn.wellKnown(); });
    WriteRows(bindings, wa->hostIp, wa->queryBindingsMsg, [](const Connection& conn) {
      return conn.HasSocket() && (!conn.wellKnown() || conn.channel().listing().anon);
    });
  } catch (const std::bad_alloc&) {
    wa->queryBindingsMsg->clear_connections();  // No listing rather than part of one.
    Complete(wa, ENOMEM);
    return;
  }
  Complete(wa, 0);
}

void RunRemoveConnFromBinding(void* arg, int /*err*/) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  int result = ENOENT;
  try {
    for (const RpcBinding* binding : BindingTable::Get().LiveBindings()) {
      for (const auto& conn : binding->channel().connections()) {
        if (conn->ip() != wa->hostIp || !(conn->wellKnown() || conn->HasSocket())) continue;
        conn->CloseConnection(ECONNREFUSED);
        conn->SetState(ConnectState::BlackList);
        result = 0;
      }
    }
  } catch (const std::bad_alloc&) {
    result = ENOMEM;
  }
  Complete(wa, result);
}

}  // namespace

void RpcBinding::BlacklistUsersAndCloseConnections(std::span<const uint32_t> uids,
                                                   std::span<const uint64_t> blacklistTimes,
                                                   bool reinitBlacklist) {
  if (ChangesBlacklistInPlace()) return AddToBlacklist(uids, blacklistTimes, reinitBlacklist);
  auto* wa = new BlacklistWA;
  wa->uids.assign(uids.begin(), uids.end());
  wa->blacklistTimes.assign(blacklistTimes.begin(), blacklistTimes.end());
  wa->reinitBlacklist = reinitBlacklist;
  // This only cleans up, so it stays on the RPC thread: the caller may serve no queue.
  wa->cb = BlacklistAndCloseConnCB;
  wa->cbarg = wa;
  PostBlacklistJob(RunBlacklistAndClose, wa);
}

void RpcBinding::BlacklistUsersAndCloseConnections(BlacklistWA* wa) {
  wa->srcCpuQid = GlobalDispatch::GetMyQid();
  PostBlacklistJob(RunBlacklistAndClose, wa);
}

// Its callback runs whatever happens, since it frees the work area.
void RpcBinding::BlacklistAndClose(BlacklistWA* wa) {
  int err = 0;
  try {
    AddToBlacklist(wa->uids, wa->blacklistTimes, wa->reinitBlacklist);
    for (const RpcBinding* binding : BindingTable::Get().LiveBindings()) {
      binding->channel().CloseIfBlacklisted();
    }
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  GlobalDispatch::ExecuteAt(wa->srcCpuQid, wa->cb, wa->cbarg, err, 0, &wa->dispWA);
}

void RpcBinding::RemoveFromBlacklist(std::span<const uint32_t> uids) {
  if (ChangesBlacklistInPlace()) return DropFromBlacklist(uids);
  const auto remove = [](void* arg, int /*err*/) {
    const std::unique_ptr<BlacklistWA> posted(static_cast<BlacklistWA*>(arg));
    DropFromBlacklist(posted->uids);
  };
  auto* wa = new BlacklistWA;
  wa->uids.assign(uids.begin(), uids.end());
  PostBlacklistJob(remove, wa);
}

void RpcBinding::QueryBindings(QueryBindingsResponse* resp, uint32_t hostIp, CallbackFunc* cb,
                               void* cbarg, RpcWorkArea* wa) {
  wa->Begin(nullptr, cb, cbarg);
  wa->queryBindingsMsg = resp;
  wa->hostIp = hostIp;
  PostToRpcThread(wa, RunQueryBindings);
}

void RpcBinding::RemoveConnFromBinding(uint32_t hostIp, CallbackFunc* cb, void* cbarg,
                                       RpcWorkArea* wa) {
  wa->Begin(nullptr, cb, cbarg);
  wa->hostIp = hostIp;
  PostToRpcThread(wa, RunRemoveConnFromBinding);
}

}  // namespace vesk::fs
