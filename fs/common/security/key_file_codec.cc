// The codec of the entries in ticket and key files.

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>

#include "fs/common/base/install_dir.h"
#include "fs/common/security/crypto_support.h"
#include "fs/common/security/entry_file.h"
#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"

namespace vesk::fs {
namespace {

constexpr char kCodecKeyFile[] = "conf/keyfile-codec.key";

// Base64 writes each group of three bytes as four characters, and pads the last group.
constexpr int kGroupBytes = 3;
constexpr int kGroupChars = 4;
constexpr int kMaxPadding = 2;

constexpr int kHexDigitsPerByte = 2;

// Null unless `digits` are exactly the hexadecimal digits of a key.
std::unique_ptr<Key> ParseHexKey(std::string_view digits) {
  if (digits.size() != size_t{Security::kKeySize} * kHexDigitsPerByte) return nullptr;
  auto key = std::make_unique<Key>();
  for (; !digits.empty(); digits.remove_prefix(kHexDigitsPerByte)) {
    const char* end = digits.data() + kHexDigitsPerByte;
    uint8_t byte = 0;
    if (std::from_chars(digits.data(), end, byte, /*base=*/16).ptr != end) return nullptr;
    key->mutable_key()->push_back(static_cast<char>(byte));
  }
  return key;
}

std::unique_ptr<Key> ReadCodecKey() {
  const std::string path = InstallPath(kCodecKeyFile);
  EntryFile file(path.c_str());
  std::unique_ptr<Key> key;
  if (file.NextLine() && file.secondToken().empty()) key = ParseHexKey(file.firstToken());

  static std::atomic<bool> reported = false;
  if (key == nullptr && !reported.exchange(true)) {
    SecurityError("Cannot read the codec key from %s: %s\n", path.c_str(),
                  file.error() != 0 ? std::strerror(file.error()) : "not 64 hexadecimal digits");
  }
  return key;
}

// Null while the installation has none. Threads that race to read it agree on the first result.
const Key* CodecKey() {
  static std::atomic<const Key*> kept = nullptr;
  const Key* known = kept;
  if (known != nullptr) return known;
  std::unique_ptr<Key> fresh = ReadCodecKey();
  return kept.compare_exchange_strong(known, fresh.get()) ? fresh.release() : known;
}

int64_t EncodedLength(int64_t dataLength) {
  if (dataLength == 0) return 0;
  const int64_t envelopeLength = dataLength + Security::kEnvelopeOverhead;
  return (envelopeLength + kGroupBytes - 1) / kGroupBytes * kGroupChars;
}

// Passes `in` through a Base64 encoder or decoder, and returns how many bytes `out` received.
int Convert(CryptoPP::BufferedTransformation&& filter, const uint8_t* in, int inLen, uint8_t* out,
            int outLen) {
  filter.Put(in, inLen);
  filter.MessageEnd();
  return static_cast<int>(filter.Get(out, outLen));
}

}  // namespace

int Security::GetKeyForKeyFile(Key* key) {
  const Key* codecKey = CodecKey();
  if (codecKey == nullptr) return ENOKEY;
  *key = *codecKey;
  return 0;
}

int Security::GetEncodedLengthForKeyFileData(int len) {
  return static_cast<int>(EncodedLength(len));
}

int Security::GetDecodedLengthForKeyFileData(const uint8_t* encoded, int len) {
  int padding = 0;
  while (padding < std::min(len, kMaxPadding) && encoded[len - 1 - padding] == '=') ++padding;
  return GetDecryptedSize(len / kGroupChars * kGroupBytes - padding);
}

int Security::EncodeDataForWritingToKeyFile(const uint8_t* data, int len, uint8_t* out, int outLen,
                                            int* encodedLength) {
  if (len < 0) return EINVAL;
  if (outLen < EncodedLength(len)) return ENOSPC;
  const Key* key = CodecKey();
  if (key == nullptr) return ENOKEY;

  return WithoutExceptions([&] {
    const int size = GetEncryptedSize(len);
    SecretBuffer envelope(size);
    if (const int err = Encrypt(key, data, len, envelope.data(), size, nullptr)) return err;
    const int written = Convert(CryptoPP::Base64Encoder(nullptr, /*insertLineBreaks=*/false),
                                envelope.data(), size, out, outLen);
    if (encodedLength != nullptr) *encodedLength = written;
    return 0;
  });
}

int Security::DecodeDataFromKeyFile(const uint8_t* encoded, int len, uint8_t* out, int outLen,
                                    int* decodedLength) {
  if (len < 0) return EINVAL;
  if (outLen < GetDecodedLengthForKeyFileData(encoded, len)) return ENOSPC;
  const Key* key = CodecKey();
  if (key == nullptr) return ENOKEY;

  return WithoutExceptions([&] {
    SecretBuffer envelope(len);
    const int size = Convert(CryptoPP::Base64Decoder(), encoded, len, envelope.data(), len);
    // A text of nothing but foreign characters must not pass for the empty envelope.
    if (len > 0 && size < kEnvelopeOverhead) return EINVAL;
    return Decrypt(key, envelope.data(), size, out, outLen, decodedLength);
  });
}

}  // namespace vesk::fs
