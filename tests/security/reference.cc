/*
 * Builds and opens the same envelope with OpenSSL's AES-256-GCM, as a second opinion for the
 * tests. ReferenceSeal and ReferenceOpen split or join IV, text and tag, and both leave the cipher
 * work to RunGcm. The other functions make patterned bytes, keys and Base64 text.
 */
#include "tests/security/reference.h"

#include <openssl/evp.h>

#include <memory>
#include <numeric>

namespace vesk::test {
namespace {

constexpr int kIvSize = 16;
constexpr int kTagSize = 16;

// Transforms `text` in place. Sealing fills `tag`; opening returns whether it matches.
bool RunGcm(bool seal, std::string_view key, std::string_view iv, std::string& text,
            std::string& tag) {
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> owner(EVP_CIPHER_CTX_new(),
                                                                              EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX* context = owner.get();
  int written = 0;
  // The order matters: the cipher is chosen first, then the IV length, and only then key and IV
  // are given. Opening needs the tag before the final step, which compares it; sealing can fetch
  // it only afterwards. The first failure ends the chain with false.
  return EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, seal) &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr) &&
         EVP_CipherInit_ex(context, nullptr, nullptr, Bytes(key), Bytes(iv), seal) &&
         EVP_CipherUpdate(context, MutableBytes(text), &written, Bytes(text), text.size()) &&
         (seal || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data())) &&
         EVP_CipherFinal_ex(context, MutableBytes(text), &written) &&
         (!seal || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data()));
}

}  // namespace

std::string Counting(uint8_t first, size_t size) {
  std::string bytes(size, '\0');
  // The uint8_t counter wraps from 255 to 0, so longer patterns repeat every 256 bytes.
  std::iota(MutableBytes(bytes), MutableBytes(bytes) + size, first);
  return bytes;
}

fs::Key KeyOf(std::string bytes) {
  fs::Key key;
  key.set_key(std::move(bytes));
  return key;
}

std::string ReferenceSeal(std::string_view key, std::string_view plain) {
  const std::string iv = Counting(0xa0, kIvSize);
  std::string text(plain);
  std::string tag(kTagSize, '\0');
  if (!RunGcm(/*seal=*/true, key, iv, text, tag)) std::abort();
  return iv + text + tag;
}

std::optional<std::string> ReferenceOpen(std::string_view key, std::string_view envelope) {
  // Keeps the subtraction below from wrapping. An envelope of 35 bytes leaves 3 for the text.
  if (envelope.size() < kIvSize + kTagSize) return std::nullopt;
  std::string text(envelope.substr(kIvSize, envelope.size() - kIvSize - kTagSize));
  std::string tag(envelope.substr(envelope.size() - kTagSize));
  if (!RunGcm(/*seal=*/false, key, envelope.substr(0, kIvSize), text, tag)) return std::nullopt;
  return text;
}

std::string ToBase64(std::string_view bytes) {
  // Base64 writes 4 characters per 3 bytes begun, and a zero byte: 32 bytes need 45, and there is
  // room for 68. The returned length omits the zero, so resize drops it.
  std::string text(bytes.size() * 2 + 4, '\0');
  text.resize(EVP_EncodeBlock(MutableBytes(text), Bytes(bytes), bytes.size()));
  return text;
}

}  // namespace vesk::test
