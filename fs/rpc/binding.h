#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fs/proto/security.pb.h"
#include "fs/rpc/process_settings.h"
#include "fs/rpc/work_area.h"

namespace vesk::fs {

class Channel;

// The state of a binding or of one of its connections. Administration listings show the numbers.
enum class ConnectState : uint8_t {
  Disconnect = 0,
  Connecting = 1,
  Connected = 2,
  Failed = 3,
  Unusable = 4,
  BlackList = 5,
  Authenticating = 6,
  Local = 7,
  Program = 8,
};

// A change to the blacklist of users. The caller owns it until `cb` is called on `srcCpuQid`.
struct BlacklistWA {
  std::vector<uint32_t> uids;
  std::vector<uint64_t> blacklistTimes;  // Milliseconds since the epoch, one for each uid.
  bool reinitBlacklist = false;          // Replaces the list instead of adding to it.
  CallbackFunc* cb = nullptr;
  void* cbarg = nullptr;
  unsigned srcCpuQid = GlobalDispatch::CpuQ_Rpc;
  GlobalDispatchWA dispWA;
};

// The process's one handle of a peer: a TCP port on up to five addresses, with a connection to
// each. It connects when a call needs it, and never retries a request that was written whole.
//
// The transport owns all bindings. One from GetBindingTo stays valid for ever. An anonymous one,
// made for a peer that connected to us, is reused for another peer 15 minutes after its last
// connection closed, or sooner once many such wait and no request of it is left unanswered; its
// memory is never freed.
//
// Any thread may call anything unless a comment says otherwise. Addresses are in host byte order.
// Completions run on the dispatcher queue of the caller, with 0 or a positive error number unless
// stated; threads that serve no queue use RpcThr instead.
class RpcBinding {
 public:
  static constexpr size_t MaxIps = 5;
  static constexpr int MaxTimeout = 300;
  // In a procedure number: the call never times out. The bit is not sent.
  static constexpr uint16_t kDoNotTimeoutBit = 0x8000;
  // The longest message that fits into a frame whether or not it is encrypted.
  static constexpr size_t kMaxEncryptedMsgLen = 16'777'183;

  // ---- Finding a binding.

  // The binding that has any of the addresses with this port and `listenPort` (pass ListenPort), or
  // a new one; never null. `clusterName`, which may be null and is copied, and `keyType` choose the
  // ticket, which is fetched once. Takes `wkBindingMtx`, then `security_mtx`.
  static RpcBinding* GetBindingTo(std::span<const uint32_t> ips, uint16_t port, uint16_t listenPort,
                                  bool isAnon, const char* clusterName, ServerKeyType keyType);
  // A new binding whose calls go to the programs of this process without a socket.
  static RpcBinding* GetLocalBindingTo();

  // ---- The peer.

  uint16_t port() const { return port_; }
  // The first address is one of this host's.
  bool peerLocal() const { return peerLocal_; }
  bool secure() const { return secure_; }
  // The lowest of as many leading addresses as there are connections; the first when there is none.
  uint32_t LowestPeerIp() const { return lowestPeerIp_; }
  // (address << 32) | port, with the address that LowestPeerIp() gave at the first use.
  uint64_t GetPeer() const;
  // Copies the current session key; false, leaving `key` alone, when there is none.
  [[nodiscard]] bool GetSessionKey(Key* key) const;
  // Has lost every connection and is not opening another, so nothing that came over one of them
  // can be answered.
  bool LostItsConnections() const;

  // Free for the container cache to use; 0 in a new binding. As wide as an index can grow, since a
  // cut index would make the cache search for the server.
  std::atomic<uint32_t> serverIdx = 0;

  // ---- Options. None of the first three can be undone.

  void DoNotTimeout() { doNotTimeout_ = true; }
  void FailAllOnTimeout() { failAllOnTimeout_ = true; }
  void AllowImpersonation() { allowImpersonation_ = true; }
  // For the calls that start from now on. Times outside 1 to MaxTimeout act as the nearer bound.
  static void SetTimeoutSeconds(int seconds) { timeoutSeconds_ = seconds; }
  static int TimeoutSeconds() { return timeoutSeconds_; }

  // ---- Calling. RpcThr::SendRequest lists the results.

  // A binding that is unusable refuses from within the call: `releaseCallback`, which
  // may be null, and then `replyRecdCallback` get EPROTO.
  void SendRequest(uint16_t programId, uint16_t procedureId, const MessageLite* request,
                   const RawData& data, uint32_t timeoutSeconds, ReplyMessage reply,
                   CallbackFunc* releaseCallback, CallbackFunc* replyRecdCallback, void* arg,
                   RpcWorkArea* wa);
  void SendRequest(uint16_t programId, uint16_t procedureId, const MessageLite* request,
                   uint32_t timeoutSeconds, ReplyMessage reply, CallbackFunc* replyRecdCallback,
                   void* arg, RpcWorkArea* wa) {
    SendRequest(programId, procedureId, request, {}, timeoutSeconds, reply, nullptr,
                replyRecdCallback, arg, wa);
  }

  // Reads the raw data of a request or a reply. EPROTO: the pieces were filled but too small, and
  // the rest is dropped. ENOTCONN or ESTALE: the connection is gone. ETIMEDOUT: not all of it came
  // within TimeoutSeconds(), which for a request holds whatever the request asked. Whatever the
  // result, a reply's context is used up and a request's stays with its program.
  void GetData(RpcCallContext* ctx, std::span<const iovec> pieces, CallbackFunc* dataRecd,
               void* arg, RpcWorkArea* wa);

  // ---- Answering. Each of the first four ends the request and drops raw data that was not read.

  // Completes once the reply is written. ETIMEDOUT: it was not, within TimeoutSeconds() of the
  // start, whatever the request asked. ESTALE: the caller's connections are gone. A reply that
  // cannot be formatted gives a negative error number.
  void SendReply(RpcCallContext* ctx, const MessageLite* reply, const RawData& data,
                 CallbackFunc* replySent, void* arg, RpcWorkArea* wa);
  // `record` is the whole answer to a call on the ONC RPC port, fragment header included.
  void SendONCReply(RpcCallContext* ctx, const RawData& record, CallbackFunc* replySent, void* arg,
                    RpcWorkArea* wa);
  // The caller gets ENOSYS.
  void RejectCall(RpcCallContext* ctx);
  // Sends nothing.
  void ReleaseResources(RpcCallContext* ctx, CallbackFunc* cb, void* arg, RpcWorkArea* wa);
  // Closes the connection that the request came on. The request still has to be ended.
  void CloseIncomingConnection(RpcCallContext* ctx, CallbackFunc* cb, void* arg, RpcWorkArea* wa);

  // ---- The blacklist of users. Changes are made on the RPC thread, in the order of the calls.
  // While there is no such thread, those that have no completion are made at once.

  // Also closes the connections that those users have authenticated. Returns at once.
  static void BlacklistUsersAndCloseConnections(std::span<const uint32_t> uids,
                                                std::span<const uint64_t> blacklistTimes,
                                                bool reinitBlacklist);
  // The same, with a completion, which gets ENOMEM when memory ran out; sets `wa->srcCpuQid`.
  static void BlacklistUsersAndCloseConnections(BlacklistWA* wa);
  // The same, for a caller on the RPC thread.
  static void BlacklistAndClose(BlacklistWA* wa);
  static void RemoveFromBlacklist(std::span<const uint32_t> uids);

  // ---- Administration.

  // One row for each connection, or only for those of the bindings that have `hostIp` if not 0.
  static void QueryBindings(QueryBindingsResponse* resp, uint32_t hostIp, CallbackFunc* cb,
                            void* cbarg, RpcWorkArea* wa);
  // Closes the connections to an address, which their bindings never use again. ENOENT: none.
  static void RemoveConnFromBinding(uint32_t hostIp, CallbackFunc* cb, void* cbarg,
                                    RpcWorkArea* wa);

  // The connections and the calls under way. For the transport, on the RPC thread.
  Channel& channel() const { return *channel_; }

 private:
  friend class BindingTable;
  friend class Channel;

  RpcBinding();
  ~RpcBinding();

  bool IsLocal() const;

  static inline std::atomic<int> timeoutSeconds_ = MaxTimeout;

  std::atomic<ConnectState> connectState_ = ConnectState::Disconnect;
  std::atomic<uint16_t> port_ = 0;
  std::atomic<uint32_t> lowestPeerIp_ = 0;
  mutable std::atomic<uint32_t> lowestIp_ = 0;
  std::atomic<bool> peerLocal_ = false;
  std::atomic<bool> secure_ = false;
  std::atomic<bool> doNotTimeout_ = false;
  std::atomic<bool> failAllOnTimeout_ = false;
  std::atomic<bool> allowImpersonation_ = false;
  std::unique_ptr<Channel> channel_;
};

}  // namespace vesk::fs
