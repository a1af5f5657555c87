// An LZF stream is a sequence of two kinds of token:
//
//   000nnnnn  bytes...                a run of n + 1 literal bytes
//   LLLddddd  [LLLLLLLL]  dddddddd    a copy of L + 2 bytes from d + 1 bytes back;
//                                     the middle byte is added to L when LLL is 7

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fs/common/compress/codecs.h"
#include "fs/common/compress/scratch.h"
#include "fs/common/compress/xor_crc32.h"

using vesk::fs::CompressChunkSize;
using vesk::fs::XorCrc32;

namespace {

using Areas = BaseCompressor::Areas;
using Bytes = BaseCompressor::Bytes;

constexpr size_t kMaxAreas = 2;
constexpr size_t kMaxRun = 32;
constexpr size_t kMinMatch = 3;
constexpr size_t kMaxMatch = 264;
constexpr size_t kLengthBias = 2;
constexpr size_t kLongLength = 7;
constexpr int kLengthShift = 5;

// Where a stream is written when its first area can take all of it.
struct OneArea {
  uint8_t& operator[](size_t position) const { return bytes[position]; }

  uint8_t* bytes;
};

// Where it is written otherwise. There is no gap at the seam, so the split never shows in the
// bytes.
struct TwoAreas {
  uint8_t& operator[](size_t position) const {
    return position < seam ? first[position] : second[position - seam];
  }

  uint8_t* first;
  size_t seam;
  uint8_t* second;
};

// Writes tokens. A byte is kept free before each run for its count, which is known only at its end.
template <typename Output>
class TokenWriter {
 public:
  TokenWriter(Output out, size_t capacity) : out_(out), capacity_(capacity) {}

  bool HasRoom(size_t bytes) const { return position_ + bytes <= capacity_; }

  [[nodiscard]] bool Literal(uint8_t byte) {
    if (!HasRoom(1)) return false;
    out_[position_++] = byte;
    if (++run_ == kMaxRun) {
      CloseRun();
      OpenRun();
    }
    return true;
  }

  [[nodiscard]] bool Match(size_t distance, size_t length) {
    constexpr size_t kRoom = 5;  // The longest token and the next run's count, with one to spare.
    CloseRun();
    if (!HasRoom(kRoom)) return false;
    const size_t code = length - kLengthBias;
    out_[position_++] = std::min(code, kLongLength) << kLengthShift | (distance - 1) >> CHAR_BIT;
    if (code >= kLongLength) out_[position_++] = code - kLongLength;
    out_[position_++] = distance - 1;
    OpenRun();
    return true;
  }

  // The length of the stream.
  size_t Finish() {
    CloseRun();
    return position_;
  }

 private:
  void OpenRun() {
    run_ = 0;
    ++position_;
  }

  void CloseRun() {
    if (run_ == 0) {
      --position_;
    } else {
      out_[position_ - run_ - 1] = run_ - 1;
    }
  }

  const Output out_;
  const size_t capacity_;
  size_t position_ = 1;
  size_t run_ = 0;
};

template <typename Word>
Word Load(const uint8_t* at) {
  Word word;
  std::memcpy(&word, at, sizeof(word));
  return word;
}

size_t SlotOf(const uint8_t* at) {
  const uint32_t triple = at[0] << 16 | at[1] << 8 | at[2];
  return ((triple >> 11) - triple) % LZFScratchMem::kSlots;
}

// Whether the first three bytes are equal. Reads four.
bool BeginsMatch(const uint8_t* earlier, const uint8_t* at) {
  return (Load<uint32_t>(earlier) ^ Load<uint32_t>(at)) << CHAR_BIT == 0;
}

// How far a match at `at`, with `left` bytes of input from there, is taken.
size_t MatchLength(const uint8_t* earlier, const uint8_t* at, size_t left) {
  // A match leaves the last two bytes alone, unless a first stride of 16 covers them. Peers make
  // the same bytes from the same data only if this is kept.
  constexpr size_t kStride = 16;
  size_t limit = std::min(left - 2, kMaxMatch);
  if (limit > kStride) limit = std::max(limit, kMinMatch + kStride);

  size_t length = kMinMatch;
  for (; length + sizeof(uint64_t) <= limit; length += sizeof(uint64_t)) {
    const uint64_t difference = Load<uint64_t>(earlier + length) ^ Load<uint64_t>(at + length);
    if (difference != 0) return length + std::countr_zero(difference) / CHAR_BIT;
  }
  while (length < limit && earlier[length] == at[length]) ++length;
  return length;
}

// The length of the stream, or 0 when it does not fit. A chunk is no longer than the farthest
// distance, so every earlier position can be referred to.
template <typename Output>
size_t CompressI(Bytes in, Output out, size_t capacity, LZFScratchMem& memory) {
  constexpr size_t kLeastLeftForMatch = 5;
  constexpr size_t kRoomToFinish = 3;
  std::memset(memory.slots, 0, sizeof(memory.slots));
  TokenWriter writer(out, capacity);
  const uint8_t* const bytes = in.data();
  size_t at = 0;
  while (at + kMinMatch <= in.size()) {
    uint16_t& slot = memory.slots[SlotOf(bytes + at)];
    const size_t earlier = slot;
    const size_t left = in.size() - at;
    slot = at;
    if (earlier < at && left >= kLeastLeftForMatch && BeginsMatch(bytes + earlier, bytes + at)) {
      const size_t length = MatchLength(bytes + earlier, bytes + at, left);
      if (!writer.Match(at - earlier, length)) return 0;
      at += length;
      if (at + kMinMatch <= in.size()) memory.slots[SlotOf(bytes + at - 1)] = at - 1;
    } else if (!writer.Literal(bytes[at++])) {
      return 0;
    }
  }
  if (!writer.HasRoom(kRoomToFinish)) return 0;
  while (at < in.size()) {
    if (!writer.Literal(bytes[at++])) return 0;
  }
  return writer.Finish();
}

// Copies `length` bytes from `distance` back. Where the two overlap the pattern repeats. May write
// past them, but not past `room`.
void CopyMatch(uint8_t* to, size_t distance, size_t length, size_t room) {
  constexpr size_t kStride = 16;
  const uint8_t* from = to - distance;
  if (distance >= kStride && length + kStride <= room) {
    for (size_t i = 0; i < length; i += kStride) std::memcpy(to + i, from + i, kStride);
  } else {
    for (size_t i = 0; i < length; ++i) to[i] = from[i];
  }
}

// The number of bytes decoded, up to the first token that would pass `limit`; 0 for a damaged
// chunk.
size_t DecompressI(Bytes chunk, uint8_t* out, size_t limit) {
  const uint8_t* at = chunk.data();
  const uint8_t* const end = at + chunk.size();
  size_t produced = 0;
  while (at < end) {
    const size_t control = *at++;
    const size_t left = end - at;
    const size_t room = limit - produced;
    if (control < kMaxRun) {
      const size_t run = control + 1;
      if (run > room) break;
      if (run > left) return 0;
      // A copy of fixed size is much the faster one.
      if (std::min(left, room) >= kMaxRun) {
        std::memcpy(out + produced, at, kMaxRun);
      } else {
        std::memcpy(out + produced, at, run);
      }
      at += run;
      produced += run;
      continue;
    }
    const size_t code = control >> kLengthShift;
    const bool isLong = code == kLongLength;
    if (left < (isLong ? 2 : 1)) return 0;
    const size_t length = code + kLengthBias + (isLong ? *at++ : 0);
    const size_t distance = ((control % kMaxRun) << CHAR_BIT | *at++) + 1;
    if (length > room) break;
    if (distance > produced) return 0;
    CopyMatch(out + produced, distance, length, room);
    produced += length;
  }
  return produced;
}

}  // namespace

uint32_t LZF::ComputeCRC(const uint8_t* base, uint16_t off, uint16_t len) {
  return XorCrc32::ComputeUnalign(base, off, len);
}

int LZF::Compress(Bytes in, Areas out, uint32_t* crc, CompressorScratchMem& scratch) const {
  const size_t limit = MaxCompressedLength(in.size());
  const iovec next = out.size() > 1 ? out[1] : iovec{};
  const TwoAreas areas = {static_cast<uint8_t*>(out[0].iov_base), std::min(out[0].iov_len, limit),
                          static_cast<uint8_t*>(next.iov_base)};
  const size_t capacity = areas.seam + std::min(next.iov_len, limit - areas.seam);
  if (capacity < limit && out.size() > kMaxAreas) return -EINVAL;
  if (areas.seam == 0) return -E2BIG;

  const size_t length = capacity == areas.seam
                            ? CompressI(in, OneArea{areas.first}, capacity, scratch.lzf)
                            : CompressI(in, areas, capacity, scratch.lzf);
  if (length == 0) return -E2BIG;
  if (crc != nullptr) {
    // The stream is still in the nearest cache, where a pass of its own is the cheapest way.
    const size_t inFirst = std::min(length, areas.seam);
    *crc = ComputeCRC(areas.first, 0, inFirst) ^
           XorCrc32::ComputeAt(areas.second, inFirst, length - inFirst);
  }
  return static_cast<int>(length);
}

int LZF::Decompress(Areas in, uint8_t* out, int outLen, CompressorScratchMem& scratch) const {
  if (in.size() > kMaxAreas) return -EINVAL;
  const Bytes chunk = in.size() == 1 ? Contiguous(in, nullptr) : Gather(in, scratch.lzf.ioBuf);
  if (chunk.size() >= CompressChunkSize) return -EINVAL;

  // Leaves room for the token that crosses `outLen`.
  const size_t limit = std::min<size_t>(outLen + kMaxMatch, CompressChunkSize);
  const int decoded = static_cast<int>(DecompressI(chunk, out, limit));
  if (decoded == 0) return -E2BIG;
  if (decoded < outLen) {
    std::printf("inflate EBADE: ret:%d outLen:%d", decoded, outLen);
    return -EBADE;
  }
  return 0;
}
