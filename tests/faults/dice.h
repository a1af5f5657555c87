#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>

namespace vesk::test {

// Random choices that depend only on the numbers given at the start. Cheap to make; for one thread.
class Dice {
 public:
  Dice(std::initializer_list<uint64_t> seeds) {
    for (const uint64_t seed : seeds) state_ = Next() ^ seed;
  }

  size_t Below(size_t limit) { return Next() % limit; }
  bool OneIn(size_t cases) { return Below(cases) == 0; }
  // From 1 to `limit`, and mostly far below it.
  size_t Length(size_t limit) { return 1 + Below(1 + Below(limit)); }

  template <class Range>
  const auto& Pick(const Range& range) {
    return range[Below(std::size(range))];
  }

 private:
  uint64_t Next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    const uint64_t mixed = (state_ ^ state_ >> 32) * 0xd6e8feb86659fd93u;
    return mixed ^ mixed >> 32;
  }

  uint64_t state_ = 0;
};

}  // namespace vesk::test
