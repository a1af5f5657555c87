// The envelope: IV, AES-256-GCM ciphertext and tag, made and opened in the caller's own areas.

#include <algorithm>
#include <climits>

#include "fs/common/security/crypto_support.h"
#include "fs/common/security/security.h"
#include "fs/common/security/thread_info.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {
namespace {

// The bytes in all the areas, saturating, or -1 when a length was made from a negative number.
int64_t CheckedLength(const iovec* areas, int count) {
  int64_t total = 0;
  for (int i = 0; i < count; ++i) {
    // A length above INT64_MAX turns negative here: an int of -1 that AreaOf widened to size_t
    // comes back as -1.
    const auto length = static_cast<int64_t>(areas[i].iov_len);
    if (length < 0) return -1;
    // Adds no more than the headroom left, so the sum stops at INT64_MAX and cannot wrap to a
    // small or negative total that would pass the callers' checks.
    total += std::min(length, INT64_MAX - total);
  }
  return total;
}

iovec AreaOf(const uint8_t* buffer, int length) {
  return {const_cast<uint8_t*>(buffer), static_cast<size_t>(length)};
}

uint8_t* StartOf(const iovec& area) { return static_cast<uint8_t*>(area.iov_base); }

int LengthOf(const Key* key) { return static_cast<int>(key->key().size()); }

// Passes `length` bytes through the cipher, however the two sides are cut into areas.
void Transform(CryptoPP::StreamTransformation& cipher, IOVHandler& in, int inOffset,
               IOVHandler& out, int outOffset, int length) {
  // The outer walk yields the input's pieces and the inner one spreads each over the output, with
  // `outOffset` carrying on from piece to piece. Input areas of 10 and 6 bytes, sealed into areas
  // of 20 and 28, reach the cipher as 4, 6 and 6 bytes, while `outOffset` goes from 16 to 20, 26
  // and 32.
  in.Walk(inOffset, length, [&](const iovec& piece) {
    const uint8_t* source = StartOf(piece);
    return out.Walk(outOffset, static_cast<int>(piece.iov_len), [&](const iovec& target) {
      cipher.ProcessData(StartOf(target), source, target.iov_len);
      source += target.iov_len;
      outOffset += static_cast<int>(target.iov_len);
      return true;
    });
  });
}

// In these two, `iv` is the start of the envelope's first area.

int Seal(const uint8_t* key, uint8_t* iv, IOVHandler& in, IOVHandler& out, int plainLength) {
  ThreadSpecificSecurityInfo* thread = Security::GetThreadSpecificSecurityInfo();
  // Writes the IV straight into the output and steps the thread's counter before the cipher runs,
  // so an attempt that fails later still uses up its IV.
  thread->TakeIv(iv);
  auto& cipher = thread->sealer_.Start(key, iv);
  Transform(cipher, in, 0, out, Security::kIvSize, plainLength);

  // The tag is made aside because the output may cut its 16 bytes across areas, which CopyIn
  // handles.
  uint8_t tag[Security::kTagSize];
  cipher.TruncatedFinal(tag, sizeof tag);
  out.CopyIn(tag, sizeof tag, Security::kIvSize + plainLength);
  return 0;
}

int Open(const uint8_t* key, const uint8_t* iv, IOVHandler& in, IOVHandler& out, int plainLength) {
  auto& cipher = Security::GetThreadSpecificSecurityInfo()->opener_.Start(key, iv);
  // The tag covers the whole ciphertext, so it can be checked only after the plaintext has been
  // written to `out`.
  Transform(cipher, in, Security::kIvSize, out, 0, plainLength);

  // Crypto++ would accept a shorter tag, down to none at all.
  uint8_t tag[Security::kTagSize];
  in.CopyOut(tag, sizeof tag, Security::kIvSize + plainLength);
  return cipher.TruncatedVerify(tag, sizeof tag) ? 0 : EINVAL;
}

int Succeed(int length, int* reportedLength) {
  if (reportedLength != nullptr) *reportedLength = length;
  return 0;
}

}  // namespace

int Security::Encrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                      const iovec* outIov, int outIovLen, int* encryptedLength) {
  const int64_t length = CheckedLength(inIov, inIovLen);
  const int64_t room = CheckedLength(outIov, outIovLen);
  if (length < 0 || room < 0) return EINVAL;
  if (length == 0) return Succeed(0, encryptedLength);
  // Subtracts from `room` instead of adding to `length`, which may be INT64_MAX and would
  // overflow. For 100 bytes of plaintext, room for 131 gives 99 and fails, while 132 passes.
  if (room - kEnvelopeOverhead < length) return ENOSPC;
  // The room check has shown that there is at least one output area, so `outIov[0]` may be read.
  // It must hold the whole IV, since Seal writes that through one pointer.
  if (keyLen != kKeySize || length > kMaxPlainTextSize || outIov[0].iov_len < kIvSize) {
    return EINVAL;
  }

  const int plainLength = static_cast<int>(length);
  IOVHandler in(inIov, inIovLen, plainLength);
  IOVHandler out(outIov, outIovLen, GetEncryptedSize(plainLength));
  const int err =
      WithoutExceptions([&] { return Seal(key, StartOf(outIov[0]), in, out, plainLength); });
  return err != 0 ? err : Succeed(GetEncryptedSize(plainLength), encryptedLength);
}

int Security::Decrypt(const uint8_t* key, int keyLen, const iovec* inIov, int inIovLen,
                      const iovec* outIov, int outIovLen, int* decryptedLength) {
  const int64_t length = CheckedLength(inIov, inIovLen);
  const int64_t room = CheckedLength(outIov, outIovLen);
  if (length < 0 || length > INT_MAX || room < 0) return EINVAL;
  if (length == 0) return Succeed(0, decryptedLength);
  // An input of 1 to 31 bytes gives a negative size, such as -12 for 20. That passes the room
  // check and is refused by the test after it.
  const int plainLength = GetDecryptedSize(static_cast<int>(length));
  if (room < plainLength) return ENOSPC;
  if (inIov[0].iov_len <= kIvSize || keyLen != kKeySize || plainLength < 0) return EINVAL;

  IOVHandler in(inIov, inIovLen, static_cast<int>(length));
  IOVHandler out(outIov, outIovLen, plainLength);
  const int err =
      WithoutExceptions([&] { return Open(key, StartOf(inIov[0]), in, out, plainLength); });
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
  // A key of the wrong size is passed on as it is, and the overload on areas refuses it unless the
  // input is empty.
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
  // Goes through the buffer overload and from there to the one on areas, where the checks are
  // made.
  return Decrypt(BytesOf(key->key()), LengthOf(key), inBuf, inBufLen, outBuf, outBufLen,
                 decryptedLength);
}

}  // namespace vesk::fs
