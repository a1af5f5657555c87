#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <functional>
#include <span>

#include "fs/rpc/binding.h"

namespace vesk::fs {

class RpcProgram;

// Where the raw data of a reply goes.
struct ReplyData {
  std::span<const iovec> pieces = {};
  // When set, gives the pieces instead, once the reply's message has been parsed. It is called only
  // when there is data, on the RPC thread, so it must not block or make a call. The pieces and
  // their array must stay valid until SendRequest returns. Too few (or none) fail the call with
  // EPROTO.
  std::function<std::span<const iovec>(uint32_t length)> supplier = {};
  // Out: how many bytes arrived, which may be fewer than the pieces hold. 0 after a failure.
  uint32_t received = 0;
  // Out: the request was written whole, so the peer may still carry it out, although the call
  // failed. Whatever error the failure gives: an administrator's removal of the connection, for
  // one, fails such a call with ECONNREFUSED.
  bool requestWentOut = false;
  // Out: the peer answered this very call, so it is done with it, even when the call failed: for a
  // rejection (ENOSYS), a reply that does not parse or whose raw data does not fit (EPROTO), or a
  // connection lost while that data was read. Not so for a refused ticket, which answers no call
  // in particular and fails all calls of the connection, nor for a rejection in the clear on a
  // secure binding, which anybody on the path could have sent.
  bool replied = false;
};

// The transport for ordinary threads: each operation hops to the RPC thread, and all but the
// answers to requests wait there. Thread-safe. Before Initialize the blocking operations give
// ENOTCONN, on the RPC thread EDEADLK.
class RpcThr {
 public:
  // Starts the process's RPC server on `port` (0: any), the RPC thread and the accept thread, none
  // of which ever stops. The security of `clusterName`, which may be null, decides how peers must
  // talk to that port. Requests for `programIds` wait for FetchNewCall; `numThreads` threads fetch
  // requests and pass them to RequestArrived.
  //
  // Returns the port, or a negative error number, after which it may be tried again. Once it has
  // succeeded it does nothing and returns its `port` argument, so only a negative result is bad.
  [[nodiscard]] static int Initialize(uint16_t port, const char* clusterName, int numThreads,
                                      std::span<const int> programIds = {});
  static bool IsInitialized();

  // Copies up to `max` addresses of this host, none of them loopback; returns how many.
  static int GetLocalIpAddresses(uint32_t* ips, int max);

  // Sends `request`, which need not have its required fields, and parses the answer into `reply`.
  // The procedure may carry RpcBinding::kDoNotTimeoutBit. Returns 0 or a positive error number:
  //
  //   ETIMEDOUT          no answer within RpcBinding::TimeoutSeconds()
  //   EPROTO             the reply does not parse, or has raw data that there is no room for
  //   ENOSYS             the peer rejected the call
  //   E2BIG              the request does not fit into a frame; nothing was sent
  //   kErrNoTicket       the binding is secure and has no ticket
  //   kErrInvalidTicket  the peer refused the ticket
  //   EACCES, EINVAL     the handshake failed; or with the peer's own status
  //   EADDRNOTAVAIL      an anonymous binding has lost its connections
  //   anything else      why the connection was lost or not made: ECONNREFUSED, ECONNRESET or 1 for
  //                      the peer's close, EFAULT or E2BIG for a bad frame, ENOTCONN, ESTALE, ...
  //   ENOMEM             the RPC thread found no memory for the call or its reply; a reply
  //                      that it had begun to parse is left empty, to be used again
  //
  // A thread that is cancelled while it waits ends its call on the way out, and waits for nothing
  // but the RPC thread's turn: a frame of it that is half written goes on without it, unless there
  // is no memory for the rest, which it then waits for. A call that a program of this process
  // holds waits until it is answered.
  [[nodiscard]] static int SendRequest(RpcBinding* binding, uint16_t programId,
                                       uint16_t procedureId, const MessageLite* request,
                                       ReplyMessage reply);
  // The same with raw data after the request, after the reply, or both. `replyData` may be null.
  // What its supplier throws is thrown here, on the caller's thread.
  [[nodiscard]] static int SendRequest(RpcBinding* binding, uint16_t programId,
                                       uint16_t procedureId, const MessageLite* request,
                                       std::span<const iovec> data, ReplyMessage reply,
                                       ReplyData* replyData);
  // The same with both messages as bytes. `receiver` runs on the RPC thread, at most once, and must
  // not block or make a call. A reply with raw data gives EPROTO without it.
  [[nodiscard]] static int SendRawRequest(RpcBinding* binding, uint16_t programId,
                                          uint16_t procedureId, std::span<const uint8_t> request,
                                          const RawBytesReceiver& receiver);

  // Queues the requests of `program` for FetchNewCall. It may come before Initialize. A program
  // with the reserved id 1 is ignored.
  static void ExportProgram(RpcProgram* program);
  // The same for a program that is nothing but its id.
  static void ExportProgramId(int programId);
  // Waits for the oldest such request, on a thread of the host's, never the RPC thread. Its context
  // (fs/rpc/call_context.h) names the binding, the program and the message, and is the caller's
  // until it goes to one of the next three.
  static RpcCallContext* FetchNewCall();
  // For tests and diagnosis, any thread: how many such requests wait for FetchNewCall now.
  static size_t RequestsWaiting();
  // For the transport, on the RPC thread: the requests that came on connection `connId` of
  // `epoch` of `binding`, and that no thread has fetched yet, go unseen by the host, since that
  // connection can no longer be written, or has given way to the replies of others.
  static void LetUnfetchedGo(const RpcBinding* binding, uint32_t epoch, uint32_t connId);
  // Hands the reply to the transport, which copies it, and returns without waiting for the peer:
  // the caller's memory is its own again, and `ctx` is no longer the caller's. Any thread, the RPC
  // thread too. The reply goes as fast as the peer reads it. Meanwhile nothing more is read from a
  // peer that does not read, and the reply's time-out, RpcBinding::TimeoutSeconds() from now
  // whatever the request asked, closes its connection. A reply that fails on the way is dropped,
  // and the peer's call times out.
  //
  // Returns 0, or what is known before the hand-over, when nothing is sent and the request ends:
  //
  //   ESTALE    the connections of the binding are gone; or the request's connection is gone,
  //             or gives way to the replies of others, so that the reply would be dropped
  //   -EINVAL   several pieces without a message, which a secure binding cannot seal
  //   -E2BIG    no frame could carry the reply
  //   ENOMEM    there was no memory for the copy
  //   ENOTCONN  before Initialize; the request stays the caller's
  static int SendReply(RpcCallContext* ctx, const MessageLite* reply,
                       std::span<const iovec> data = {});
  // The same with the bytes as the message.
  static int SendRawReply(RpcCallContext* ctx, std::span<const uint8_t> reply);
  // The caller gets ENOSYS. Does not wait, and returns 0.
  static int RejectCall(RpcCallContext* ctx);

  // Runs `job` on the RPC thread and waits for it. What `job` throws is thrown here, on the
  // caller's thread.
  static int RunOnRpcThread(const std::function<void()>& job);
};

}  // namespace vesk::fs
