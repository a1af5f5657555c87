// What this folder and the security natives share in using Crypto++. Not for headers.
#pragma once

#include <cryptopp/secblock.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string_view>

namespace vesk::fs {

// Working room for bytes that hold a key: on the stack unless they are many, and wiped afterwards.
using SecretBuffer = CryptoPP::SecBlockWithHint<uint8_t, 8192>;

inline const uint8_t* BytesOf(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// The result of `step`, or an error number in place of what Crypto++ throws.
template <typename Step>
[[nodiscard]] int WithoutExceptions(Step step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const CryptoPP::Exception&) {
    return EINVAL;
  }
}

}  // namespace vesk::fs
