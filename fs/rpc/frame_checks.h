#pragma once

// What a frame has to pass, in this order, before anybody acts on it. Each prints why it refuses,
// and throws std::bad_alloc when it runs out of memory, the security object's steps too, so that
// the reader gives up the frame instead of refusing it. RPC thread only.

#include <cstdint>
#include <span>

namespace vesk::fs {

class Socket;
struct FramePrefix;
struct RpcCallContext;

[[nodiscard]] bool ValidateLengths(const Socket& socket, const FramePrefix& prefix);

enum class HeaderVerdict { kValid, kInvalid, kTicketRefused };

// Takes the ticket and the header from `ctx->msg` into the fields of the context.
[[nodiscard]] HeaderVerdict ValidateRpcHeader(const Socket& socket, const FramePrefix& prefix,
                                              RpcCallContext* ctx);

// Whether a request announces more than ReadBudget::kSmallFrame of message and raw data, which is
// refused before any of it is read, to a program that answers at once or from a connection that
// has not shown itself a peer's. A frame whose header opened under the session key or a valid
// ticket is a peer's; so is, in a cluster without security, a request of a program of the host,
// since nothing more is ever shown there.
[[nodiscard]] bool AnnouncesTooMuch(const Socket& socket, const FramePrefix& prefix,
                                    const RpcCallContext& ctx);

// Sets `ctx->decryptedMsg`. The message must be under the same key as the header.
[[nodiscard]] bool ValidateRequest(const FramePrefix& prefix, std::span<const uint8_t> section,
                                   RpcCallContext* ctx);

// Gives the socket a connection if it has none, checks the frame against that connection's
// security, and applies what it proves. Returns 0, or the error to close the socket with.
[[nodiscard]] int AdmitFrame(Socket& socket, RpcCallContext* ctx);

}  // namespace vesk::fs
