// The envelope and the file entries made a second way, with OpenSSL, and small byte helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fs/proto/security.pb.h"

namespace vesk::test {

inline const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}
inline uint8_t* MutableBytes(std::string& text) { return reinterpret_cast<uint8_t*>(text.data()); }

// The bytes first, first + 1 and so on.
std::string Counting(uint8_t first, size_t size);
fs::Key KeyOf(std::string bytes);

// Seals under the IV a0 to af. Unlike the library, it gives an empty text a whole envelope.
std::string ReferenceSeal(std::string_view key, std::string_view plain);
std::optional<std::string> ReferenceOpen(std::string_view key, std::string_view envelope);
std::string ToBase64(std::string_view bytes);

}  // namespace vesk::test
