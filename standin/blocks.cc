/*
 * Compresses and expands blocks of kBlockBytes, with LZ4 and zlib from their libraries and LZF
 * written out here. CompressBlock and ExpandBlock pick the codec from the type, and a type other
 * than off, LZ4 and zlib goes to LZF. The expanders insist that the input is used up and yields
 * one whole block, so padded or truncated input gives nothing. Checksum shares no state with the
 * codecs.
 */
#include "standin/blocks.h"

#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace vesk::standin {
namespace {

// An LZF token starts with a byte whose top three bits are 0 for a run of literals, else the length
// of a copy less two. The other five hold the run's length, or the top of the distance, less one.
constexpr size_t kLzfLengthShift = 5;
constexpr size_t kLzfLowBits = 0x1f;
constexpr size_t kLzfLongCopy = 7;  // a further byte adds to the length
constexpr size_t kLzfMaxLiterals = 32;
constexpr size_t kLzfMinCopy = 3;
constexpr size_t kLzfMaxCopy = 264;

// The control byte is the run's length less one, so 40 literals go out as a byte 31 with 32 of
// them, then a byte 7 with the other 8.
void AppendLzfLiterals(std::string& out, std::string_view literals) {
  for (size_t i = 0; i < literals.size(); i += kLzfMaxLiterals) {
    const std::string_view run = literals.substr(i, kLzfMaxLiterals);
    out += static_cast<char>(run.size() - 1);
    out += run;
  }
}

// Takes distances of 1 to 8192 and lengths of 3 to 264. A copy of 20 bytes from 300 back becomes
// 0xe1, 11 and 43: code 7 over the top bits of 299, then 20 - 9, then the low byte of 299.
void AppendLzfCopy(std::string& out, size_t distance, size_t length) {
  const size_t code = std::min(length - 2, kLzfLongCopy);
  out += static_cast<char>(code << kLzfLengthShift | (distance - 1) >> 8);
  if (code == kLzfLongCopy) out += static_cast<char>(length - 2 - kLzfLongCopy);
  out += static_cast<char>(distance - 1);
}

std::string CompressLzf(std::string_view block) {
  std::string out;
  std::unordered_map<std::string_view, size_t> first_seen;
  size_t literals = 0;
  for (size_t at = 0; at + kLzfMinCopy <= block.size();) {
    // emplace keeps an existing entry, so this yields the first position of these three bytes, or
    // `at` itself when they are new. The keys are views into `block`.
    const size_t earlier = first_seen.emplace(block.substr(at, kLzfMinCopy), at).first->second;
    if (earlier == at) {
      ++at;
      continue;
    }
    // The copy may run past `at` into its own output, so a run of one byte becomes a literal and
    // overlapping copies.
    const size_t limit = std::min(kLzfMaxCopy, block.size() - at);
    size_t length = kLzfMinCopy;
    while (length < limit && block[earlier + length] == block[at + length]) ++length;
    AppendLzfLiterals(out, block.substr(literals, at - literals));
    AppendLzfCopy(out, at - earlier, length);
    literals = at += length;
  }
  AppendLzfLiterals(out, block.substr(literals));
  return out;
}

std::optional<std::string> ExpandLzf(std::string_view in) {
  std::vector<char> out;
  size_t at = 0;
  // Reading past the end yields zeros, and shows in `at` afterwards.
  const auto next = [&]() -> size_t { return at++ < in.size() ? uint8_t(in[at - 1]) : 0; };
  while (at < in.size() && out.size() < kBlockBytes) {
    const size_t control = next();
    size_t code = control >> kLzfLengthShift;
    if (code == 0) {
      for (size_t i = 0; i <= control; ++i) out.push_back(static_cast<char>(next()));
      continue;
    }
    if (code == kLzfLongCopy) code += next();
    const size_t distance = ((control & kLzfLowBits) << 8 | next()) + 1;
    if (distance > out.size()) return std::nullopt;
    // One byte at a time, since a distance shorter than the length repeats bytes that this same
    // loop has just appended.
    for (size_t i = 0; i < code + 2; ++i) out.push_back(out[out.size() - distance]);
  }
  if (at != in.size() || out.size() != kBlockBytes) return std::nullopt;
  return std::string(out.begin(), out.end());
}

std::string CompressLz4(std::string_view block) {
  std::string out(LZ4_COMPRESSBOUND(kBlockBytes), '\0');
  out.resize(LZ4_compress_default(block.data(), out.data(), static_cast<int>(block.size()),
                                  static_cast<int>(out.size())));
  return out;
}

std::optional<std::string> ExpandLz4(std::string_view in) {
  std::string out(kBlockBytes, '\0');
  const int length =
      LZ4_decompress_safe(in.data(), out.data(), static_cast<int>(in.size()), kBlockBytes);
  if (length != kBlockBytes) return std::nullopt;
  return out;
}

std::string CompressZlib(std::string_view block) {
  uLongf length = compressBound(block.size());
  std::string out(length, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &length,
           reinterpret_cast<const Bytef*>(block.data()), block.size());
  return out.substr(0, length);
}

std::optional<std::string> ExpandZlib(std::string_view in) {
  std::string out(kBlockBytes, '\0');
  uLongf length = out.size();
  uLong consumed = in.size();
  // uncompress2 sets `consumed` to the bytes it really read, which shows up anything that trails
  // the stream.
  const int result = uncompress2(reinterpret_cast<Bytef*>(out.data()), &length,
                                 reinterpret_cast<const Bytef*>(in.data()), &consumed);
  if (result != Z_OK || consumed != in.size() || length != kBlockBytes) return std::nullopt;
  return out;
}

}  // namespace

uint32_t Checksum(std::string_view bytes, size_t position) {
  uint32_t sum = 0;
  // Bytes 01 02 from position 3 land in lanes 3 and 0 and give 0x01000002. The sums of adjoining
  // parts of a stream therefore XOR to the sum of the whole.
  for (uint8_t byte : bytes) sum ^= uint32_t{byte} << 8 * (position++ % 4);
  return sum;
}

std::optional<std::string> CompressBlock(fs::FileCompressionType type, std::string_view block) {
  if (type == fs::FCT_OFF) return std::nullopt;
  std::string out = type == fs::FCT_LZ4    ? CompressLz4(block)
                    : type == fs::FCT_ZLIB ? CompressZlib(block)
                                           : CompressLzf(block);
  // For a whole block the limit is 8192 - 1024 = 7168 bytes, and a result of just that size is
  // still kept.
  if (out.size() > block.size() - block.size() / 8) return std::nullopt;
  return out;
}

std::optional<std::string> ExpandBlock(fs::FileCompressionType type, std::string_view compressed) {
  if (type == fs::FCT_OFF) return std::nullopt;
  if (type == fs::FCT_LZ4) return ExpandLz4(compressed);
  return type == fs::FCT_ZLIB ? ExpandZlib(compressed) : ExpandLzf(compressed);
}

}  // namespace vesk::standin
