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

// MixBits() as the hash of an unordered container, whose buckets are the hash modulo their count.
struct MixedHash {
  size_t operator()(uint64_t key) const { return MixBits(key); }
};

}  // namespace vesk::fs
