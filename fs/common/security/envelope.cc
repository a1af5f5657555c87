// The envelope: IV, AES-256-GCM ciphertext and tag, made and opened in the caller's own areas.

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

#include <algorithm>
#include <climits>
#include <span>

#include "fs/common/security/crypto_support.h"
#include "fs/common/security/security.h"

namespace vesk::fs {
namespace {

using Gcm = CryptoPP::GCM<CryptoPP::AES>;

// Walks through an array of areas. Its user has checked that they hold all that is taken.
class AreaCursor {
 public:
  explicit AreaCursor(const iovec* areas) : next_(areas) {}

  // The next contiguous bytes: at least one, at most `limit`.
  std::span<uint8_t> Take(size_t limit) {
    for (; rest_.empty(); ++next_) rest_ = {static_cast<uint8_t*>(next_->iov_base), next_->iov_len};
    const std::span<uint8_t> run = rest_.first(std::min(limit, rest_.size()));
    rest_ = rest_.subspan(run.size());
    return run;
  }

  // Calls `visit(run)` for each contiguous part of the next `length` bytes.
  void ForEachRun(size_t length, auto visit) {
    while (length > 0) {
      const std::span<uint8_t> run = Take(length);
      visit(run);
      length -= run.size();
    }
  }

  void Read(uint8_t* to, size_t length) {
    ForEachRun(length, [&](auto run) { to = std::copy(run.begin(), run.end(), to); });
  }

  void Write(const uint8_t* from, size_t length) {
    ForEachRun(length, [&](auto run) {
      std::copy_n(from, run.size(), run.begin());
      from += run.size();
    });
  }

 private:
  const iovec* next_;
  std::span<uint8_t> rest_;
};

// The bytes in all the areas, or -1 when one's length was made from a negative number.
int64_t TotalLength(const iovec* areas, int count) {
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    const auto length = static_cast<int64_t>(areas[i].iov_len);
    if (length < 0) return -1;
    total += std::min(length, INT64_MAX - total);
  }
  return total;
}

iovec AreaOf(const uint8_t* buffer, int length) {
  return {const_cast<uint8_t*>(buffer), static_cast<size_t>(length)};
}

int LengthOf(const Key* key) { return static_cast<int>(key->key().size()); }

void Transform(CryptoPP::StreamTransformation& cipher, AreaCursor& in, AreaCursor& out,
               size_t length) {
  in.ForEachRun(length, [&](std::span<uint8_t> source) {
    out.ForEachRun(source.size(), [&](std::span<uint8_t> target) {
      cipher.ProcessData(target.data(), source.data(), target.size());
      source = source.subspan(target.size());
    });
  });
}

int Seal(const uint8_t* key, AreaCursor in, AreaCursor out, int plainLength) {
  uint8_t iv[Security::kIvSize];
  Security::GetAndUpdateIV(iv, plainLength);
  Gcm::Encryption cipher;
  cipher.SetKeyWithIV(key, Security::kKeySize, iv, sizeof iv);
  out.Write(iv, sizeof iv);

  Transform(cipher, in, out, plainLength);

  uint8_t tag[Security::kTagSize];
  cipher.TruncatedFinal(tag, sizeof tag);
  out.Write(tag, sizeof tag);
  return 0;
}

int Open(const uint8_t* key, AreaCursor in, AreaCursor out, int plainLength) {
  uint8_t iv[Security::kIvSize];
  in.Read(iv, sizeof iv);
  Gcm::Decryption cipher;
  cipher.SetKeyWithIV(key, Security::kKeySize, iv, sizeof iv);

  Transform(cipher, in, out, plainLength);

  // Crypto++ would accept a shorter tag, down to none at all.
  uint8_t tag[Security::kTagSize];
  in.Read(tag, sizeof tag);
  return cipher.TruncatedVerify(tag, sizeof tag) ? 0 : EINVAL;
}

int Succeed(int length, int* reportedLength) {
  if (reportedLength != nullptr) *reportedLength = length;
  return 0;
}

}  // namespace

int Security::Encrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                      const iovec* outIov, int outIovLen, int* encryptedLength) {
  const int64_t length = TotalLength(inIov, inIovLen);
  const int64_t room = TotalLength(outIov, outIovLen);
  if (length < 0 || room < 0) return EINVAL;
  if (length == 0) return Succeed(0, encryptedLength);
  if (room - kEnvelopeOverhead < length) return ENOSPC;
  if (keyLen != kKeySize || length > kMaxPlainTextSize || outIov[0].iov_len < kIvSize) {
    return EINVAL;
  }

  const int plainLength = static_cast<int>(length);
  const int err = WithoutExceptions(
      [&] { return Seal(key, AreaCursor(inIov), AreaCursor(outIov), plainLength); });
  return err != 0 ? err : Succeed(GetEncryptedSize(plainLength), encryptedLength);
}

int Security::Decrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                      const iovec* outIov, int outIovLen, int* decryptedLength) {
  const int64_t length = TotalLength(inIov, inIovLen);
  const int64_t room = TotalLength(outIov, outIovLen);
  if (length < 0 || length > INT_MAX || room < 0) return EINVAL;
  if (length == 0) return Succeed(0, decryptedLength);
  const int plainLength = GetDecryptedSize(static_cast<int>(length));
  if (room < plainLength) return ENOSPC;
  if (inIov[0].iov_len <= kIvSize || keyLen != kKeySize || plainLength < 0) return EINVAL;

  const int err = WithoutExceptions(
      [&] { return Open(key, AreaCursor(inIov), AreaCursor(outIov), plainLength); });
  return err != 0 ? err : Succeed(plainLength, decryptedLength);
}

int Security::Encrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                      uint8_t* outBuf, int outBufLen, int* encryptedLength) {
  const iovec in = AreaOf(inBuf, inBufLen);
  const iovec out = AreaOf(outBuf, outBufLen);
  return Encrypt(key, keyLen, &in, 1, &out, 1, encryptedLength);
}

int Security::Encrypt(const Key* key, const iovec* inIov, int inIovLen, const iovec* outIov,
                      int outIovLen, int* encryptedLength) {
  return Encrypt(BytesOf(key->key()), LengthOf(key), inIov, inIovLen, outIov, outIovLen,
                 encryptedLength);
}

int Security::Encrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                      int outBufLen, int* encryptedLength) {
  return Encrypt(BytesOf(key->key()), LengthOf(key), inBuf, inBufLen, outBuf, outBufLen,
                 encryptedLength);
}

int Security::Decrypt(const uint8_t* key, int keyLen, const uint8_t* inBuf, int inBufLen,
                      uint8_t* outBuf, int outBufLen, int* decryptedLength) {
  const iovec in = AreaOf(inBuf, inBufLen);
  const iovec out = AreaOf(outBuf, outBufLen);
  return Decrypt(key, keyLen, &in, 1, &out, 1, decryptedLength);
}

int Security::Decrypt(const Key* key, const iovec* inIov, int inIovLen, const iovec* outIov,
                      int outIovLen, int* decryptedLength) {
  return Decrypt(BytesOf(key->key()), LengthOf(key), inIov, inIovLen, outIov, outIovLen,
                 decryptedLength);
}

int Security::Decrypt(const Key* key, const uint8_t* inBuf, int inBufLen, uint8_t* outBuf,
                      int outBufLen, int* decryptedLength) {
  return Decrypt(BytesOf(key->key()), LengthOf(key), inBuf, inBufLen, outBuf, outBufLen,
                 decryptedLength);
}

}  // namespace vesk::fs
