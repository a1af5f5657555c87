// What each thread keeps for its cryptography. Not for other folders.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/osrng.h>

#include <array>
#include <cstdint>

#include "fs/common/security/security.h"

namespace vesk::fs {

// Made by Security::GetThreadSpecificSecurityInfo, and wiped and freed when its thread ends.
struct ThreadSpecificSecurityInfo {
  using Gcm = CryptoPP::GCM<CryptoPP::AES>;

  ThreadSpecificSecurityInfo();

  void ReseedAfterFork();
  // Copies the counter to `iv` and steps it.
  void TakeIv(uint8_t* iv);

  CryptoPP::AutoSeededRandomPool rng_;
  std::array<uint8_t, Security::kIvSize> cachedIV_;

  // Keyed afresh for every envelope. They are kept for their buffers: allocating and wiping those
  // would be a quarter of the cost of a small envelope.
  Gcm::Encryption sealer_;
  Gcm::Decryption opener_;

 private:
  void RestartIv();

  uint64_t generation_;  // The number of forks when the pool was last seeded.
};

}  // namespace vesk::fs
