/*
 * Makes a TCP connection under another user id without changing the test process itself. A forked
 * child gives up root, connects, and sends one outcome byte over a Unix socket pair, with the
 * connected socket attached when there is one. The parent turns any other outcome into a test
 * failure and an empty descriptor, and otherwise owns the socket that it received.
 */
#include "tests/support/other_user.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vesk::test {
namespace {

// What the child tells its parent when it has no socket to hand over.
enum Outcome : char { kConnected, kUserRefused, kConnectFailed };

// Only system calls, since the parent may have threads; the C library's own changes of user would
// signal them.
[[noreturn]] void MakeConnection(int parent, uid_t uid, uint32_t address, uint16_t port,
                                 bool dualStack) {
  Outcome outcome = kUserRefused;
  int sock = -1;
  // Groups and group id go first: once the user id is given up, the process no longer has the
  // privilege to change them. If any step fails, the outcome stays kUserRefused.
  if (syscall(SYS_setgroups, 0, nullptr) == 0 && syscall(SYS_setresgid, uid, uid, uid) == 0 &&
      syscall(SYS_setresuid, uid, uid, uid) == 0) {
    const sockaddr_in ipv4 = {AF_INET, htons(port), {htonl(address)}, {}};
    sockaddr_in6 mapped = {};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = ipv4.sin_port;
    // Two 0xff bytes before the IPv4 address make the mapped form: 0x7f000001 becomes
    // ::ffff:127.0.0.1.
    mapped.sin6_addr.s6_addr[10] = mapped.sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&mapped.sin6_addr.s6_addr[12], &ipv4.sin_addr, sizeof ipv4.sin_addr);
    const auto* to = dualStack ? reinterpret_cast<const sockaddr*>(&mapped)
                               : reinterpret_cast<const sockaddr*>(&ipv4);
    const socklen_t size = dualStack ? sizeof mapped : sizeof ipv4;
    sock = socket(to->sa_family, SOCK_STREAM, 0);
    const int on = 1;
    const int off = 0;
    // A port of its own, which no socket to another address shares.
    sockaddr_storage anyPort = {};
    // Only the family is set, so the bind below asks for any local address and port 0, for which
    // the kernel picks a free port.
    anyPort.ss_family = to->sa_family;
    const bool connected =
        sock >= 0 && setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        (!dualStack || setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0) &&
        bind(sock, reinterpret_cast<const sockaddr*>(&anyPort), size) == 0 &&
        connect(sock, to, size) == 0;
    outcome = connected ? kConnected : kConnectFailed;
  }
  // On a stream socket a descriptor has to travel with at least one byte of ordinary data; the
  // outcome serves as that byte.
  iovec byte = {&outcome, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof sock)] = {};
  msghdr message = {};
  message.msg_iov = &byte;
  message.msg_iovlen = 1;
  if (outcome == kConnected) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof sock);
    std::memcpy(CMSG_DATA(rights), &sock, sizeof sock);
  }
  // Leaves without running the exit handlers or flushing the stream buffers copied from the
  // parent, which would otherwise act twice.
  _exit(sendmsg(parent, &message, 0) == 1 ? 0 : 1);
}

fs::UniqueFd TakeConnection(int child, uid_t uid) {
  Outcome outcome = kUserRefused;
  iovec byte = {&outcome, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = {};
  message.msg_iov = &byte;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  if (recvmsg(child, &message, MSG_CMSG_CLOEXEC) != 1) {
    ADD_FAILURE() << "the child that was to act as uid " << uid << " said nothing";
    return {};
  }
  if (outcome == kUserRefused) {
    ADD_FAILURE() << "cannot act as uid " << uid << ": this test has to run as root";
    return {};
  }
  const cmsghdr* rights = CMSG_FIRSTHDR(&message);
  // A child that failed to connect attaches no control data, so there may be no header to look at.
  if (outcome != kConnected || rights == nullptr || rights->cmsg_type != SCM_RIGHTS) {
    ADD_FAILURE() << "uid " << uid << " could not connect";
    return {};
  }
  int sock = -1;
  // This number is a new descriptor in the receiving process for the same open socket, which
  // therefore outlives the child.
  std::memcpy(&sock, CMSG_DATA(rights), sizeof sock);
  return fs::UniqueFd(sock);
}

}  // namespace

fs::UniqueFd ConnectionOfUser(uid_t uid, uint32_t address, uint16_t port, bool dualStack) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return {};
  }
  const fs::UniqueFd ours(ends[0]);
  const fs::UniqueFd theirs(ends[1]);
  const pid_t child = fork();
  // Never returns in the child, so everything below runs in the parent alone.
  if (child == 0) MakeConnection(theirs.get(), uid, address, port, dualStack);
  if (child < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return {};
  }
  fs::UniqueFd connection = TakeConnection(ours.get(), uid);
  // Reaps the child, which would otherwise stay behind as a zombie.
  waitpid(child, nullptr, 0);
  return connection;
}

}  // namespace vesk::test
