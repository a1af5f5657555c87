#include "fs/rpc/peer_owner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "fs/common/base/unique_fd.h"
#include "fs/rpc/peer.h"
#include "fs/rpc/stats.h"

namespace vesk::fs {
namespace {

// The third word of an IPv4-mapped IPv6 address, ::ffff:a.b.c.d, in host order.
constexpr uint32_t kMappedPrefix = 0xffff;

constinit Counter lookups;

constexpr char kOverflowUidSetting[] = "/proc/sys/kernel/overflowuid";
constexpr uid_t kDefaultOverflowUid = 65534;
// The kernel keeps the setting within 16 bits, for the system calls that take such ids.
constexpr uid_t kMostOverflowUid = 65535;

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The other end as it sees itself: its own address is the source. A dual-stack socket there, as
// Java makes by default, sees both addresses in their IPv4-mapped form.
inet_diag_sockid EndOf(uint64_t peer, const sockaddr_in& ours, int family) {
  inet_diag_sockid id = {};
  id.idiag_sport = htons(PeerPort(peer));
  id.idiag_dport = ours.sin_port;
  if (family == AF_INET) {
    id.idiag_src[0] = htonl(PeerIp(peer));
    id.idiag_dst[0] = ours.sin_addr.s_addr;
  } else {
    id.idiag_src[2] = id.idiag_dst[2] = htonl(kMappedPrefix);
    id.idiag_src[3] = htonl(PeerIp(peer));
    id.idiag_dst[3] = ours.sin_addr.s_addr;
  }
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return id;
}

// When the connection is gone, the kernel answers with a listener on the peer's port instead; and
// asked for IPv4 sockets, it may answer with a dual-stack one in its own form.
bool IsSameEnd(const inet_diag_sockid& found, const inet_diag_sockid& asked) {
  return found.idiag_sport == asked.idiag_sport && found.idiag_dport == asked.idiag_dport &&
         std::ranges::equal(found.idiag_src, asked.idiag_src) &&
         std::ranges::equal(found.idiag_dst, asked.idiag_dst);
}

int Ask(int diag, int family, const inet_diag_sockid& end) {
  DiagRequest request = {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  request.body.id = end;
  sockaddr_nl kernel = {};
  kernel.nl_family = AF_NETLINK;
  const ssize_t sent = sendto(diag, &request, sizeof request, 0,
                              reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  return sent == sizeof request ? 0 : errno;
}

// The kernel answers within the sendto(), so the answer is there without waiting.
int ReadOwner(int diag, const inet_diag_sockid& end, uid_t* uid) {
  alignas(nlmsghdr) char reply[1024];
  const ssize_t length = recv(diag, reply, sizeof reply, MSG_DONTWAIT);
  if (length < 0) return errno;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  if (!NLMSG_OK(header, static_cast<size_t>(length))) return EPROTO;
  if (header->nlmsg_type == NLMSG_ERROR) {
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return EPROTO;
    const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    return err > 0 ? err : EPROTO;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return EPROTO;
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
  // An end that its process has closed, or that is waiting out its time, has no inode; the kernel
  // then reports it as root's. One that is still connecting is not the end that connected to us,
  // but one that has taken its addresses and ports after that end reset the connection.
  if (!IsSameEnd(found->id, end) || found->idiag_inode == 0 || found->idiag_state == TCP_SYN_SENT) {
    return ENOENT;
  }
  *uid = found->idiag_uid;
  return 0;
}

// ENOENT when `sock` has lost its other end, and will never have one again.
int StillConnected(int sock) {
  tcp_info info = {};
  socklen_t size = sizeof info;
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return errno;
  return info.tcpi_state == TCP_ESTABLISHED ? 0 : ENOENT;
}

}  // namespace

int OwnerOfPeer(int sock, uint64_t peer, uid_t* uid) {
  sockaddr_in ours = {};
  socklen_t size = sizeof ours;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&ours), &size) != 0) return errno;
  if (ours.sin_family != AF_INET) return EAFNOSUPPORT;
  lookups.Add();
  const UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return errno;
  int err = ENOENT;
  for (const int family : {AF_INET, AF_INET6}) {
    const inet_diag_sockid end = EndOf(peer, ours, family);
    err = Ask(diag.get(), family, end);
    if (err == 0) err = ReadOwner(diag.get(), end, uid);
    if (err != ENOENT) return err;
  }
  return err;
}

uint64_t PeerOwnerLookups() { return lookups.value(); }

uid_t OverflowUid() {
  static const uid_t overflow = ReadOverflowUid(kOverflowUidSetting);
  return overflow;
}

uid_t ReadOverflowUid(const char* path) {
  const UniqueFd file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return kDefaultOverflowUid;
  // Room for more than the kernel ever writes, so that a text that fills it is none of its own.
  char text[16];
  ssize_t length = -1;
  do {
    length = read(file.get(), text, sizeof text);
  } while (length < 0 && errno == EINTR);
  if (length <= 0 || static_cast<size_t>(length) == sizeof text) return kDefaultOverflowUid;
  std::string_view digits(text, static_cast<size_t>(length));
  if (digits.ends_with('\n')) digits.remove_suffix(1);
  const char* const last = digits.data() + digits.size();
  uid_t uid = 0;
  const auto [end, err] = std::from_chars(digits.data(), last, uid);
  return err == std::errc() && end == last && uid <= kMostOverflowUid ? uid : kDefaultOverflowUid;
}

int PeerOwner::Find(int sock, uint64_t peer, uid_t* uid) {
  if (answer_ == kNotAsked) {
    int err = OwnerOfPeer(sock, peer, &uid_);
    // Only after the answer: while ours is still connected, the end that the kernel found is the
    // one that connected to it.
    if (err == 0) err = StillConnected(sock);
    // Failing to ask says nothing of the other end.
    if (err != 0 && err != ENOENT) return err;
    answer_ = err;
  }
  if (answer_ == 0) *uid = uid_;
  return answer_;
}

}  // namespace vesk::fs
