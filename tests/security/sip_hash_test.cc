/*
 * Hashes 65 messages, of 0 to 64 bytes, under one fixed key with both hashes and expects equal
 * words, once for 2-4 rounds and once for 1-3.
 */
#include <cryptopp/siphash.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fs/common/base/keyed_hash.h"

namespace vesk::fs {
namespace {

// The tables' hash is our own, for speed; the cryptographic library's is the reference.
template <int C, int D>
void ExpectTheLibrarysValues() {
  // In little-endian order these words are the bytes 00 to 0f, the same key that keyBytes spells
  // out.
  constexpr uint64_t kKey[2] = {0x0706050403020100, 0x0f0e0d0c0b0a0908};
  constexpr size_t kLongest = 64;
  CryptoPP::byte keyBytes[sizeof kKey];
  for (size_t i = 0; i < sizeof keyBytes; ++i) keyBytes[i] = static_cast<CryptoPP::byte>(i);
  std::string message;
  for (size_t length = 0; length <= kLongest; ++length) {
    CryptoPP::SipHash<C, D, false> reference(keyBytes, sizeof keyBytes);
    reference.Update(reinterpret_cast<const CryptoPP::byte*>(message.data()), message.size());
    CryptoPP::byte digest[sizeof(uint64_t)];
    reference.TruncatedFinal(digest, sizeof digest);
    uint64_t expected = 0;
    for (size_t i = 0; i < sizeof digest; ++i) expected |= uint64_t{digest[i]} << (8 * i);
    EXPECT_EQ((SipHash<C, D>::Of(kKey, message)), expected) << length;
    // Each position gets a byte of its own, a0 to df in the messages checked, so bytes taken in a
    // wrong order show, and so does a sign-extended char.
    message.push_back(static_cast<char>(0xa0 + length));
  }
}

TEST(SipHash, AgreesWithTheCryptographicLibraryOnMessagesOfEveryLengthUpTo64) {
  ExpectTheLibrarysValues<2, 4>();
  ExpectTheLibrarysValues<1, 3>();
}

}  // namespace
}  // namespace vesk::fs
