/*
 * Interrupts the RPC thread's wait by writing an all-zero frame to a loopback connection into the
 * process's own listener. `poked_` merges wake-ups: the first Poke() sends, and later ones return
 * at once until the frame is received, the connection closes or sending fails.
 */
#include "fs/rpc/wake_up.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/process_settings.h"
#include "fs/rpc/stats.h"
#include "fs/rpc/tcp.h"

namespace vesk::fs {

WakeUp& WakeUp::Get() {
  static auto& wakeUp = *new WakeUp;
  return wakeUp;
}

void WakeUp::Poke() {
  if (poked_.exchange(true)) return;
  serverStats->rpc.pokes.Add();
  std::lock_guard lock(pokeMtx_);
  if (!WriteFrame() && !(Reconnect() && WriteFrame())) poked_ = false;
}

void WakeUp::OnEvents(uint32_t /*events*/) {
  std::lock_guard lock(pokeMtx_);
  EventLoop::Get().UnwatchAndClose(&wakeupSock_);
  ownEnd_ = 0;
  // A frame lost with the connection will never be received, so without this every later Poke()
  // would return early.
  poked_ = false;
}

bool WakeUp::WriteFrame() {
  static constexpr uint8_t kZeros[FramePrefix::kSecureSize] = {};
  const size_t size = FramePrefix::SizeOf(partOfSecureCluster);
  return wakeupSock_ && send(wakeupSock_.get(), kZeros, size, MSG_NOSIGNAL | MSG_DONTWAIT) ==
                            static_cast<ssize_t>(size);
}

bool WakeUp::Reconnect() {
  EventLoop& loop = EventLoop::Get();
  loop.UnwatchAndClose(&wakeupSock_);
  // Whoever has the port of a connection that is gone may be anybody.
  ownEnd_ = 0;
  if (ConnectTo(INADDR_LOOPBACK, ListenPort, &wakeupSock_, /*dontBlock=*/false) != 0) return false;
  // Recorded before Poke() writes the first frame, so the accepting side can recognise the
  // connection by then.
  ownEnd_ = GetOwnEnd(wakeupSock_.get());
  return loop.Watch(EPOLL_CTL_ADD, wakeupSock_.get(), kHangUpEvents, this,
                    "epoll-ctl-add pollhup for wakeup");
}

}  // namespace vesk::fs
