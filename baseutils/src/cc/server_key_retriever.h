#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fs/proto/vize.pb.h"
#include "fs/rpc/dispatch/dispatch.h"
#include "fs/rpc/work_area.h"

namespace vesk::fs {

class RpcBinding;

// One retrieval of a cluster's server key. Whoever starts it owns it and leaves it alone until the
// callback runs; it may then serve another.
class ServerKeyReqToVIZEWA {
 public:
  // What is to be done.
  struct Task {
    std::vector<RpcBinding*> bindings;
    std::string clusterName;
    bool isDefaultCluster = false;
    CredentialsMsg creds;  // Those of the server ticket.
    CallbackFunc* cb = nullptr;
    void* cbarg = nullptr;
    unsigned srcCpuQid = GlobalDispatch::CpuQ_Rpc;  // Where `cb` runs.
  };

 private:
  friend class ServerKeyRetriever;

  WADebugInfo dbgInfo;
  GlobalDispatchWA globWA;
  RpcWorkArea rpcWA;
  Task task;
  size_t curBindingIndex = 0;
  vize::GetServerKeyRequest request;
  vize::GetServerKeyResponse reply;
};

// Asks the VIZEs in turn for the server key, and installs it and a ticket made with it. Every step
// but the first runs on the RPC thread, so none takes a lock of its own and none may block.
class ServerKeyRetriever {
 public:
  static constexpr int MIN_WAITING_TIME_IN_SECS = 3;

  static void GetAndInstallServerKeyAndTicket(ServerKeyReqToVIZEWA::Task task,
                                              ServerKeyReqToVIZEWA* wa);

 private:
  using WA = ServerKeyReqToVIZEWA;

  static void GetAndInstallServerKeyInRpc(void* arg, int err);
  static void SendReqToVIZEForServerKey(WA* wa);
  static void GetServerKeyDone(void* arg, int err);
  static void TryNextVIZE(WA* wa);
  static void Sleep(WA* wa);
  static void SendReqToVIZE(void* arg, int err);
  // 0 or a positive error number, ENOMEM when memory runs out.
  static int InstallServerKeyAndTicket(const WA& wa);
  static int InstallReceivedKey(const WA& wa);
  static void Callback(WA* wa, int result);
};

// Stores, for the cluster and under `keyType`, a ticket for `creds` that is made with `key` and
// never expires. 0 or a positive error number. Any thread.
[[nodiscard]] int InstallLastingTicket(ServerKeyType keyType, const Key& key,
                                       const CredentialsMsg& creds, const char* clusterName);

}  // namespace vesk::fs
