#include "fs/rpc/peer_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "fs/common/base/unique_fd.h"
#include "fs/rpc/peer.h"

namespace vesk::fs {
namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// The other end as it sees itself: its own address is the source.
inet_diag_sockid EndOf(uint64_t peer, const sockaddr_in& ours) {
  inet_diag_sockid id = {};
  id.idiag_sport = htons(PeerPort(peer));
  id.idiag_dport = ours.sin_port;
  id.idiag_src[0] = htonl(PeerIp(peer));
  id.idiag_dst[0] = ours.sin_addr.s_addr;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return id;
}

// When the connection is gone, the kernel answers with a listener on the peer's port instead.
bool IsSameEnd(const inet_diag_sockid& found, const inet_diag_sockid& asked) {
  return found.idiag_sport == asked.idiag_sport && found.idiag_dport == asked.idiag_dport &&
         found.idiag_src[0] == asked.idiag_src[0] && found.idiag_dst[0] == asked.idiag_dst[0];
}

int Ask(int diag, const inet_diag_sockid& end) {
  DiagRequest request = {};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = AF_INET;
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
  // then reports it as root's.
  if (!IsSameEnd(found->id, end) || found->idiag_inode == 0) return ENOENT;
  *uid = found->idiag_uid;
  return 0;
}

}  // namespace

int OwnerOfPeer(int sock, uint64_t peer, uid_t* uid) {
  sockaddr_in ours = {};
  socklen_t size = sizeof ours;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&ours), &size) != 0) return errno;
  if (ours.sin_family != AF_INET) return EAFNOSUPPORT;
  const UniqueFd diag(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return errno;
  const inet_diag_sockid end = EndOf(peer, ours);
  if (const int err = Ask(diag.get(), end)) return err;
  return ReadOwner(diag.get(), end, uid);
}

}  // namespace vesk::fs
