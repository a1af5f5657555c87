#include "baseutils/src/cc/server_key_retriever.h"

#include <cerrno>
#include <memory>
#include <new>
#include <utility>

#include "fs/common/base/clock.h"
#include "fs/common/config/vize_status.h"
#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/peer.h"

namespace vesk::fs {
namespace {

void UpdateBlacklistInfoDone(void* arg, int /*err*/) { delete static_cast<BlacklistWA*>(arg); }

void UpdateBlacklistInfo(const vize::GetServerKeyResponse& reply) {
  if (reply.blacklistedaes().empty()) return;
  auto wa = std::make_unique<BlacklistWA>();
  for (const vize::BlacklistedAeMsg& user : reply.blacklistedaes()) {
    wa->uids.push_back(user.id());
    wa->blacklistTimes.push_back(user.blacklisttime());
  }
  wa->cb = UpdateBlacklistInfoDone;
  wa->cbarg = wa.get();
  RpcBinding::BlacklistAndClose(wa.release());
}

}  // namespace

int InstallLastingTicket(ServerKeyType keyType, const Key& key, const CredentialsMsg& creds,
                         const char* clusterName) {
  TicketAndKey ticket;
  const int err = Security::GenerateTicketAndKeyUsingServerKey(
      keyType, &key, /*userName=*/nullptr, 0, creds.uid(), creds.gids().data(), creds.gids_size(),
      Security::MAX_EXPIRY_TIME, /*maxRenewalTimeSec=*/0, /*isExternal=*/false, &ticket);
  if (err != 0) return err;
  if (keyType == ServerKey) {
    SecurityDebug("Setting the server key and ticket in the ticket and keystore.\n");
  }
  return Security::GetSecurityInstance()->SetTicketAndKey(keyType, clusterName, &ticket);
}

void ServerKeyRetriever::GetAndInstallServerKeyAndTicket(WA::Task task, WA* wa) {
  wa->dbgInfo.Record();
  wa->task = std::move(task);
  GlobalDispatch::ExecuteAt(GlobalDispatch::CpuQ_Rpc, GetAndInstallServerKeyInRpc, wa, 0,
                            GlobalDispatch::id(), &wa->globWA);
}

void ServerKeyRetriever::GetAndInstallServerKeyInRpc(void* arg, int /*err*/) {
  auto* wa = static_cast<WA*>(arg);
  wa->curBindingIndex = 0;
  wa->request.set_sendblacklistinfo(true);
  // This is the RPC thread, which an exception would end, and the retrieval with it. The copy is
  // made aside: one into the request would mark the field before it allocates the message, and a
  // failure would leave it marked without one, for the Clear() of the callback to follow.
  try {
    auto creds = std::make_unique<CredentialsMsg>(wa->task.creds);
    wa->request.set_allocated_creds(creds.release());
  } catch (const std::bad_alloc&) {
    return Callback(wa, ENOMEM);
  }
  SendReqToVIZEForServerKey(wa);
}

void ServerKeyRetriever::SendReqToVIZEForServerKey(WA* wa) {
  wa->dbgInfo.Record();
  if (wa->curBindingIndex == wa->task.bindings.size()) return Callback(wa, kVizeNotMaster);
  wa->rpcWA.Init();
  wa->task.bindings[wa->curBindingIndex]->SendRequest(VizeProgramId, vize::GetServerKeyProc,
                                                      &wa->request, RpcBinding::TimeoutSeconds(),
                                                      &wa->reply, GetServerKeyDone, wa, &wa->rpcWA);
}

void ServerKeyRetriever::GetServerKeyDone(void* arg, int err) {
  auto* wa = static_cast<WA*>(arg);
  wa->dbgInfo.Record();
  SecurityDebug("Received the call back from the vize request\n");
  wa->rpcWA.DeInit();

  const uint64_t peer = wa->task.bindings[wa->curBindingIndex]->GetPeer();
  if (err != 0) {
    SecurityInfo("RPC to VIZE %d.%d.%d.%d:%d failed with error: %d. Will try the next VIZE..\n\n",
                 VESK_PEER_ARGS(peer), err);
    return TryNextVIZE(wa);
  }

  const int status = wa->reply.status();
  switch (status) {
    case 0:
      return Callback(wa, InstallServerKeyAndTicket(*wa));
    case kVizeBecomingMaster:
      SecurityDebug("Waiting for %d secs as VIZE is becoming master.\n", MIN_WAITING_TIME_IN_SECS);
      return Sleep(wa);
    case kVizeNotMaster:
      SecurityInfo(
          "GetServerKeyRequest RPC to VIZE %d.%d.%d.%d:%d failed with status: %d. "
          "Will try the next VIZE..\n\n",
          VESK_PEER_ARGS(peer), status);
      return TryNextVIZE(wa);
    case EPERM:
      SecurityError(
          "GetServerKeyRequest RPC to VIZE %d.%d.%d.%d:%d failed with status: %d. "
          "The provided uid %d lacks privileges to send this RPC.\n\n",
          VESK_PEER_ARGS(peer), status, wa->task.creds.uid());
      return Callback(wa, status);
    default:
      SecurityError(
          "GetServerKeyRequest RPC to VIZE %d.%d.%d.%d:%d failed with status: %d. Exiting..\n\n",
          VESK_PEER_ARGS(peer), status);
      return Callback(wa, status);
  }
}

void ServerKeyRetriever::TryNextVIZE(WA* wa) {
  SecurityDebug("Trying the next VIZE.\n");
  ++wa->curBindingIndex;
  SendReqToVIZEForServerKey(wa);
}

void ServerKeyRetriever::Sleep(WA* wa) {
  wa->dbgInfo.Record();
  GlobalDispatch::AddTimed(MIN_WAITING_TIME_IN_SECS * kMillisPerSecond, SendReqToVIZE, wa, 0,
                           GlobalDispatch::id(), &wa->globWA);
  SecurityDebug("Sleeping for %d before retrying for server key\n", MIN_WAITING_TIME_IN_SECS);
}

void ServerKeyRetriever::SendReqToVIZE(void* arg, int /*err*/) {
  SendReqToVIZEForServerKey(static_cast<WA*>(arg));
}

int ServerKeyRetriever::InstallServerKeyAndTicket(const WA& wa) {
  try {
    return InstallReceivedKey(wa);
  } catch (const std::bad_alloc&) {
    return ENOMEM;  // This is the RPC thread, which an exception would end.
  }
}

int ServerKeyRetriever::InstallReceivedKey(const WA& wa) {
  UpdateBlacklistInfo(wa.reply);
  SecurityDebug("Received the server key from vize.\n");
  const Key& key = wa.reply.serverkey();
  if (key.key().size() != Security::kKeySize) return EINVAL;

  // The process has room for one server key, which is that of its own cluster.
  if (wa.task.isDefaultCluster) {
    if (const int err = Security::GetSecurityInstance()->SetKey(ServerKey, &key)) return err;
  }
  SecurityDebug("Generating the server ticket and key using server key received.\n");
  return InstallLastingTicket(ServerKey, key, wa.task.creds, wa.task.clusterName.c_str());
}

void ServerKeyRetriever::Callback(WA* wa, int result) {
  wa->dbgInfo.Record();
  const WA::Task task = std::exchange(wa->task, {});
  wa->request.Clear();
  wa->reply.Clear();

  if (task.srcCpuQid == GlobalDispatch::CpuQ_Rpc) return task.cb(task.cbarg, result);
  SecurityDebug("Dispatching to CPU %d for the call back\n", task.srcCpuQid);
  GlobalDispatch::ExecuteAt(task.srcCpuQid, task.cb, task.cbarg, result, GlobalDispatch::id(),
                            &wa->globWA);
}

}  // namespace vesk::fs
