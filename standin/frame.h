// The stand-in's own writer and reader of RPC frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/rpc/rpcheader.pb.h"

namespace vesk::standin {

class Socket;

// A reply under this program is a rejection; its procedure is the reason.
inline constexpr int kRejectionProgram = 1;
inline constexpr int kCallRefused = 2;
inline constexpr int kTicketRefused = 3;

inline constexpr size_t kPlainPrefixSize = 11;
inline constexpr size_t kSecurePrefixSize = 15;

constexpr uint32_t ProgramProc(int program, int procedure) {
  return static_cast<uint32_t>(program) << 16 | static_cast<uint32_t>(procedure);
}

// What a server makes of a handshake's challenge.
constexpr uint64_t ChallengeAnswer(uint64_t challenge) { return challenge + 1; }

// A frame with its header and message in the clear. Nothing is checked when it is encoded, so a
// test may fill it with anything.
struct Frame {
  int program() const { return static_cast<int>(header.program_proc() >> 16); }
  int procedure() const { return static_cast<int>(header.program_proc() & 0xffff); }
  // The reason, or 0 for a frame that is no rejection.
  int rejection() const { return program() == kRejectionProgram ? procedure() : 0; }

  template <typename Message>
  Message As() const {
    Message parsed;
    parsed.ParsePartialFromString(message);
    return parsed;
  }

  // The bytes on the wire.
  std::string Encode() const { return EncodeHead(data.size()) + data; }
  // All but the raw data, of which `data_length` bytes are announced.
  std::string EncodeHead(size_t data_length) const;

  bool secure_prefix = false;
  std::string key;     // seals header and message; empty for a clear frame
  std::string ticket;  // secure prefix only
  fs::RpcHeader header;
  std::string message;
  std::string data;
};

// A clear, empty reply whose header matches `request`.
Frame ReplyFrame(const Frame& request);
// A clear, empty request, the `call`th of its sender on the connection that the sender numbers
// `connection_id`; the call's number is its sequence too.
Frame RequestFrame(int program, int procedure, uint32_t connection_id, uint32_t call);

// A frame as it arrives, up to its raw data.
struct FrameHead {
  // Skips wake-up frames. Nothing when the connection ends first.
  static std::optional<FrameHead> Read(Socket& socket, bool secure_prefix);

  // Fills all of `frame` but its data. False when `key` (unused for a clear frame) or a check byte
  // is wrong, or the header is not valid.
  [[nodiscard]] bool Open(std::string_view key, Frame* frame) const;

  std::string Bytes() const { return prefix + ticket + header + message; }

  std::string prefix;
  std::string ticket;
  std::string header;
  std::string message;
  bool well_formed = false;  // else only the prefix was read
  bool encrypted = false;
  size_t data_length = 0;
};

}  // namespace vesk::standin
