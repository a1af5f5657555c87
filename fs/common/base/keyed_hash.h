#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vesk::fs {

// Hashes for tables whose keys a server, a stranger or a file chooses. A fixed hash, however well
// it mixes, lets anybody who reads it choose keys that share one bucket in every process, and make
// each lookup walk all of them. These hash under a secret drawn once per process, so keys that
// collide in one process scatter in the next, and finding ones that collide here means learning the
// secret first. Keys that only the calling program chooses (our call ids, pointers, handles) need
// none of this.

// The secret of the process: a key for SipHash, and random words for the container table's cheaper
// spread, one table for each byte of a 32-bit key. A forked child keeps its parent's, as it must:
// the tables that it inherits were filled under it.
struct HashSecret {
  static constexpr int kKeyBytes = 4;
  static constexpr int kByteValues = 256;

  uint64_t sipKey[2];
  uint32_t byteWords[kKeyBytes][kByteValues];
};

// Seeds it from the system's random source (getrandom). Only ProcessHashSecret() should need it.
HashSecret DrawHashSecret();
// Derives all of it from `seed`.
HashSecret HashSecretFrom(const uint64_t (&seed)[2]);

// Drawn on first use, which may come from any thread or static initializer; never destroyed, so it
// outlives every table. Thread-safe.
inline const HashSecret& ProcessHashSecret() {
  static const HashSecret secret = DrawHashSecret();
  return secret;
}

// SipHash (Aumasson and Bernstein) with `C` rounds for each 8-byte word and `D` to finish: a keyed
// function built so that nobody without the key can choose inputs whose outputs collide. The
// tables use 1-3, the reduced form that hash tables commonly take, which costs about 60% of 2-4 on
// names of some twenty bytes; 2-4 is there to check this code against the published values.
template <int C, int D>
class SipHash {
 public:
  explicit constexpr SipHash(const uint64_t (&key)[2])
      : v0_(key[0] ^ 0x736f6d6570736575),
        v1_(key[1] ^ 0x646f72616e646f6d),
        v2_(key[0] ^ 0x6c7967656e657261),
        v3_(key[1] ^ 0x7465646279746573) {}

  // Of `bytes` as a whole.
  static uint64_t Of(const uint64_t (&key)[2], std::string_view bytes) {
    SipHash hash(key);
    const char* at = bytes.data();
    size_t left = bytes.size();
    for (; left >= sizeof(uint64_t); left -= sizeof(uint64_t), at += sizeof(uint64_t)) {
      hash.Word(Load<uint64_t>(at));
    }
    return hash.Finish(bytes.size(), Tail(at, left, bytes.size()));
  }

  // Of the little-endian bytes of `words`, without laying them out.
  template <std::unsigned_integral... Words>
  static constexpr uint64_t OfWords(const uint64_t (&key)[2], Words... words) {
    SipHash hash(key);
    (hash.Word(uint64_t{words}), ...);
    return hash.Finish(sizeof(uint64_t) * sizeof...(words), 0);
  }

 private:
  static constexpr int kByte = 8;
  static constexpr int kLengthShift = 56;
  static constexpr uint64_t kFinal = 0xff;

  // The little-endian number in the bytes at `at`.
  template <std::unsigned_integral Word>
  static uint64_t Load(const char* at) {
    Word word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) {
      if constexpr (sizeof word == sizeof(uint64_t)) {
        word = __builtin_bswap64(word);
      } else {
        word = __builtin_bswap32(word);
      }
    }
    return word;
  }

  // The last `left` bytes of a message of `length`, fewer than a word, as a little-endian number.
  // Read in loads of fixed width: a copy of varying length goes to memory byte by byte, and the
  // load of the word that follows must wait for all of those stores.
  static uint64_t Tail(const char* at, size_t left, size_t length) {
    constexpr size_t kWord = sizeof(uint64_t);
    constexpr size_t kHalf = sizeof(uint32_t);
    if (left == 0) return 0;
    if (length >= kWord) return Load<uint64_t>(at + left - kWord) >> (kByte * (kWord - left));
    if (left >= kHalf) {
      return Load<uint32_t>(at) | Load<uint32_t>(at + left - kHalf) << (kByte * (left - kHalf));
    }
    const auto byte = [at](size_t i) {
      return uint64_t{static_cast<uint8_t>(at[i])} << (kByte * i);
    };
    return byte(0) | byte(left / 2) | byte(left - 1);
  }

  constexpr void Word(uint64_t word) {
    v3_ ^= word;
    for (int i = 0; i < C; ++i) Round();
    v0_ ^= word;
  }

  // `tail` holds the bytes past the last whole word.
  constexpr uint64_t Finish(size_t length, uint64_t tail) {
    Word(tail | uint64_t{length} << kLengthShift);
    v2_ ^= kFinal;
    for (int i = 0; i < D; ++i) Round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

  constexpr void Round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  uint64_t v0_, v1_, v2_, v3_;
};

using TableSipHash = SipHash<1, 3>;

// Under `secret`; tests pass another to see keys spread differently.
inline uint64_t KeyedHash(const HashSecret& secret, std::string_view bytes) {
  return TableSipHash::Of(secret.sipKey, bytes);
}
template <std::unsigned_integral... Words>
uint64_t KeyedHash(const HashSecret& secret, Words... words) {
  return TableSipHash::OfWords(secret.sipKey, uint64_t{words}...);
}

// Under the secret of the process: what the tables use.
inline uint64_t KeyedHash(std::string_view bytes) { return KeyedHash(ProcessHashSecret(), bytes); }
inline uint64_t KeyedHash(uint64_t word) { return KeyedHash(ProcessHashSecret(), word); }
inline uint64_t KeyedHash(uint64_t first, uint64_t second) {
  return KeyedHash(ProcessHashSecret(), first, second);
}

// KeyedHash() as the hash of an unordered container, whose buckets are the hash modulo their
// count.
struct KeyedHasher {
  size_t operator()(uint64_t key) const { return KeyedHash(key); }
  size_t operator()(std::string_view key) const { return KeyedHash(key); }
};

// One of `buckets` chains for a 32-bit key, for the one table where SipHash would cost too much
// (every call to a server first finds its container there). This is simple tabulation hashing: the
// exclusive or of one random word for each byte of the key. Its words being the secret, it is
// 3-independent, and for any set of keys chosen without the secret its chains are as short as
// those of a truly random hash, within a constant (Patrascu and Thorup, 2012). Keys in steps, which
// a multiplicative hash with a secret factor crowds into one chain for a few factors in a million,
// are no exception. It is linear over exclusive or, so an attacker able to see single collisions
// through timing could combine them; the table it serves holds a few thousand entries, which
// bounds what that could cost.
inline uint32_t KeyedBucket(const HashSecret& secret, uint32_t key, uint32_t buckets) {
  constexpr int kHalf = 32;
  constexpr int kByte = 8;
  const auto byte = [key](int i) { return static_cast<uint8_t>(key >> (kByte * i)); };
  const uint32_t spread = secret.byteWords[0][byte(0)] ^ secret.byteWords[1][byte(1)] ^
                          secret.byteWords[2][byte(2)] ^ secret.byteWords[3][byte(3)];
  return static_cast<uint32_t>((uint64_t{spread} * buckets) >> kHalf);  // Over [0, buckets).
}
inline uint32_t KeyedBucket(uint32_t key, uint32_t buckets) {
  return KeyedBucket(ProcessHashSecret(), key, buckets);
}

}  // namespace vesk::fs
