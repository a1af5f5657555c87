#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk::fs {

// Stirs every bit of `key` into every bit of the result, so that keys which agree in their low bits
// or leave the same remainder (ids counted in steps, addresses of one subnet) still land far apart
// once taken modulo a table's size. A bijection: distinct keys never become equal. For tables keyed
// by numbers that come from outside, whose spread nobody promises.
constexpr uint64_t MixBits(uint64_t key) {
  constexpr uint64_t kFirstMultiplier = 0xbf58476d1ce4e5b9;
  constexpr uint64_t kSecondMultiplier = 0x94d049bb133111eb;
  constexpr int kFirstShift = 30;
  constexpr int kSecondShift = 27;
  constexpr int kLastShift = 31;
  key = (key ^ (key >> kFirstShift)) * kFirstMultiplier;
  key = (key ^ (key >> kSecondShift)) * kSecondMultiplier;
  return key ^ (key >> kLastShift);
}

// A cheaper stir for 32-bit keys, for tables that every request consults: multiplying by an odd
// number is a bijection too, and this one carries each bit into all the bits above it. Taken
// modulo a table size that is not a power of two, the high bits reach the remainder as well, so
// ids in steps of any stride still spread.
constexpr uint32_t MixBits32(uint32_t key) {
  constexpr uint32_t kGoldenRatio = 0x9E3779B1;
  return key * kGoldenRatio;
}

// MixBits() as the hash of an unordered container, whose buckets are the hash modulo their count.
struct MixedHash {
  size_t operator()(uint64_t key) const { return MixBits(key); }
};

}  // namespace vesk::fs
