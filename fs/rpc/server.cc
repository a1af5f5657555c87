#include "fs/rpc/server.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include "fs/common/base/clock.h"
#include "fs/common/base/thread.h"
#include "fs/common/security/security.h"
#include "fs/rpc/admin_server.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/call_timer.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/secure_server.h"
#include "fs/rpc/socket.h"
#include "fs/rpc/wake_up.h"

namespace vesk::fs {
namespace {

class OtherListenFd final : public EventSource {
 public:
  OtherListenFd(UniqueFd fd, int (*callback)(int fd)) : fd_(std::move(fd)), callback_(callback) {}

  void OnEvents(uint32_t events) override {
    if ((events & EPOLLIN) != 0 && callback_(fd_.get()) == 0 && (events & kHangUpEvents) == 0) {
      return;
    }
    EventLoop::Get().UnwatchAndClose(&fd_);
    EventLoop::Get().Retire(this);
  }

 private:
  UniqueFd fd_;
  int (*const callback_)(int fd);
};

void ExportOwnPrograms() {
  static std::once_flag once;
  std::call_once(once, [] {
    ExportProgram(new RpcAdminServer, GlobalDispatch::CpuQ_Rpc);
    ExportProgram(new SecureServer, GlobalDispatch::CpuQ_Rpc);
  });
}

// A host that has a handler of its own, as a JVM does, keeps it.
void IgnoreSigPipeByDefault() {
  struct sigaction current = {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    std::signal(SIGPIPE, SIG_IGN);
  }
}

void InstallWakeUp() {
  GlobalDispatch::SetRpcWakeHook([] { WakeUp::Get().Poke(); });
  // Opens the wake-up connection while descriptors are to be had.
  WakeUp::Get().Poke();
}

}  // namespace

RpcServer::RpcServer(const char* clusterName) {
  if (const char* level = std::getenv("VESK_RPCTRACE")) {
    SetRpcTraceLevel(std::strtol(level, nullptr, 10));
  }
  Security* security = Security::GetSecurityInstance();
  partOfSecureCluster = clusterName != nullptr && security->IsSecurityEnabled(clusterName);
  ExportOwnPrograms();
}

int RpcServer::ListenOn(uint16_t port, bool isWellKnownServer) {
  if (numPorts_ >= MaxPorts) return -E2BIG;
  const std::span<const uint32_t> ips = LocalAddresses::Get().all();
  for (const uint32_t ip : ips) {
    RPC_TRACE(kTraceCalls, "Using IP %s\n", PeerText(PackPeer(ip, port)).c_str());
  }
  const int chosen = acceptor_.Listen(port, /*isONC=*/false);
  if (chosen < 0) return chosen;
  if (numPorts_++ == 0) ListenPort = chosen;

  const uint16_t ownPort = isWellKnownServer ? chosen : port;
  RpcBinding::GetBindingTo(ips, ownPort, ownPort, /*isAnon=*/false, nullptr, ServerKey)
      ->channel()
      .MakeLocal();
  return chosen;
}

void RpcServer::ListenOnUdpSocket(UniqueFd sock) {
  Socket::AddSocketForReadEvents(std::move(sock), 0, 0, Socket::Kind::kDatagrams);
}

void RpcServer::ListenOnOtherFd(UniqueFd fd, int (*callback)(int fd)) {
  EventLoop& loop = EventLoop::Get();
  const int number = fd.get();
  OtherListenFd* source = loop.Adopt(std::make_unique<OtherListenFd>(std::move(fd), callback));
  if (!loop.Watch(EPOLL_CTL_ADD, number, EPOLLIN, source, "epoll-ctl-add pollin for listen")) {
    loop.Retire(source);
  }
}

void RpcServer::InitWhiteList(const char* text) {
  constexpr size_t kMaxEntries = 50;
  acceptor_.SetWhiteList(
      SubnetList::ExtractSubnets(std::string("127.0.0.0/8,") + (text ? text : ""), kMaxEntries));
}

void RpcServer::AcceptONCRequestsOnlyFrom(const char* text, CallbackFunc* cb, void* arg) {
  acceptor_.SetOncAcceptList(
      SubnetList::ExtractSubnets(text ? text : "127.0.0.1/8", LocalAddresses::MaxSubnets));
  cb(arg, 0);
}

int RpcServer::StartAcceptThread() {
  IgnoreSigPipeByDefault();
  if (const int err = StartDetachedThread("vesk-accept", [this] { acceptor_.AcceptRequests(); })) {
    return err;
  }
  g_Server = this;
  InstallWakeUp();
  return 0;
}

int RpcServer::Start() {
  int err = StartAcceptThread();
  if (err == 0) err = StartDetachedThread("vesk-rpc", Runner);
  if (err != 0) GlobalDispatch::SetRpcWakeHook(nullptr);
  return err;
}

int RpcServer::Run(bool separateThread) {
  if (const int err = separateThread ? Start() : StartAcceptThread()) return err;
  if (!separateThread) Runner();
  for (;;) GlobalDispatch::Dispatch(/*forever=*/true);
}

void RpcServer::Runner() {
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
  CallTimer::StartCallTimer();
  for (;;) {
    // Each step that runs here ends its own operation when it fails. This is the last resort, for
    // one that does not: the thread goes on serving all the others, and the one that threw fails
    // by its time-out.
    try {
      BindingTable::Get().RecycleUnusables();
      AcceptQuota::Get().CloseSilent(Clock::CoarseSeconds());
      AcceptQuota::Get().MakeRoom();
      EventLoop::Get().RunOnce();
    } catch (const std::exception& error) {
      RpcPrint("The RPC thread goes on after an exception: %s\n", error.what());
    }
  }
}

}  // namespace vesk::fs
