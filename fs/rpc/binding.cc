/*
 * Carries calls, replies and reads of raw data from the threads of their callers to the RPC
 * thread, where the binding's Channel does the work. An operation first records the callback and
 * its arguments in the caller's work area, which then travels through the dispatcher in place of a
 * stack frame, so it must stay alive until the callback runs. Traffic within the process branches
 * off to the local call functions: a request by the state of its binding, a reply by the localWA
 * of its context.
 */
#include "fs/rpc/binding.h"

#include <cerrno>

#include "fs/rpc/binding_table.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/local_calls.h"
#include "fs/rpc/program.h"

namespace vesk::fs {
namespace {

// Has the RPC thread hand the work area to a method of its binding's channel.
template <void (Channel::*Method)(RpcWorkArea*)>
void PostToChannel(RpcWorkArea* wa) {
  // Method is a template argument, not a captured value, so the lambda converts to the plain
  // function pointer that the dispatcher takes. The binding is read back from callBinding, so
  // Begin must have run on the work area.
  PostToRpcThread(wa, [](void* arg, int /*err*/) {
    auto* posted = static_cast<RpcWorkArea*>(arg);
    (posted->callBinding->channel().*Method)(posted);
  });
}

}  // namespace

RpcBinding::RpcBinding() : channel_(std::make_unique<Channel>(*this)) {}

// Defined here because binding.h only declares Channel, and unique_ptr needs the complete type to
// delete it.
RpcBinding::~RpcBinding() = default;

RpcBinding* RpcBinding::GetBindingTo(std::span<const uint32_t> ips, uint16_t port,
                                     uint16_t listenPort, bool isAnon, const char* clusterName,
                                     ServerKeyType keyType) {
  return BindingTable::Get().GetBindingTo(ips, port, listenPort, isAnon, clusterName, keyType);
}

RpcBinding* RpcBinding::GetLocalBindingTo() { return BindingTable::Get().GetLocalBindingTo(); }

bool RpcBinding::IsLocal() const {
  // One load for both comparisons, since another thread may change the state between them.
  const ConnectState state = connectState_;
  return state == ConnectState::Local || state == ConnectState::Program;
}

uint64_t RpcBinding::GetPeer() const {
  uint32_t ip = lowestIp_;
  if (ip == 0) lowestIp_ = ip = LowestPeerIp();
  return PackPeer(ip, port_);
}

bool RpcBinding::LostItsConnections() const {
  const ConnectState state = connectState_;
  return state == ConnectState::Disconnect || state == ConnectState::Unusable;
}

bool RpcBinding::GetSessionKey(Key* key) const {
  const std::optional<KeyBytes> current = channel_->keys().CopyCurrent();
  if (current) ToKeyRecord(*current, key);
  return current.has_value();
}

void RpcBinding::SendRequest(uint16_t programId, uint16_t procedureId, const MessageLite* request,
                             const RawData& data, uint32_t timeoutSeconds, ReplyMessage reply,
                             CallbackFunc* releaseCallback, CallbackFunc* replyRecdCallback,
                             void* arg, RpcWorkArea* wa) {
  // Comes before Begin, so the work area is untouched and both callbacks run on this thread before
  // the call returns. A caller must not hold a lock that they take.
  if (connectState_ == ConnectState::Unusable) {
    if (releaseCallback != nullptr) releaseCallback(arg, EPROTO);
    replyRecdCallback(arg, EPROTO);
    return;
  }
  wa->Begin(this, replyRecdCallback, arg);
  wa->SetRequest(programId, procedureId, request, data, timeoutSeconds, reply);
  wa->relCB_ = releaseCallback;
  if (IsLocal()) {
    LocalRequest(this, wa);
  } else {
    PostToChannel<&Channel::NewCall>(wa);
  }
}

void RpcBinding::GetData(RpcCallContext* ctx, std::span<const iovec> pieces, CallbackFunc* dataRecd,
                         void* arg, RpcWorkArea* wa) {
  if (wa->context == ctx) wa->context = nullptr;  // Or Begin would drop the data.
  wa->Begin(this, dataRecd, arg);
  wa->data.pieces = pieces;
  if (ctx->localWA != nullptr) {
    LocalGetData(ctx, wa);
    return;
  }
  // Puts back the context detached above when a reply is read with the work area that already held
  // it.
  wa->context = ctx;
  // A caller already on the RPC queue goes straight to the channel and saves a pass through the
  // dispatcher.
  if (wa->srcCpuQid_ == GlobalDispatch::CpuQ_Rpc) {
    channel_->GetDataStart(wa);
  } else {
    PostToChannel<&Channel::GetDataStart>(wa);
  }
}

void RpcBinding::SendReply(RpcCallContext* ctx, const MessageLite* reply, const RawData& data,
                           CallbackFunc* replySent, void* arg, RpcWorkArea* wa) {
  wa->Begin(this, replySent, arg);
  wa->SetReply(ctx, reply, data);
  if (ctx->localWA != nullptr) {
    LocalReply(wa);
  } else {
    // The request may be ended on the RPC thread as soon as this is posted, so ctx must not be
    // used afterwards.
    PostToChannel<&Channel::NewReply>(wa);
  }
}

void RpcBinding::SendONCReply(RpcCallContext* ctx, const RawData& record, CallbackFunc* replySent,
                              void* arg, RpcWorkArea* wa) {
  wa->Begin(this, replySent, arg);
  wa->SetReply(ctx, nullptr, record);
  PostToChannel<&Channel::OncReply>(wa);
}

void RpcBinding::RejectCall(RpcCallContext* ctx) {
  if (ctx->localWA != nullptr) {
    LocalReject(RpcCallContext::Ptr(ctx));
    return;
  }
  const auto reject = [](void* arg, int /*err*/) {
    RpcCallContext::Ptr posted(static_cast<RpcCallContext*>(arg));
    Channel& channel = posted->binding->channel();
    channel.RejectCall(std::move(posted), RpcProgram::kCallRefused);
  };
  // Queued through the work area inside the request itself, so refusing allocates nothing and
  // still works when memory has run out. Ownership crosses the queue as a raw pointer, which the
  // lambda takes back.
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, reject, ctx, 0, 0, &ctx->globalWA);
}

void RpcBinding::ReleaseResources(RpcCallContext* ctx, CallbackFunc* cb, void* arg,
                                  RpcWorkArea* wa) {
  wa->Begin(this, cb, arg);
  if (ctx->localWA != nullptr) {
    // A local caller has no time-out to end its wait.
    LocalReject(RpcCallContext::Ptr(ctx));
    Complete(wa, 0);
    return;
  }
  wa->context = ctx;
  PostToRpcThread(wa, [](void* posted, int /*err*/) {
    auto* release = static_cast<RpcWorkArea*>(posted);
    // Emptying the field leaves one owner, and no pointer to an ended request in the work area
    // when the callback gets it.
    RpcCallContext::Ptr request(std::exchange(release->context, nullptr));
    Complete(release, release->callBinding->channel().ReleaseRequest(std::move(request)));
  });
}

void RpcBinding::CloseIncomingConnection(RpcCallContext* ctx, CallbackFunc* cb, void* arg,
                                         RpcWorkArea* wa) {
  wa->Begin(this, cb, arg);
  // By number, so that the request may be ended without waiting for this.
  wa->callEpoch = ctx->bindingEpoch;
  wa->connId = ctx->myConnId;
  PostToRpcThread(wa, [](void* posted, int /*err*/) {
    auto* close = static_cast<RpcWorkArea*>(posted);
    // The epoch accompanies the id because an anonymous binding can be reused for another peer. A
    // connection that is no longer found counts as closed, so the result is 0 then too.
    Connection* conn =
        close->callBinding->channel().FindConnection(close->callEpoch, close->connId);
    if (conn != nullptr) conn->CloseConnection(ECONNABORTED);
    Complete(close, 0);
  });
}

}  // namespace vesk::fs
