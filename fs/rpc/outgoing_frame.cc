#include "fs/rpc/outgoing_frame.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fs/common/security/security.h"
#include "fs/rpc/binding.h"
#include "fs/rpc/diagnostics.h"
#include "fs/rpc/frame_prefix.h"
#include "fs/rpc/rpcheader.pb.h"

namespace vesk::fs {
namespace {

static_assert(RpcBinding::kMaxEncryptedMsgLen ==
              FramePrefix::MaxMsgLenExtended - Security::kEnvelopeOverhead);

bool PieceIsMessage(const FrameParts& parts) { return LeadsWithMessage(parts.msg, parts.data); }

size_t SectionLength(bool sealed, size_t plainLen) {
  return !sealed || plainLen == 0 ? plainLen : plainLen + Security::kEnvelopeOverhead;
}

size_t SectionLength(const FrameParts& parts, size_t plainLen) {
  return SectionLength(parts.key != nullptr, plainLen);
}

int CheckMessageSize(const FrameParts& parts, size_t plainLen) {
  const size_t sectionLen = SectionLength(parts, plainLen);
  if (PieceIsMessage(parts) && sectionLen > FramePrefix::kMaxMsgLen) {
    RPC_TRACE(kTraceCalls, "rpcbinding: serialize failed, len %zu too large, max %u allowed\n",
              sectionLen, FramePrefix::MaxMsgLenExtended);
    return E2BIG;
  }
  if (plainLen > FramePrefix::kMaxMsgLen || sectionLen > FramePrefix::MaxMsgLenExtended) {
    RPC_TRACE(kTraceCalls,
              "rpcbinding: message too big, msglen %zu - RPC to %s program %d, procedure %d\n",
              plainLen, PeerText(parts.peer).c_str(), ProgramOf(parts.hdr->program_proc()),
              ProcedureOf(parts.hdr->program_proc()));
    return E2BIG;
  }
  return 0;
}

// Fills in the lengths, and leaves the sizes of both messages cached in them.
int Measure(const FrameParts& parts, FramePrefix* prefix) {
  const bool pieceIsMessage = PieceIsMessage(parts);
  if (parts.key != nullptr && parts.msg == nullptr && !pieceIsMessage &&
      !parts.data.pieces.empty()) {
    return EINVAL;
  }

  const size_t dataLen = TotalLength(PiecesAfterMessage(parts.msg, parts.data));
  const size_t msgLen = parts.msg != nullptr ? parts.msg->ByteSizeLong()
                        : pieceIsMessage     ? parts.data.pieces.front().iov_len
                                             : 0;
  if (const int err = CheckMessageSize(parts, msgLen)) return err;
  if (parts.ticket.size() > FramePrefix::kMaxTicketLen) return E2BIG;

  prefix->secure = parts.securePrefix;
  prefix->encrypted = parts.key != nullptr;
  prefix->ticketLen = parts.ticket.size();
  prefix->hdrLen = SectionLength(parts, parts.hdr->ByteSizeLong());
  prefix->msgLen = SectionLength(parts, msgLen);
  const size_t totalLen = FramePrefix::SizeOf(prefix->secure) - FramePrefix::kTotalLenSize +
                          prefix->SectionsLen() + dataLen;
  if (totalLen > FramePrefix::kMaxTotalLen) return E2BIG;
  prefix->totalLen = totalLen;
  return 0;
}

int Seal(const KeyBytes& key, std::span<const uint8_t> plain, std::span<uint8_t> section) {
  return Security::Encrypt(key.data(), key.size(), plain.data(), static_cast<int>(plain.size()),
                           section.data(), static_cast<int>(section.size()), nullptr);
}

// Uses the size that Measure() cached, and does not ask for the required fields.
int WriteSection(const MessageLite& msg, const KeyBytes* key, std::span<uint8_t> section,
                 uint8_t* checkByte) {
  if (key == nullptr) {
    msg.SerializeWithCachedSizesToArray(section.data());
    *checkByte = ComputeXor(section);
    return 0;
  }
  ScratchSpace scratch;
  msg.SerializeWithCachedSizesToArray(scratch.Reset(msg.GetCachedSize()).data());
  return Seal(*key, scratch.bytes(), section);
}

int WriteMessage(const FrameParts& parts, std::span<uint8_t> section, uint8_t* checkByte) {
  if (parts.msg != nullptr) return WriteSection(*parts.msg, parts.key, section, checkByte);
  if (!PieceIsMessage(parts)) return 0;
  const std::span<const uint8_t> piece = BytesOf(parts.data.pieces.front());
  if (parts.key != nullptr) return Seal(*parts.key, piece, section);
  *checkByte = parts.data.firstXor ? *parts.data.firstXor : ComputeXor(piece);
  return 0;
}

}  // namespace

bool CopyPieces(std::span<const iovec> from, std::span<const iovec> to) {
  const size_t room = std::min<size_t>(TotalLength(to), INT_MAX);
  IOVHandler target(to.data(), static_cast<int>(to.size()), static_cast<int>(room));
  size_t copied = 0;
  for (const iovec& piece : from) {
    const size_t count = std::min(piece.iov_len, room - copied);
    if (count > 0) target.CopyIn(piece.iov_base, static_cast<int>(count), static_cast<int>(copied));
    if (count < piece.iov_len) return false;
    copied += count;
  }
  return true;
}

int CheckFits(bool securePrefix, bool sealed, size_t msgLen, size_t dataLen) {
  const size_t msgSection = SectionLength(sealed, msgLen);
  // The stricter of the two limits of a message, whatever form it takes.
  if (msgSection > FramePrefix::kMaxMsgLen) return E2BIG;
  const size_t totalLen = FramePrefix::SizeOf(securePrefix) - FramePrefix::kTotalLenSize +
                          FramePrefix::kMaxHdrLen + msgSection + dataLen;
  return totalLen > FramePrefix::kMaxTotalLen ? E2BIG : 0;
}

int OutgoingFrame::FormatMsg(const FrameParts& parts) {
  FramePrefix prefix;
  if (const int err = Measure(parts, &prefix)) return err;

  // A piece that stands in for the message is sent from where it lies, unless it is encrypted.
  const bool pieceFollows = PieceIsMessage(parts) && !prefix.encrypted;
  const size_t ticketAt = FramePrefix::SizeOf(prefix.secure);
  const size_t hdrAt = ticketAt + prefix.ticketLen;
  const size_t msgAt = hdrAt + prefix.hdrLen;
  const std::span<uint8_t> head = head_.Reset(msgAt + (pieceFollows ? 0 : prefix.msgLen));

  std::copy(parts.ticket.begin(), parts.ticket.end(), &head[ticketAt]);
  if (const int err =
          WriteSection(*parts.hdr, parts.key, head.subspan(hdrAt, prefix.hdrLen), &prefix.hdrXor)) {
    RPC_TRACE(kTraceCalls, "Encryption of hdr failed\n");
    return err;
  }
  if (const int err = WriteMessage(parts, head.subspan(msgAt), &prefix.msgXor)) {
    RPC_TRACE(kTraceCalls, "Encryption of msg failed\n");
    return err;
  }
  prefix.Encode(head.data());
  RawData rest = parts.data;
  if (PieceIsMessage(parts) && !pieceFollows) rest.pieces = rest.pieces.subspan(1);
  SetData(rest);

  RPC_TRACE(kTraceSteps, "-->totalLen %u, ticketLen %u, hdrLen %u, reqLen %u\n", prefix.totalLen,
            prefix.ticketLen, prefix.hdrLen, prefix.msgLen);
  return 0;
}

void OutgoingFrame::SetVerbatim(const RawData& data) {
  // Only what follows the record's own head can come from a file.
  RawData rest = data;
  std::span<const uint8_t> first;
  if (data.sendfileFd >= 0 && !data.pieces.empty()) {
    first = BytesOf(data.pieces.front());
    rest.pieces = data.pieces.subspan(1);
  }
  std::copy(first.begin(), first.end(), head_.Reset(first.size()).begin());
  SetData(rest);
}

void OutgoingFrame::TakeRestOf(OutgoingFrame& from) {
  const std::span<uint8_t> rest = head_.Reset(from.length_ - from.written_);
  const std::span<const uint8_t> head = from.head_.bytes();
  auto to = rest.begin();
  if (from.written_ < head.size()) to = std::copy(head.begin() + from.written_, head.end(), to);
  // The data lies in memory, a file's mapping too.
  size_t skip = from.written_ > head.size() ? from.written_ - head.size() : 0;
  for (const iovec& piece : from.data_.pieces) {
    const std::span<const uint8_t> bytes = BytesOf(piece);
    const size_t skipped = std::min(skip, bytes.size());
    skip -= skipped;
    to = std::copy(bytes.begin() + skipped, bytes.end(), to);
  }
  SetData({});
}

void OutgoingFrame::SetData(const RawData& data) {
  const size_t dataLen = TotalLength(data.pieces);
  data_ = data;
  cursor_.Init(data.pieces.data(), static_cast<int>(data.pieces.size()), static_cast<int>(dataLen));
  length_ = head_.bytes().size() + dataLen;
  written_ = 0;
}

int OutgoingFrame::WriteTo(int sock, bool more) {
  while (written_ < length_) {
    const ssize_t count = data_.sendfileFd >= 0 && written_ >= head_.bytes().size()
                              ? WriteFromFile(sock)
                              : WriteFromMemory(sock, more);
    if (count > 0) {
      written_ += count;
    } else if (count == 0) {
      return EIO;  // The file is shorter than its mapping.
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

int OutgoingFrame::MapUnwrittenData(std::span<iovec> out) {
  const size_t headLen = head_.bytes().size();
  const size_t from = std::max(written_, headLen);
  if (from == length_) return 0;
  int count = 0;
  // What `out` has no room for goes with the next write.
  (void)cursor_.Map(static_cast<int>(from - headLen), static_cast<int>(length_ - from), out.data(),
                    static_cast<int>(out.size()), &count);
  return count;
}

ssize_t OutgoingFrame::WriteFromMemory(int sock, bool more) {
  iovec pieces[IOV_MAX];
  msghdr message = {};
  message.msg_iov = pieces;
  const std::span<const uint8_t> head = head_.bytes();
  if (written_ < head.size()) pieces[message.msg_iovlen++] = PieceOf(head.subspan(written_));
  if (data_.sendfileFd < 0) {
    message.msg_iovlen += MapUnwrittenData(std::span(pieces).subspan(message.msg_iovlen));
  } else {
    more = more || length_ > head.size();
  }
  return sendmsg(sock, &message, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

ssize_t OutgoingFrame::WriteFromFile(int sock) {
  iovec piece = {};
  MapUnwrittenData({&piece, 1});
  off_t offset = BytesOf(piece).data() - data_.sendfileBaseAddr;
  return sendfile(sock, data_.sendfileFd, &offset, piece.iov_len);
}

}  // namespace vesk::fs
