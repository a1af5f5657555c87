/*
 * Hashes a byte span in one call with a new Crypto++ object, so calls share no state.
 */
#include "fs/common/security/sha256.h"

#include <cryptopp/sha.h>

namespace vesk::fs {

Sha256Digest Sha256(std::span<const uint8_t> data) {
  Sha256Digest digest;
  CryptoPP::SHA256().CalculateDigest(digest.data(), data.data(), data.size());
  return digest;
}

}  // namespace vesk::fs
