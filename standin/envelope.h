// AES-256-GCM envelopes (16-byte IV, ciphertext, 16-byte tag) on OpenSSL, so that the stand-in
// shares no cipher code with the library. Keys are strings of 32 bytes. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::standin {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kEnvelopeOverhead = 32;

std::string RandomKey();

// An empty plaintext has an empty envelope.
std::string Seal(std::string_view key, std::string_view plaintext);

// Nothing when the key is wrong or the envelope was altered.
std::optional<std::string> Unseal(std::string_view key, std::string_view envelope);

}  // namespace vesk::standin
