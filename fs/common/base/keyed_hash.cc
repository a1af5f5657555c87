#include "fs/common/base/keyed_hash.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace vesk::fs {
namespace {

// False only where the system has no getrandom(), which is older than anything we support.
bool ReadRandom(void* into, size_t size) {
  auto* at = static_cast<uint8_t*>(into);
  while (size > 0) {
    const ssize_t got = getrandom(at, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

// Weaker than the random source, but it still differs between processes and runs.
void FromTheClockAndPlace(uint64_t (&seed)[2]) {
  constexpr uint64_t kFixedKey[2] = {0x5b1d3b5c4e1f2a97, 0x0c6a8d2e7f391b45};
  const auto now =
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  const auto wall =
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  const auto place = reinterpret_cast<uintptr_t>(&seed);  // Moved by address-space randomisation.
  const auto pid = static_cast<uint64_t>(getpid());
  for (uint64_t i = 0; i < std::size(seed); ++i) {
    seed[i] = SipHash<2, 4>::OfWords(kFixedKey, now, wall, uint64_t{place}, pid, i);
  }
}

}  // namespace

HashSecret HashSecretFrom(const uint64_t (&seed)[2]) {
  // SipHash is a pseudo-random function, so its outputs for a counter are as good as random words
  // to anybody without the seed.
  HashSecret secret;
  uint64_t counter = 0;
  for (uint64_t& word : secret.sipKey) word = SipHash<2, 4>::OfWords(seed, counter++);
  for (auto& words : secret.byteWords) {
    for (uint32_t& word : words)
      word = static_cast<uint32_t>(SipHash<2, 4>::OfWords(seed, counter++));
  }
  return secret;
}

HashSecret DrawHashSecret() {
  uint64_t seed[2];
  if (!ReadRandom(seed, sizeof seed)) FromTheClockAndPlace(seed);
  return HashSecretFrom(seed);
}

}  // namespace vesk::fs
