/*
 * Decides whether a received frame may go on, and records in its RpcCallContext what the frame has
 * proved. One step bounds the lengths in the prefix; another reads the header in clear, under a
 * session key, or under the user key carried in a ticket. The key that opened the header, the
 * ticket and `knowsSessionKey` then steer the rest: the size limit for requests, the match with
 * the channel's security, the replay check, key changes and the opening of the message. These
 * later steps rely on ValidateRpcHeader having filled the context. A refusal is a false, a verdict
 * or an errno value; lack of memory is thrown.
 */
#include "fs/rpc/frame_checks.h"

#include <cerrno>
#include <new>

#include "fs/common/security/security.h"
#include "fs/rpc/binding_table.h"
#include "fs/rpc/channel.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/program.h"
#include "fs/rpc/read_budget.h"
#include "fs/rpc/secure_server.h"
#include "fs/rpc/socket.h"

// Ends a check with a message that only a raised trace level shows.
#define REFUSE(...) (RPC_TRACE(kTraceFrames, __VA_ARGS__), false)

namespace vesk::fs {
namespace {

// The close of a socket that no binding would take.
constexpr int kErrNoBinding = EMULTIHOP;

// Zero stands for a section that is absent. Any other size below the overhead cannot be an
// envelope, and must not reach GetDecryptedSize.
bool IsEnvelopeSize(size_t size) { return size == 0 || size >= Security::kEnvelopeOverhead; }

// Whether a step of the security object succeeded. One that ran out of memory says nothing about
// the frame, which its reader gives up as it does at any other step that finds no memory.
bool Succeeded(int err) {
  if (err == ENOMEM) throw std::bad_alloc();
  return err == 0;
}

// Leaves the plain text in `ctx->plainText`.
bool Open(const KeyBytes& key, std::span<const uint8_t> envelope, RpcCallContext* ctx) {
  if (!IsEnvelopeSize(envelope.size())) return false;
  const int size = static_cast<int>(envelope.size());
  // Header and message share this one buffer, so the header has to be parsed before the message is
  // opened.
  const std::span<uint8_t> plain = ctx->plainText.Reset(Security::GetDecryptedSize(size));
  return Succeeded(Security::Decrypt(key.data(), key.size(), envelope.data(), size, plain.data(),
                                     static_cast<int>(plain.size()), nullptr));
}

bool TryKey(const std::optional<KeyBytes>& key, std::span<const uint8_t> envelope,
            RpcCallContext* ctx) {
  // An absent key counts as one that does not fit. `ctx->key` is set only on success, so callers
  // can try several keys in a row and then read from it which one opened the section.
  if (!key || !Open(*key, envelope, ctx)) return false;
  ctx->key = key;
  return true;
}

bool ParseHeader(std::span<const uint8_t> bytes, RpcCallContext* ctx) {
  // A partial parse accepts a header that lacks required fields; ValidateRpcHeader tests for them
  // with IsInitialized.
  return ctx->hdr.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

bool ReadClearHeader(std::span<const uint8_t> section, uint8_t hdrXor, RpcCallContext* ctx) {
  // A clear header leaves `ctx->key` empty, which is how EncryptionMatches later knows that the
  // frame was not encrypted.
  if (ComputeXor(section) != hdrXor) return REFUSE("hdr xor failed\n");
  return ParseHeader(section, ctx) || REFUSE("hdr parse failed\n");
}

bool ReadHeaderWithTicket(int sock, std::span<const uint8_t> sealedTicket,
                          std::span<const uint8_t> section, RpcCallContext* ctx) {
  auto ticket = std::make_unique<Ticket>();
  if (!Succeeded(Security::GetSecurityInstance()->DecryptTicket(
          sealedTicket.data(), static_cast<int>(sealedTicket.size()), ticket.get()))) {
    return REFUSE("Unable to decrypt server ticket from %d using server key\n", sock);
  }
  // An absent field would read as its default value, so presence is tested before any of the
  // fields is used.
  if (!ticket->has_usercreds()) {
    return REFUSE("Ticket from %d does not have user credentials. Invalid ticket\n", sock);
  }
  if (!ticket->usercreds().has_uid()) {
    return REFUSE("Ticket from %d does not have uid. Invalid ticket\n", sock);
  }
  if (!ticket->has_userkey()) {
    return REFUSE("Ticket from %d does not have user key. Invalid ticket\n", sock);
  }
  if (!TryKey(ToKeyBytes(ticket->userkey()), section, ctx)) {
    return REFUSE("Unable to decrypt packet data from %d using user key\n", sock);
  }
  if (!ParseHeader(ctx->plainText.bytes(), ctx)) {
    return REFUSE("Unable to parse decrypted hdr from %d\n", sock);
  }
  // Handed over last, so that a ticket in the context means that it was decrypted, was complete,
  // and held the user key that opened a header that parsed.
  ctx->ticket = std::move(ticket);
  return true;
}

bool ReadHeaderOfSession(const Socket& socket, std::span<const uint8_t> section,
                         RpcCallContext* ctx) {
  // Session keys belong to the connection's channel, so there is nothing to try without one. Clear
  // frames and those with a ticket may come earlier, and AdmitFrame finds their binding.
  if (socket.connection() == nullptr) {
    return REFUSE("Packet came with session key. However, the connection (%d) is not known\n",
                  socket.fd());
  }
  Channel& channel = socket.connection()->channel();
  const SessionKeys& keys = channel.keys();
  // The peer may be one key change ahead or behind, so the next and previous keys count as
  // knowledge of the session key too. The search stops at the first that fits.
  ctx->knowsSessionKey = TryKey(keys.current(), section, ctx) ||
                         TryKey(keys.next(), section, ctx) || TryKey(keys.previous(), section, ctx);
  // This key opens the header but leaves `knowsSessionKey` false, so that KeyFitsDirection lets
  // the frame pass only as a reply.
  if (!ctx->knowsSessionKey && !TryKey(channel.KeyOfHandshakeReply(), section, ctx)) {
    return REFUSE(
        "Unable to decrypt packet data using session key. Packet from %x:%d appears to be "
        "tampered\n",
        PeerIp(socket.peer()), PeerPort(socket.peer()));
  }
  return ParseHeader(ctx->plainText.bytes(), ctx) ||
         REFUSE("Unable to parse decrypted hdr from %x:%d\n", PeerIp(socket.peer()),
                PeerPort(socket.peer()));
}

// Anybody can have a ticket, so one must not vouch for a reply; and our own user key is for the
// answer to our handshake only.
bool KeyFitsDirection(const RpcCallContext& ctx) {
  // Clear frames are left to EncryptionMatches. For the others, a ticket needs request() to be
  // true, and the key of the handshake reply, which comes without a ticket, needs it to be false.
  if (!ctx.key || ctx.knowsSessionKey) return true;
  return ctx.hdr.request() == (ctx.ticket != nullptr);
}

// The first request of a further connection shows the session key under the key of its ticket.
bool ProveSessionKey(const Socket& socket, const SessionKeys& keys, RpcCallContext* ctx) {
  if (!ctx->hdr.has_sessionkey()) {
    return REFUSE("Peer %s did not include session key in the header. Closing connection\n",
                  socket.PeerName().c_str());
  }
  if (!keys.current()) {
    return REFUSE(
        "Peer %s sent a request using session key and the session key is not known. Closing "
        "connection\n",
        socket.PeerName().c_str());
  }
  const std::optional<KeyBytes> shown = ToKeyBytes(ctx->hdr.sessionkey());
  if (!shown || !keys.Holds(*shown)) {
    return REFUSE("Peer %s sent an invalid session key. Closing connection\n",
                  socket.PeerName().c_str());
  }
  // Replaces the ticket's user key. From here on the frame counts as one under the session key:
  // FollowKeyChanges compares this key, and a ValidateRequest that comes later opens the message
  // with it.
  ctx->key = shown;
  ctx->knowsSessionKey = true;
  return true;
}

bool EncryptionMatches(const Socket& socket, bool secure, const RpcCallContext& ctx) {
  const uint16_t programId = ProgramOf(ctx.hdr.program_proc());
  // A key is present exactly when the header was encrypted, so this passes a clear frame on a
  // channel that is not secure and an encrypted one on a secure channel.
  if (ctx.key.has_value() == secure) return true;
  if (!secure) {
    RPC_PRINT_LIMITED(
        "Received encrypted message on non-secure binding from %s. Closing connection\n",
        socket.PeerName().c_str());
  } else if (ctx.hdr.request()) {
    RPC_PRINT_LIMITED(
        "Received an unencrypted request (%d.%d) on secure binding from %s. Closing connection\n",
        programId, ctx.procedureId, socket.PeerName().c_str());
  } else if (programId != RpcProgram::ReservedProgramId) {
    RPC_PRINT_LIMITED(
        "Received an unencrypted response for %d.%d on secure binding from %s. Closing "
        "connection\n",
        programId, ctx.procedureId, socket.PeerName().c_str());
  } else {
    return true;  // A peer that has refused our ticket has no key to tell us so under.
  }
  return false;
}

// Only for a frame that has proved the session key: anybody else could choose the next one.
void FollowKeyChanges(const Socket& socket, SessionKeys& keys, const RpcCallContext& ctx) {
  // The caller has made sure that `ctx.key` is set. Without that, two empty optionals would
  // compare equal and change the key for no reason.
  if (ctx.key == keys.next()) {
    RPC_TRACE(kTraceSteps, "Changing session key for %s\n", socket.PeerName().c_str());
    keys.ChangeSessionKey();
  }
  // Offers are taken from replies only, and need both the key and its number.
  if (ctx.hdr.request() || !ctx.hdr.has_nextsessionkey() || !ctx.hdr.has_keynum()) return;
  const std::optional<KeyBytes> offered = ToKeyBytes(ctx.hdr.nextsessionkey());
  // An offer that is malformed or not accepted is passed over; the frame itself still stands.
  if (offered && keys.AcceptOffer(*offered, ctx.hdr.keynum())) {
    RPC_TRACE(kTraceSteps, "Got new session key, changing session key for %s\n",
              socket.PeerName().c_str());
    keys.ChangeSessionKey();
  }
}

}  // namespace

bool ValidateLengths(const Socket& socket, const FramePrefix& prefix) {
  if (prefix.totalLen < FramePrefix::kMinTotalLen || prefix.totalLen > FramePrefix::kMaxTotalLen) {
    RPC_PRINT_LIMITED("totalLen bad, %d, received from %s\n", prefix.totalLen,
                      socket.PeerName().c_str());
    return false;
  }
  if (prefix.hdrLen < FramePrefix::kMinHdrLen || prefix.hdrLen > FramePrefix::kMaxHdrLen) {
    RPC_PRINT_LIMITED("hdrlen bad, %d, received from %s\n", prefix.hdrLen,
                      socket.PeerName().c_str());
    return false;
  }
  // Zero is allowed here, unlike for a header, since a frame may carry no ticket.
  if (prefix.ticketLen > FramePrefix::kLongestTicket) {
    RPC_PRINT_LIMITED("ticketLen bad, %d, received from %s\n", prefix.ticketLen,
                      socket.PeerName().c_str());
    return false;
  }
  // The sections may fall short of the body, but may not claim more than it holds.
  if (prefix.SectionsLen() > prefix.BodyLen()) {
    RPC_PRINT_LIMITED("lengths all wrong total=%d, ticket=%d, hdr=%d, msg=%d, received from %s\n",
                      prefix.totalLen, prefix.ticketLen, prefix.hdrLen, prefix.msgLen,
                      socket.PeerName().c_str());
    return false;
  }
  RPC_TRACE(
      kTraceFrames, "*** Start: tLen %d, ticketLen %d, hdrLen %d, reqLen %d, received from %s\n",
      prefix.totalLen, prefix.ticketLen, prefix.hdrLen, prefix.msgLen, socket.PeerName().c_str());
  return true;
}

HeaderVerdict ValidateRpcHeader(const Socket& socket, const FramePrefix& prefix,
                                RpcCallContext* ctx) {
  // Neither first() nor subspan() checks its argument, so `ctx->msg` must already hold at least
  // ticketLen bytes. All that follows them is taken as the header section.
  const std::span<const uint8_t> ticket = ctx->msg.bytes().first(prefix.ticketLen);
  const std::span<const uint8_t> section = ctx->msg.bytes().subspan(prefix.ticketLen);
  if (!prefix.encrypted) {
    if (!ReadClearHeader(section, prefix.hdrXor, ctx)) return HeaderVerdict::kInvalid;
  } else if (!IsEnvelopeSize(prefix.hdrLen) || !IsEnvelopeSize(prefix.msgLen)) {
    // The message's size is judged here too, before any decryption is spent on the header.
    return HeaderVerdict::kInvalid;
  } else if (ticket.empty()) {
    if (!ReadHeaderOfSession(socket, section, ctx)) return HeaderVerdict::kInvalid;
  } else if (!ReadHeaderWithTicket(socket.fd(), ticket, section, ctx)) {
    // Covers each failure in that function, including a user key that does not open the header,
    // and not just a bad ticket.
    return HeaderVerdict::kTicketRefused;
  }

  const RpcHeader& hdr = ctx->hdr;
  if (!hdr.IsInitialized() || hdr.version() != kRpcVersion || !KeyFitsDirection(*ctx)) {
    RPC_TRACE(kTraceFrames, "Rpc header is incorrect\n");
    return HeaderVerdict::kInvalid;
  }
  ctx->procedureId = ProcedureOf(hdr.program_proc());
  ctx->doNotTimeout = hdr.donottimeout();
  // There is no need to test request(): KeyFitsDirection has just let a ticket pass only with a
  // request.
  ctx->isAuthRequest = ctx->ticket && ProgramOf(hdr.program_proc()) == SecureServer::kProgramId;
  return HeaderVerdict::kValid;
}

bool AnnouncesTooMuch(const Socket& socket, const FramePrefix& prefix, const RpcCallContext& ctx) {
  // Replies are exempt, and so is a request of exactly kSmallFrame bytes.
  if (!ctx.hdr.request() || prefix.msgLen + prefix.DataLen() <= ReadBudget::kSmallFrame) {
    return false;
  }
  // `ctx.program` must be set by now for a large request. For such a program the size alone
  // decides, whoever the peer is.
  if (ctx.program->answersAtOnce()) return true;
  // Any one proof is enough: a proven socket, the session key or a ticket lets a large request
  // through.
  return !socket.proven() && !ctx.knowsSessionKey && ctx.ticket == nullptr && prefix.secure;
}

bool ValidateRequest(const FramePrefix& prefix, std::span<const uint8_t> section,
                     RpcCallContext* ctx) {
  if (!prefix.encrypted) {
    // Set before the check, so it means something only when this returns true.
    ctx->decryptedMsg = section;
    return ComputeXor(section) == prefix.msgXor || REFUSE("proto xor failed\n");
  }
  // An encrypted frame has a key once its header was found valid; without one this dereference
  // would be undefined.
  if (!Open(*ctx->key, section, ctx)) {
    return REFUSE("Unable to decrypt message for prog %d, proc %d\n",
                  ProgramOf(ctx->hdr.program_proc()), ctx->procedureId);
  }
  ctx->decryptedMsg = ctx->plainText.bytes();
  return true;
}

int AdmitFrame(Socket& socket, RpcCallContext* ctx) {
  Connection* conn = socket.connection();
  if (conn == nullptr) conn = BindingTable::Get().FindExistingOrCreateAnon(ctx->hdr, &socket);
  if (conn == nullptr) {
    RPC_PRINT_LIMITED("Unable to obtain binding for request from %s. Closing connection\n",
                      socket.PeerName().c_str());
    return kErrNoBinding;
  }
  Channel& channel = conn->channel();
  if (!EncryptionMatches(socket, channel.secure(), *ctx)) return EFAULT;
  // A request to SecureServer's program is excused, and goes on under its ticket alone.
  if (ctx->ticket && !ctx->isAuthRequest && !ProveSessionKey(socket, channel.keys(), ctx)) {
    return EFAULT;
  }
  // Comes before FollowKeyChanges, so that a repeated request is turned away before it can change
  // a key.
  if (ctx->key && ctx->hdr.request() && conn->IsReplayAttack(ctx->hdr)) return EFAULT;
  // ProveSessionKey may have set this a moment ago, so the first request with a ticket can
  // authenticate the channel in the same call. An excused one does not.
  if (ctx->knowsSessionKey) {
    FollowKeyChanges(socket, channel.keys(), *ctx);
    channel.MarkAuthenticated(*conn);
  }
  return 0;
}

}  // namespace vesk::fs
