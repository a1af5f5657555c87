// The natives of JNISecurity for the envelope, the codec of key files, hashes and random values.

#include <cerrno>

#include "baseutils/src/cc/jni/security_results.h"
#include "fs/common/jni/native.h"
#include "fs/common/security/crypto_support.h"
#include "fs/common/security/security.h"
#include "fs/common/security/sha256.h"

namespace vesk::fs {
namespace {

// A copy of a Java array, which is not null, that is wiped when it is dropped.
class SecretCopy {
 public:
  SecretCopy(JNIEnv* env, jbyteArray array) : bytes_(env->GetArrayLength(array)) {
    env->GetByteArrayRegion(array, 0, size(), reinterpret_cast<jbyte*>(bytes_.data()));
  }

  const uint8_t* data() const { return bytes_.data(); }
  int size() const { return static_cast<int>(bytes_.size()); }

 private:
  SecretBuffer bytes_;
};

// What `produce(out, room, &written)` writes. Nothing reaches Java before it has succeeded, since a
// failed decryption leaves bytes that are not authentic. A negative `room` is a malformed input's.
template <typename Produce>
jbyteArray Produced(JNIEnv* env, jobject errobj, int room, Produce produce) {
  if (room < 0) return FailWith(env, errobj, EINVAL);
  SecretBuffer out(room);
  int written = 0;
  if (const int err = produce(out.data(), room, &written)) return FailWith(env, errobj, err);
  return NewByteArray(env, std::span(out.data(), written)).release();
}

bool IsKey(JNIEnv* env, jbyteArray array) { return LengthOf(env, array) == Security::kKeySize; }

bool CanBeSealed(JNIEnv* env, jbyteArray array) {
  return array && LengthOf(env, array) <= Security::kMaxPlainTextSize;
}

}  // namespace

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_Encrypt(JNIEnv* env, jclass,
                                                                  jbyteArray keyArray,
                                                                  jbyteArray bArray,
                                                                  jobject errobj) try {
  if (!IsKey(env, keyArray) || !CanBeSealed(env, bArray)) return FailWith(env, errobj, EINVAL);
  const SecretCopy key(env, keyArray);
  const SecretCopy in(env, bArray);
  return Produced(env, errobj, Security::GetEncryptedSize(in.size()), [&](auto... out) {
    return Security::Encrypt(key.data(), key.size(), in.data(), in.size(), out...);
  });
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_Decrypt(JNIEnv* env, jclass,
                                                                  jbyteArray keyArray,
                                                                  jbyteArray bArray,
                                                                  jobject errobj) try {
  if (!IsKey(env, keyArray) || !bArray) return FailWith(env, errobj, EINVAL);
  const SecretCopy key(env, keyArray);
  const SecretCopy in(env, bArray);
  return Produced(env, errobj, Security::GetDecryptedSize(in.size()), [&](auto... out) {
    return Security::Decrypt(key.data(), key.size(), in.data(), in.size(), out...);
  });
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_EncodeDataForWritingToKeyFile(
    JNIEnv* env, jclass, jbyteArray bArray, jobject errobj) try {
  if (LengthOf(env, bArray) == 0 || !CanBeSealed(env, bArray)) return FailWith(env, errobj, EINVAL);
  const SecretCopy in(env, bArray);
  const int room = Security::GetEncodedLengthForKeyFileData(in.size());
  return Produced(env, errobj, room, [&](auto... out) {
    return Security::EncodeDataForWritingToKeyFile(in.data(), in.size(), out...);
  });
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_DecodeDataFromKeyFile(
    JNIEnv* env, jclass, jbyteArray bArray, jobject errobj) try {
  if (LengthOf(env, bArray) == 0) return FailWith(env, errobj, EINVAL);
  const SecretCopy in(env, bArray);
  const int room = Security::GetDecodedLengthForKeyFileData(in.data(), in.size());
  return Produced(env, errobj, room, [&](auto... out) {
    return Security::DecodeDataFromKeyFile(in.data(), in.size(), out...);
  });
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE jbyteArray Java_com_vesk_security_JNISecurity_GetHash(JNIEnv* env, jclass,
                                                                  jint /*hashType*/,
                                                                  jbyteArray bArray) try {
  if (!bArray) return nullptr;
  const SecretCopy in(env, bArray);
  const Sha256Digest digest = Sha256({in.data(), static_cast<size_t>(in.size())});
  return NewByteArray(env, digest).release();
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

VESK_NATIVE void Java_com_vesk_security_JNISecurity_GenerateRandomBlock(JNIEnv* env, jclass,
                                                                        jbyteArray bArray) try {
  const jsize length = LengthOf(env, bArray);
  if (length == 0) return;
  SecretBuffer block(length);
  Security::GenerateRandomBlock(block.data(), length);
  env->SetByteArrayRegion(bArray, 0, length, reinterpret_cast<const jbyte*>(block.data()));
} catch (const std::exception& failure) {
  RaiseInJava(env, failure);
}

VESK_NATIVE jlong Java_com_vesk_security_JNISecurity_GenerateRandomNumber(JNIEnv* env, jclass) try {
  return static_cast<jlong>(Security::GenerateRandomNumber());
} catch (const std::exception& failure) {
  return RaiseInJava(env, failure);
}

}  // namespace vesk::fs
