#include "fs/rpc/admin_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "fs/rpc/addresses.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/call_context.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/peer_owner.h"
#include "fs/rpc/socket.h"

namespace vesk::fs {
namespace {

constexpr uid_t kRootUid = 0;

// What a caller has shown of the user that it acts for.
enum class Shown {
  kNothing,
  kUser,  // The one in `uid`.
  // Only the overflow uid, which the kernel reports for any user that this process's user
  // namespace does not map, so that it could be anybody.
  kUnnamedUser,
};

// Which user the caller of `ctx` has shown that it acts for; `who` names the caller either way. On
// a secure connection only a request under the session key shows it, by the session's ticket; on a
// plain one only a socket of this machine that is still open, by its owner, which the connection's
// first changing request finds while the connection is still connected.
Shown ShowsUser(const RpcCallContext& ctx, uid_t* uid, std::string* who) {
  const Channel& channel = ctx.binding->channel();
  const Connection* conn = channel.ConnectionOf(ctx);
  if (conn == nullptr || !conn->HasSocket()) {
    *who = "a connection that has closed";
    return Shown::kNothing;
  }
  const Socket& socket = *conn->socket();
  *who = socket.PeerName();
  if (channel.secure()) {
    if (!ctx.validCreds) return Shown::kNothing;
    *uid = ctx.creds.uid();
  } else if (!IsLoopback(PeerIp(socket.peer())) || socket.FindPeerOwner(uid) != 0) {
    return Shown::kNothing;
  }
  *who += " as uid " + std::to_string(*uid);
  return !channel.secure() && *uid == OverflowUid() ? Shown::kUnnamedUser : Shown::kUser;
}

// Only the process's own user and root may change what the process does. The process itself may
// too, through a local call.
bool MayChangeTheProcess(const RpcCallContext& ctx, const char* what) {
  if (ctx.localWA != nullptr) return true;
  uid_t uid = 0;
  std::string who;
  const Shown shown = ShowsUser(ctx, &uid, &who);
  if (shown == Shown::kUser && (uid == geteuid() || uid == kRootUid)) return true;
  const char* const unnamed = shown == Shown::kUnnamedUser
                                  ? ": the kernel gives that uid to any user that it cannot name"
                                  : "";
  RPC_PRINT_LIMITED("rpcadmin: Refused %s proc request from %s, who does not act for uid %u%s\n",
                    what, who.c_str(), geteuid(), unnamed);
  return false;
}

// One request being answered. It deletes itself once the reply has gone out.
template <typename Response>
struct RpcAdminWA {
  explicit RpcAdminWA(RpcCallContext* request) : ctx(request) {}

  // Answers EINVAL itself when that fails.
  bool Parse(MessageLite* request, const char* what) {
    if (ParseMessage(ctx->decryptedMsg, request)) return true;
    RPC_TRACE(kTraceCalls, "rpcadmin: Unable to parse %s proc request\n", what);
    Reply(EINVAL);
    return false;
  }

  void Reply(int status) {
    const auto sent = [](void* self, int /*err*/) { delete static_cast<RpcAdminWA*>(self); };
    response.set_status(status);
    ctx->binding->SendReply(ctx, &response, {}, sent, this, &rpcWA);
  }

  RpcCallContext* const ctx;
  Response response;
  RpcWorkArea rpcWA;
};

using ListingWA = RpcAdminWA<QueryBindingsResponse>;
using RemovalWA = RpcAdminWA<RemoveBindingResponse>;

}  // namespace

void RpcAdminServer::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                                    uint32_t /*msgLen*/, const void* /*msg*/) {
  switch (procedureId) {
    case TraceLevelProc:
      return DoTraceLevelProc(ctx);
    case QueryBindingProc:
      return QueryBindingsProc(ctx);
    case RemoveIpFromBindingProc:
      return RemoveBindingProc(ctx);
    default:
      RPC_PRINT_LIMITED("rpcadmin: Got a request for proc %d\n", procedureId);
      binding->RejectCall(ctx);
  }
}

void RpcAdminServer::DoTraceLevelProc(RpcCallContext* ctx) {
  auto* wa = new RpcAdminWA<RpcTraceResponse>(ctx);
  RpcTraceRequest request;
  if (!wa->Parse(&request, "trace level")) return;
  const bool changes = request.level() >= 0;
  const bool allowed = !changes || MayChangeTheProcess(*ctx, "trace level");
  if (changes && allowed) SetRpcTraceLevel(request.level());
  wa->response.set_level(RpcTraceLevel());
  wa->Reply(allowed ? 0 : EACCES);
}

void RpcAdminServer::QueryBindingsProc(RpcCallContext* ctx) {
  auto* wa = new ListingWA(ctx);
  QueryBindingsRequest request;
  if (!wa->Parse(&request, "query bindings")) return;

  if (request.start() == 0) {
    if (std::exchange(iteratorInUse_, true)) return wa->Reply(EAGAIN);
    RpcBinding::QueryBindings(&bindingsIterator_, request.host(), QueryBindingsProcDone, wa,
                              &wa->rpcWA);
    return;
  }
  if (!iteratorValid_ || request.start() < 0) return wa->Reply(EINVAL);
  CopyNumConnections(&wa->response, bindingsIterator_, request.start(),
                     MAX_CONNECTIONS_IN_PROTOBUF);
  wa->Reply(0);
}

void RpcAdminServer::QueryBindingsProcDone(void* arg, int err) {
  auto* wa = static_cast<ListingWA*>(arg);
  auto* server = static_cast<RpcAdminServer*>(wa->ctx->program);
  server->iteratorValid_ = true;
  CopyNumConnections(&wa->response, server->bindingsIterator_, 0, MAX_CONNECTIONS_IN_PROTOBUF);
  GlobalDispatch::AddTimed(kListingMillis, InvalidateQueryBindings, server, 0, 0,
                           &server->timerWA_);
  wa->Reply(err);
}

void RpcAdminServer::InvalidateQueryBindings(void* arg, int /*err*/) {
  auto* server = static_cast<RpcAdminServer*>(arg);
  server->bindingsIterator_.Clear();
  server->iteratorInUse_ = server->iteratorValid_ = false;
}

void RpcAdminServer::CopyNumConnections(QueryBindingsResponse* dest,
                                        const QueryBindingsResponse& src, int start,
                                        int numConnections) {
  const int left = std::max(src.connections_size() - start, 0);
  const int end = start + std::min(left, numConnections);
  dest->set_hasmore(left > numConnections);
  if (dest->hasmore()) dest->set_start(end);
  for (int row = start; row < end; ++row) *dest->add_connections() = src.connections(row);
}

void RpcAdminServer::RemoveBindingProc(RpcCallContext* ctx) {
  auto* wa = new RemovalWA(ctx);
  RemoveBindingRequest request;
  if (!wa->Parse(&request, "remove binding")) return;
  if (!MayChangeTheProcess(*ctx, "remove binding")) return wa->Reply(EACCES);
  RpcPrintTimed("rpcadmin: remove connection to %s\n",
                PeerText(PackPeer(request.host(), 0)).c_str());
  const auto done = [](void* removal, int err) { static_cast<RemovalWA*>(removal)->Reply(err); };
  RpcBinding::RemoveConnFromBinding(request.host(), done, wa, &wa->rpcWA);
}

}  // namespace vesk::fs
