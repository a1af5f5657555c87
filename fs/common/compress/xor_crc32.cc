/*
 * Computes and checks a XOR checksum piece by piece. ComputeAt sums a piece as if it began on a
 * word boundary, with 256-bit vectors where the processor has AVX2 and 128-bit ones elsewhere,
 * then rotates the sum to the piece's real place in the stream. VerifyCRC cancels the share of
 * each area it covers out of the expected value, so a match leaves zero.
 */
#include "fs/common/compress/xor_crc32.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>

namespace vesk::fs {
namespace {

static_assert(std::endian::native == std::endian::little, "words are read as they lie in memory");

using Vector128 = uint32_t __attribute__((vector_size(16)));
using Vector256 = uint32_t __attribute__((vector_size(32)));

template <typename Word>
[[gnu::always_inline]] inline void FoldIn(Word& sum, const uint8_t*& at) {
  Word word;
  // Copied rather than dereferenced, since `at` may have any alignment.
  std::memcpy(&word, at, sizeof(word));
  sum ^= word;
  at += sizeof(word);
}

// The checksum of a stream that begins at `at`.
template <typename Vector>
[[gnu::always_inline]] inline uint32_t XorWords(const uint8_t* at, size_t len) {
  const uint8_t* const end = at + len;
  const auto left = [&] { return static_cast<size_t>(end - at); };

  // Four sums, so that the loads need not wait for one another.
  Vector a = {}, b = {}, c = {}, d = {};
  while (left() >= 4 * sizeof(Vector)) {
    FoldIn(a, at);
    FoldIn(b, at);
    FoldIn(c, at);
    FoldIn(d, at);
  }
  a ^= b ^ c ^ d;

  uint32_t sum = 0;
  for (size_t lane = 0; lane < sizeof(Vector) / sizeof(sum); ++lane) sum ^= a[lane];
  while (left() >= sizeof(sum)) FoldIn(sum, at);
  // The last bytes, three at most, count as a word padded with zeros: 01 02 03 04 05 gives
  // 0x04030201 ^ 0x05 = 0x04030204.
  for (int shift = 0; at < end; shift += CHAR_BIT) sum ^= uint32_t{*at++} << shift;
  return sum;
}

#if defined(__x86_64__)
// Call only after checking the processor, which would otherwise fault on the instructions.
[[gnu::target("avx2")]] uint32_t XorWordsAvx2(const uint8_t* at, size_t len) {
  return XorWords<Vector256>(at, len);
}
#endif

uint32_t XorWordsWidest(const uint8_t* at, size_t len) {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return XorWordsAvx2(at, len);
#endif
  return XorWords<Vector128>(at, len);
}

}  // namespace

uint32_t XorCrc32::ComputeAt(const void* piece, size_t position, size_t len) {
  // Moving a piece along its stream only turns its lanes.
  const int turn = static_cast<int>(position % sizeof(uint32_t)) * CHAR_BIT;
  // At position 5 the piece's first byte belongs in bits 8 to 15, so the sum turns left by 8.
  return std::rotl(XorWordsWidest(static_cast<const uint8_t*>(piece), len), turn);
}

int XorCrc32::VerifyCRC(const iovec* iov, int niov, uint32_t crc) {
  constexpr int kAreasCovered = 2;
  size_t position = 0;
  for (int i = 0; i < std::min(niov, kAreasCovered); ++i) {
    crc ^= ComputeAt(iov[i].iov_base, position, iov[i].iov_len);
    position += iov[i].iov_len;
  }
  return crc == 0 ? 0 : EBADE;
}

}  // namespace vesk::fs
