#include "fs/rpc/secure_server.h"

#include <new>

#include "fs/common/security/security.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/slab.h"

namespace vesk::fs {
namespace {

struct SecureServerWA {
  AuthenticationResp response;
  RpcWorkArea rpcWA;
  SecureServerWA* next = nullptr;
};

Slab<SecureServerWA>& AnswerSlab() {
  static auto& slab = *new Slab<SecureServerWA>("SecureServerWA");
  return slab;
}

void ResponseToChallengeSent(void* wa, int /*err*/) {
  AnswerSlab().Free(static_cast<SecureServerWA*>(wa));
}

bool ParseChallenge(const RpcCallContext& ctx, AuthenticationReq* request) {
  if (!ParseMessage(ctx.decryptedMsg, request)) {
    RPC_TRACE(kTraceCalls, "SecureServer: Unable to parse authentication request\n");
    return false;
  }
  if (!request->has_challenge()) {
    RPC_TRACE(kTraceCalls, "SecureServer: Missing challenge in authentication request\n");
    return false;
  }
  return true;
}

}  // namespace

void SecureServer::RequestArrived(RpcBinding* binding, RpcCallContext* ctx, uint16_t procedureId,
                                  uint32_t /*msgLen*/, const void* /*msg*/) {
  if (procedureId != ChallengeResponseProc || ctx->localWA != nullptr) {
    binding->RejectCall(ctx);
    return;
  }
  bool responded = false;
  try {
    responded = RespondToChallenge(ctx);
  } catch (const std::bad_alloc&) {
    // Nothing was wrong with the ticket, so the peer may ask again.
    binding->RejectCall(ctx);
    return;
  }
  if (!responded) binding->channel().RejectCall(RpcCallContext::Ptr(ctx), kTicketRefused);
}

bool SecureServer::RespondToChallenge(RpcCallContext* ctx) const {
  Channel& channel = ctx->binding->channel();
  AuthenticationReq request;
  // The binding of a connection that has closed meanwhile must not be left with a session.
  if (!ctx->ticket || channel.ConnectionOf(*ctx) == nullptr || !ParseChallenge(*ctx, &request)) {
    return false;
  }
  const uint32_t uid = ctx->ticket->usercreds().uid();
  if (Security::GetSecurityInstance()->IsTicketBlacklisted(ctx->ticket.get())) {
    RPC_PRINT_LIMITED("SecureServer: Ticket from %s for %u has been blacklisted\n",
                      PeerText(ctx->binding->GetPeer()).c_str(), uid);
    return false;
  }
  if (!channel.AcceptTicket(*ctx->ticket, /*mayImpersonate=*/uid == myUid_)) return false;

  SecureServerWA* wa = AnswerSlab().Alloc();
  try {
    wa->response.set_status(0);
    wa->response.set_challengeresponse(AnswerChallenge(request.challenge()));
    ToKeyRecord(channel.keys().Grant(), wa->response.mutable_sessionkey());
  } catch (const std::bad_alloc&) {
    AnswerSlab().Free(wa);
    throw;
  }
  ctx->binding->SendReply(ctx, &wa->response, {}, ResponseToChallengeSent, wa, &wa->rpcWA);
  return true;
}

}  // namespace vesk::fs
