#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "fs/common/base/unique_fd.h"
#include "fs/rpc/addresses.h"

namespace vesk::fs {

// The listening sockets and the thread that accepts on them. It hands each connection that passes
// the address filters to the RPC thread's epoll set once the AcceptQuota has a place for it, and
// sleeps until then with that connection in hand. Thread-safe.
class Acceptor {
 public:
  Acceptor();

  // Returns the port, which is chosen when `port` is 0, or a negative error number.
  [[nodiscard]] int Listen(uint16_t port, bool isONC);

  // Who may connect to the ordinary ports, and who to the ONC port. At first, anybody.
  void SetWhiteList(SubnetList peers);
  void SetOncAcceptList(SubnetList peers);

  // The accept thread.
  [[noreturn]] void AcceptRequests();

 private:
  using Time = std::chrono::steady_clock::time_point;

  // Only the accept thread touches one once it is watched.
  struct Listener {
    UniqueFd sock;
    uint16_t port;
    bool isONC;
    std::optional<Time> pausedUntil;
  };

  void AddSocketToListen(Listener* listener);
  void Pause(Listener* listener);
  // Returns how long the next wait may be, in milliseconds.
  int ResumePaused();
  void Accept(Listener* listener);
  bool IsAllowed(const Listener& listener, uint32_t ip);

  const UniqueFd epollAcceptFd_;
  std::mutex mutex_;  // A leaf; guards the rest.
  std::list<Listener> listeners_;
  SubnetList whiteList_;
  SubnetList oncAcceptList_;
};

}  // namespace vesk::fs
