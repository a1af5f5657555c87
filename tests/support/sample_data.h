#pragma once

#include <cstddef>
#include <string>

namespace vesk::test {

// Bytes that no codec can shrink; the same for the same seed.
std::string RandomBytes(size_t size, unsigned seed = 1);

// Words that every codec shrinks to about half; the same for the same seed.
std::string SampleText(size_t size, unsigned seed = 1);

}  // namespace vesk::test
