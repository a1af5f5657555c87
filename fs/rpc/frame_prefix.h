#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vesk::fs {

// The bytes in front of every frame. A ticket, a header, a message and raw data follow in that
// order; the length of the raw data is what the others leave of `totalLen`.
//
//   plain:   totalLen:4                     hdrLen:2  msgLen:3  hdrXor:1  msgXor:1
//   secure:  totalLen:4  flags:1  ticketLen:3  hdrLen:2  msgLen:3  hdrXor:1  msgXor:1
//
// Nothing in a frame tells which form it has: that follows from the binding.
struct FramePrefix {
  static constexpr size_t kPlainSize = 11;
  static constexpr size_t kSecureSize = 15;
  static constexpr size_t kTotalLenSize = 4;

  static constexpr uint32_t kMinTotalLen = 12;
  static constexpr uint32_t kMaxTotalLen = (32 << 20) + 73;
  static constexpr uint32_t kMinHdrLen = 10;
  static constexpr uint32_t kMaxHdrLen = 150;
  static constexpr uint32_t kMaxTicketLen = 0xffff;
  // What a receiver takes. A ticket names a user, a key, times and the user's groups, so this is
  // room for more than two thousand groups.
  static constexpr uint32_t kLongestTicket = 16 << 10;
  static constexpr uint32_t MaxMsgLenExtended = 0xffffff;
  // What a sender puts into one message at most.
  static constexpr uint32_t kMaxMsgLen = MaxMsgLenExtended - 1;

  static constexpr size_t SizeOf(bool secure) { return secure ? kSecureSize : kPlainSize; }

  // The size of `bytes` tells the form.
  static FramePrefix Decode(std::span<const uint8_t> bytes);
  void Encode(uint8_t* out) const;

  // A prefix of zeros, with nothing after it, only wakes the receiver.
  bool IsWakeUp() const { return totalLen == 0; }
  // Everything after the prefix.
  uint32_t BodyLen() const { return totalLen - (SizeOf(secure) - kTotalLenSize); }
  uint32_t SectionsLen() const { return ticketLen + hdrLen + msgLen; }
  uint32_t DataLen() const { return BodyLen() - SectionsLen(); }

  bool secure = false;
  bool encrypted = false;
  uint32_t totalLen = 0;  // Of everything after this field.
  uint32_t ticketLen = 0;
  uint32_t hdrLen = 0;
  uint32_t msgLen = 0;
  uint8_t hdrXor = 0;  // Both are 0 in an encrypted frame.
  uint8_t msgXor = 0;
};

uint8_t ComputeXor(std::span<const uint8_t> bytes);

// The `program_proc` field of the header.
constexpr uint32_t PackProgramProc(uint16_t programId, uint16_t procedureId) {
  return uint32_t{programId} << 16 | procedureId;
}
constexpr uint16_t ProgramOf(uint32_t programProc) { return programProc >> 16; }
constexpr uint16_t ProcedureOf(uint32_t programProc) { return programProc & 0xffff; }

inline constexpr uint32_t kRpcVersion = 1;

}  // namespace vesk::fs
