#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "fs/rpc/session_keys.h"
#include "fs/rpc/small_buffer.h"
#include "fs/server/common/iov_handler.h"

namespace google::protobuf {
class MessageLite;
}

namespace vesk::fs {

using google::protobuf::MessageLite;

class RpcHeader;

// Bytes that follow a message. They are sent from where they lie, and the array is never changed.
struct RawData {
  std::span<const iovec> pieces = {};
  // When the pieces lie in the mapping of a file: that file, and where its mapping starts.
  int sendfileFd = -1;
  const uint8_t* sendfileBaseAddr = nullptr;
  // The first piece is the message, already serialised, and only the others follow it. Not with a
  // file, whose mapping would not hold the message.
  bool messageFirst = false;
  // The check byte of the first piece (ComputeXor), when the sender has it at hand: a thread that
  // has just copied the piece reads it from its cache, where the RPC thread, which writes every
  // frame, would read it again from memory.
  std::optional<uint8_t> firstXor = std::nullopt;
};

// Whether the first piece stands in for the message: it is marked so, or it is the only piece and
// there is no message.
inline bool LeadsWithMessage(const MessageLite* msg, const RawData& data) {
  return msg == nullptr && !data.pieces.empty() && (data.messageFirst || data.pieces.size() == 1);
}
// The pieces that follow the message.
inline std::span<const iovec> PiecesAfterMessage(const MessageLite* msg, const RawData& data) {
  return LeadsWithMessage(msg, data) ? data.pieces.subspan(1) : data.pieces;
}

inline size_t TotalLength(std::span<const iovec> pieces) {
  return TotalLength(pieces.data(), static_cast<int>(pieces.size()));
}

inline std::span<const uint8_t> BytesOf(const iovec& piece) {
  return {static_cast<const uint8_t*>(piece.iov_base), piece.iov_len};
}
inline iovec PieceOf(std::span<const uint8_t> bytes) {
  return {const_cast<uint8_t*>(bytes.data()), bytes.size()};
}

// Copies as much as fits; false when that is not all.
[[nodiscard]] bool CopyPieces(std::span<const iovec> from, std::span<const iovec> to);

// What goes into a frame.
struct FrameParts {
  bool securePrefix = false;
  const KeyBytes* key = nullptr;  // Null sends header and message in the clear.
  std::string_view ticket = {};
  const RpcHeader* hdr = nullptr;
  // Without a message, a piece of raw data may take its place (LeadsWithMessage).
  const MessageLite* msg = nullptr;
  RawData data = {};
  uint64_t peer = 0;  // For diagnostics; as RpcBinding::GetPeer() gives it.
};

// Whether a frame without a ticket could carry a message of `msgLen` bytes, sealed or not, and
// `dataLen` bytes of raw data, whatever its header, of which a receiver takes at most
// FramePrefix::kMaxHdrLen bytes: 0, or E2BIG. Any thread; FormatMsg agrees with a 0.
[[nodiscard]] int CheckFits(bool securePrefix, bool sealed, size_t msgLen, size_t dataLen);

// One frame on its way to a socket: everything up to the end of the message in one buffer, then the
// sender's own pieces.
class OutgoingFrame {
 public:
  static constexpr size_t TmpAreaLen = 512;

  // Replaces the frame. Returns 0 or a positive error number: E2BIG for what no receiver would
  // take, EINVAL for several pieces without a message under encryption.
  [[nodiscard]] int FormatMsg(const FrameParts& parts);
  // For a record that the sender has formed itself.
  void SetVerbatim(const RawData& data);
  // A copy of what `from` has yet to write, in memory of its own.
  void TakeRestOf(OutgoingFrame& from);

  // Writes until the frame is out (0), the socket is full (EAGAIN) or it fails (its error). With
  // `more` the kernel may hold the last bytes back for the next frame.
  [[nodiscard]] int WriteTo(int sock, bool more);
  void Rewind() { written_ = 0; }
  void Release() { head_.Reset(); }

  size_t length() const { return length_; }
  // How much of it the kernel has taken.
  size_t written() const { return written_; }

 private:
  void SetData(const RawData& data);
  // Describes as much of the unwritten raw data as `out` can; returns the number of entries.
  int MapUnwrittenData(std::span<iovec> out);
  ssize_t WriteFromMemory(int sock, bool more);
  ssize_t WriteFromFile(int sock);

  RawData data_;
  IOVHandler cursor_;
  size_t length_ = 0;
  size_t written_ = 0;
  SmallBuffer<TmpAreaLen> head_;
};

}  // namespace vesk::fs
