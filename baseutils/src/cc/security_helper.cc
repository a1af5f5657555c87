#include "baseutils/src/cc/security_helper.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "baseutils/src/cc/server_key_retriever.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/install_dir.h"
#include "fs/common/base/thread.h"
#include "fs/common/config/cluster_conf.h"
#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {
namespace {

using Task = ServerKeyReqToVIZEWA::Task;

Security& TheSecurity() { return *Security::GetSecurityInstance(); }

// Lets a thread wait for a retrieval that ends on the RPC thread.
class Completion {
 public:
  static void PopulateVeskServerKeyAwaitCb(void* arg, int err) {
    SecurityDebug("Waking up the sync populate server key call\n");
    auto* self = static_cast<Completion*>(arg);
    const std::lock_guard lock(self->mtx_);
    self->err_ = err;
    self->cond_.notify_one();  // Under the lock: the waiter destroys all this as soon as it can.
  }

  int Wait() {
    std::unique_lock lock(mtx_);
    cond_.wait(lock, [this] { return err_.has_value(); });
    return *err_;
  }

 private:
  std::mutex mtx_;
  std::condition_variable cond_;
  std::optional<int> err_;
};

bool IsDefaultCluster(const char* clusterName) {
  ClusterConfParser parser;
  const char* defaultName = parser.GetDefaultClusterName();
  return defaultName != nullptr && std::strcmp(defaultName, clusterName) == 0;
}

// Everything that reads files or resolves names, and so must not be left to the RPC thread.
int PrepareRetrieval(std::span<RpcBinding* const> bindings, const char* clusterName, Task* task) {
  if (const int err = SecurityHelper::LoadVeskServerTicketEntries()) return err;
  TicketAndKey serverTicket;
  if (const int err =
          TheSecurity().GetTicketAndKeyForCluster(VizeKey, clusterName, &serverTicket)) {
    return err;
  }
  if (!RpcThr::IsInitialized()) return ENOTCONN;  // Nobody would ever carry it out.

  task->bindings.assign(bindings.begin(), bindings.end());
  task->clusterName = clusterName;
  task->isDefaultCluster = IsDefaultCluster(clusterName);
  task->creds = serverTicket.usercreds();
  return 0;
}

}  // namespace

std::string SecurityHelper::GetServerTicketFileLocation() {
  return InstallPath("conf/veskserverticket");
}

int SecurityHelper::LoadVeskServerTicketEntries() {
  return TheSecurity().SetTicketAndKeyFile(VizeKey, GetServerTicketFileLocation().c_str());
}

int SecurityHelper::AddNewVeskServerTicketEntries() {
  return TheSecurity().AddNewVeskServerTicketEntries(GetServerTicketFileLocation().c_str());
}

int SecurityHelper::CheckServerTicketPresence(const char* clusterName) {
  SecurityDebug("Checking the presence of server ticket for cluster %s.\n", clusterName);
  TicketAndKey ticket;
  return TheSecurity().GetTicketAndKeyForCluster(ServerKey, clusterName, &ticket);
}

int SecurityHelper::PopulateVeskServerKeyAwait(std::span<RpcBinding* const> bindings,
                                               const char* clusterName) {
  SecurityDebug("Call to populate the server key for cluster %s.\n", clusterName);
  if (!TheSecurity().IsSecurityEnabled(clusterName)) return SUCCESS;
  if (CheckServerTicketPresence(clusterName) == 0) {
    SecurityInfo("Server Ticket already present.\n");
    return SUCCESS;
  }

  Task task;
  if (const int err = PrepareRetrieval(bindings, clusterName, &task)) return err;
  Completion completion;
  task.cb = Completion::PopulateVeskServerKeyAwaitCb;
  task.cbarg = &completion;

  SecurityDebug("Dispatching the sync call to populate the server key to RpC CPU\n");
  // Neither the post, which may wake the RPC thread through a socket, nor the wait is cut short by
  // a cancellation, which would leave the retrieval's work area, on this stack, with the RPC
  // thread: the retrieval ends by its own time-outs.
  const CancellationDeferred uncancelled;
  ServerKeyReqToVIZEWA wa;
  ServerKeyRetriever::GetAndInstallServerKeyAndTicket(std::move(task), &wa);
  return completion.Wait();
}

void SecurityHelper::PopulateVeskServerKey(std::span<RpcBinding* const> bindings,
                                           const char* clusterName, CallbackFunc* callback,
                                           void* arg, ServerKeyReqToVIZEWA* wa) {
  SecurityDebug("Call to populate the server key for cluster %s.\n", clusterName);
  if (!TheSecurity().IsSecurityEnabled(clusterName) ||
      CheckServerTicketPresence(clusterName) == 0) {
    return callback(arg, SUCCESS);
  }

  Task task;
  if (const int err = PrepareRetrieval(bindings, clusterName, &task)) return callback(arg, err);
  task.cb = callback;
  task.cbarg = arg;
  task.srcCpuQid = GlobalDispatch::GetMyQid();

  SecurityDebug("Dispatching the async call to populate server key to RPC CPU\n");
  ServerKeyRetriever::GetAndInstallServerKeyAndTicket(std::move(task), wa);
}

int SecurityHelper::PopulateVskUtilsTicket(const char* serverTicketFileLocation) {
  if (const int err = TheSecurity().SetTicketAndKeyFile(VizeKey, serverTicketFileLocation)) {
    SecurityError("Failed to set the server ticket file %s, err (%d) %s\n",
                  serverTicketFileLocation, err, STRERROR(err));
    return -1;
  }

  ClusterConfParser parser;
  const char* clusterName = parser.GetDefaultClusterName();
  TicketAndKey serverTicket;
  const int err = clusterName != nullptr
                      ? TheSecurity().GetTicketAndKeyForCluster(VizeKey, clusterName, &serverTicket)
                      : ENOENT;
  if (err != 0) {
    SecurityError("Could not find ticketandkey entry err (%d) %s\n", err, STRERROR(err));
    return -1;
  }

  const Key& key = serverTicket.userkey();
  const CredentialsMsg& creds = serverTicket.usercreds();
  if (creds.gids().empty() || key.key().size() != Security::kKeySize) return -1;
  if (TheSecurity().SetKey(VskUtilKey, &key) != 0) return -1;
  return InstallLastingTicket(VskUtilKey, key, creds, clusterName) == 0 ? SUCCESS : -1;
}

int SecurityHelper::PopulateVskUtilsTicket() {
  return PopulateVskUtilsTicket(GetServerTicketFileLocation().c_str());
}

}  // namespace vesk::fs
