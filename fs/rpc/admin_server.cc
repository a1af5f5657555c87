#include "fs/rpc/admin_server.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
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

// One request being answered. Its owner answers with it or hands it on; once the reply is on its
// way it deletes itself when that has gone out.
template <typename Response>
struct RpcAdminWA {
  using Ptr = std::unique_ptr<RpcAdminWA>;

  explicit RpcAdminWA(RpcCallContext* request) : ctx(request) {}

  // Parses the request, or else answers EINVAL.
  static bool Parse(Ptr& wa, MessageLite* request, const char* what) {
    if (ParseMessage(wa->ctx->decryptedMsg, request)) return true;
    RPC_TRACE(kTraceCalls, "rpcadmin: Unable to parse %s proc request\n", what);
    Reply(std::move(wa), EINVAL);
    return false;
  }

  // Allocates nothing, so that a request is never answered twice.
  static void Reply(Ptr wa, int status) {
    const auto sent = [](void* self, int /*err*/) { delete static_cast<RpcAdminWA*>(self); };
    wa->response.set_status(status);
    RpcAdminWA* const replying = wa.release();
    replying->ctx->binding->SendReply(replying->ctx, &replying->response, {}, sent, replying,
                                      &replying->rpcWA);
  }

  RpcCallContext* const ctx;
  Response response;
  RpcWorkArea rpcWA;
};

using TraceWA = RpcAdminWA<RpcTraceResponse>;
using ListingWA = RpcAdminWA<QueryBindingsResponse>;
using RemovalWA = RpcAdminWA<RemoveBindingResponse>;

// Runs `proc` on the work area of `ctx`, which it answers with or hands on. These run on the RPC
// thread, whose steps must not throw: when memory runs out first the request is answered here, with
// ENOMEM once there is a work area to reply with and by the transport's refusal before.
template <typename WA, typename Proc>
void Serve(RpcCallContext* ctx, Proc proc) {
  typename WA::Ptr wa;
  try {
    wa = std::make_unique<WA>(ctx);
  } catch (const std::bad_alloc&) {
    ctx->binding->RejectCall(ctx);
    return;
  }
  try {
    proc(wa);
  } catch (const std::bad_alloc&) {
    if (wa) WA::Reply(std::move(wa), ENOMEM);
  }
}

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
  Serve<TraceWA>(ctx, [ctx](TraceWA::Ptr& wa) {
    RpcTraceRequest request;
    if (!TraceWA::Parse(wa, &request, "trace level")) return;
    const bool changes = request.level() >= 0;
    const bool allowed = !changes || MayChangeTheProcess(*ctx, "trace level");
    if (changes && allowed) SetRpcTraceLevel(request.level());
    wa->response.set_level(RpcTraceLevel());
    TraceWA::Reply(std::move(wa), allowed ? 0 : EACCES);
  });
}

void RpcAdminServer::QueryBindingsProc(RpcCallContext* ctx) {
  Serve<ListingWA>(ctx, [this](ListingWA::Ptr& wa) {
    QueryBindingsRequest request;
    if (!ListingWA::Parse(wa, &request, "query bindings")) return;

    if (request.start() == 0) {
      if (std::exchange(iteratorInUse_, true)) return ListingWA::Reply(std::move(wa), EAGAIN);
      ListingWA* const listing = wa.release();
      RpcBinding::QueryBindings(&bindingsIterator_, request.host(), QueryBindingsProcDone, listing,
                                &listing->rpcWA);
      return;
    }
    if (!iteratorValid_ || request.start() < 0) return ListingWA::Reply(std::move(wa), EINVAL);
    CopyNumConnections(&wa->response, bindingsIterator_, request.start(),
                       MAX_CONNECTIONS_IN_PROTOBUF);
    ListingWA::Reply(std::move(wa), 0);
  });
}

void RpcAdminServer::QueryBindingsProcDone(void* arg, int err) {
  ListingWA::Ptr wa(static_cast<ListingWA*>(arg));
  auto* server = static_cast<RpcAdminServer*>(wa->ctx->program);
  server->iteratorValid_ = true;
  try {
    CopyNumConnections(&wa->response, server->bindingsIterator_, 0, MAX_CONNECTIONS_IN_PROTOBUF);
  } catch (const std::bad_alloc&) {
    err = ENOMEM;
  }
  GlobalDispatch::AddTimed(kListingMillis, InvalidateQueryBindings, server, 0, 0,
                           &server->timerWA_);
  ListingWA::Reply(std::move(wa), err);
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
  Serve<RemovalWA>(ctx, [ctx](RemovalWA::Ptr& wa) {
    RemoveBindingRequest request;
    if (!RemovalWA::Parse(wa, &request, "remove binding")) return;
    if (!MayChangeTheProcess(*ctx, "remove binding"))
      return RemovalWA::Reply(std::move(wa), EACCES);
    RpcPrintTimed("rpcadmin: remove connection to %s\n",
                  PeerText(PackPeer(request.host(), 0)).c_str());
    const auto done = [](void* removal, int err) {
      RemovalWA::Reply(RemovalWA::Ptr(static_cast<RemovalWA*>(removal)), err);
    };
    RemovalWA* const removal = wa.release();
    RpcBinding::RemoveConnFromBinding(request.host(), done, removal, &removal->rpcWA);
  });
}

}  // namespace vesk::fs
