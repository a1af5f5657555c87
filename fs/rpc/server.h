#pragma once

#include <atomic>
#include <cstdint>

#include "fs/common/base/unique_fd.h"
#include "fs/rpc/acceptor.h"
#include "fs/rpc/dispatch/dispatch.h"

namespace vesk::fs {

// The process's RPC server: its ports, who may connect to them, and its two threads. A process has
// one, normally made by RpcThr::Initialize, and it is never destroyed once its threads have
// started. Thread-safe unless a comment says otherwise.
class RpcServer {
 public:
  static constexpr int MaxPorts = 4;

  // Reads VESK_RPCTRACE, and exports the administration and handshake programs. Peers must use the
  // secure frame format when `clusterName`, which may be null, names a secure cluster.
  explicit RpcServer(const char* clusterName);

  // Returns the port, which is chosen when `port` is 0, or a negative error number; -E2BIG after
  // MaxPorts. Calls to this host at `port`, or at the chosen one for a well-known server, then
  // need no socket. Only before the threads start, or on the RPC thread.
  [[nodiscard]] int ListenOn(uint16_t port, bool isWellKnownServer);
  // Takes ONC RPC calls on a port. Returns as ListenOn does.
  [[nodiscard]] int ListenOnOncPort(uint16_t port) { return acceptor_.Listen(port, true); }
  // Reads frames from the datagrams of a bound socket.
  void ListenOnUdpSocket(UniqueFd sock);
  // Runs `callback` on the RPC thread whenever `fd` is readable, until it returns other than 0.
  void ListenOnOtherFd(UniqueFd fd, int (*callback)(int fd));

  // Lets only loopback and the subnets of `text`, such as "10/8,192.168.1.0/24", connect.
  void InitWhiteList(const char* text);
  // The same for the ONC port, where loopback is allowed only by a null `text`. Calls `cb` at once.
  void AcceptONCRequestsOnlyFrom(const char* text, CallbackFunc* cb, void* arg);

  // Starts the accept thread and the RPC thread, after ListenOn. Returns 0 or a positive error.
  [[nodiscard]] int Start();
  // Like Start, but the calling thread becomes the RPC thread, or with `separateThread` goes on to
  // serve its own dispatcher queue. Returns only an error.
  [[nodiscard]] int Run(bool separateThread);

 private:
  int StartAcceptThread();
  [[noreturn]] static void Runner();

  Acceptor acceptor_;
  int numPorts_ = 0;
};

// Null until the threads have started.
inline std::atomic<RpcServer*> g_Server = nullptr;

}  // namespace vesk::fs
