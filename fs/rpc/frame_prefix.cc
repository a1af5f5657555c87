#include "fs/rpc/frame_prefix.h"

#include <cstring>

namespace vesk::fs {
namespace {

constexpr uint8_t kEncryptedFlag = 1;

// Peers take `totalLen` and `hdrLen` big-endian but the 24-bit lengths little-endian.

uint32_t TakeBigEndian(const uint8_t*& in, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | *in++;
  return value;
}

uint32_t TakeLittleEndian(const uint8_t*& in, int width) {
  uint32_t value = 0;
  for (int i = 0; i < width; ++i) value |= uint32_t{*in++} << (8 * i);
  return value;
}

void PutBigEndian(uint8_t*& out, int width, uint32_t value) {
  for (int i = width - 1; i >= 0; --i) *out++ = static_cast<uint8_t>(value >> (8 * i));
}

void PutLittleEndian(uint8_t*& out, int width, uint32_t value) {
  for (int i = 0; i < width; ++i) *out++ = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

FramePrefix FramePrefix::Decode(std::span<const uint8_t> bytes) {
  const uint8_t* in = bytes.data();
  FramePrefix prefix;
  prefix.secure = bytes.size() == kSecureSize;
  prefix.totalLen = TakeBigEndian(in, 4);
  if (prefix.secure) {
    prefix.encrypted = (*in++ & kEncryptedFlag) != 0;
    // Every receiver ignores the third byte, so a sender may leave anything there.
    prefix.ticketLen = TakeLittleEndian(in, 3) & kMaxTicketLen;
  }
  prefix.hdrLen = TakeBigEndian(in, 2);
  prefix.msgLen = TakeLittleEndian(in, 3);
  prefix.hdrXor = *in++;
  prefix.msgXor = *in;
  return prefix;
}

void FramePrefix::Encode(uint8_t* out) const {
  PutBigEndian(out, 4, totalLen);
  if (secure) {
    *out++ = encrypted ? kEncryptedFlag : 0;
    PutLittleEndian(out, 3, ticketLen);
  }
  PutBigEndian(out, 2, hdrLen);
  PutLittleEndian(out, 3, msgLen);
  *out++ = hdrXor;
  *out = msgXor;
}

uint8_t ComputeXor(std::span<const uint8_t> bytes) {
  uint64_t sum = 0;
  for (; bytes.size() >= sizeof sum; bytes = bytes.subspan(sizeof sum)) {
    uint64_t word;
    std::memcpy(&word, bytes.data(), sizeof word);
    sum ^= word;
  }
  for (const uint8_t byte : bytes) sum ^= byte;
  for (int half = 32; half >= 8; half /= 2) sum ^= sum >> half;
  return static_cast<uint8_t>(sum);
}

}  // namespace vesk::fs
