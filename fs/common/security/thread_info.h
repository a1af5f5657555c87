// What each thread keeps for its cryptography. Not for other folders.
#pragma once

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>
#include <cryptopp/misc.h>
#include <cryptopp/osrng.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "fs/common/security/security.h"

namespace vesk::fs {

// One direction of AES-GCM, kept from envelope to envelope. A thread mostly stays with one session
// key, and expanding a key costs more than a small envelope does.
template <typename Cipher>
class KeyedCipher {
 public:
  Cipher& Start(const uint8_t* key, const uint8_t* iv) {
    if (keyed_ && CryptoPP::VerifyBufsEqual(key_, key, Security::kKeySize)) {
      cipher_.Resynchronize(iv, Security::kIvSize);
      return cipher_;
    }
    keyed_ = false;  // In case keying throws.
    cipher_.SetKeyWithIV(key, Security::kKeySize, iv, Security::kIvSize);
    std::copy_n(key, Security::kKeySize, key_.begin());
    keyed_ = true;
    return cipher_;
  }

 private:
  Cipher cipher_;
  CryptoPP::FixedSizeSecBlock<uint8_t, Security::kKeySize> key_;
  bool keyed_ = false;
};

// Made by Security::GetThreadSpecificSecurityInfo, and wiped and freed when its thread ends.
struct ThreadSpecificSecurityInfo {
  using Gcm = CryptoPP::GCM<CryptoPP::AES>;

  ThreadSpecificSecurityInfo();

  void ReseedAfterFork();
  // Copies the counter to `iv` and steps it.
  void TakeIv(uint8_t* iv);

  CryptoPP::AutoSeededRandomPool rng_;
  std::array<uint8_t, Security::kIvSize> cachedIV_;

  KeyedCipher<Gcm::Encryption> sealer_;
  KeyedCipher<Gcm::Decryption> opener_;

 private:
  void RestartIv();

  uint64_t generation_;  // The number of forks when the pool was last seeded.
};

}  // namespace vesk::fs
