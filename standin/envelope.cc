/*
 * Turns plaintext into an envelope and back with OpenSSL's AES-256-GCM. Seal and Unseal check
 * sizes, pass key and IV to Start, which readies the calling thread's context, then run the bytes
 * through Transform. The tag is read after Transform when sealing but set before it when
 * unsealing. Successive calls on one thread share a context, so each must begin with Start.
 */
#include "standin/envelope.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace vesk::standin {
namespace {

constexpr int kIvSize = 16;
constexpr int kTagSize = 16;

using Context = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* Bytes(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}
unsigned char* Bytes(char* text) { return reinterpret_cast<unsigned char*>(text); }

void Require(bool succeeded) {
  if (!succeeded) throw std::runtime_error("the stand-in's cipher failed");
}

void FillRandom(char* into, size_t length) {
  Require(getrandom(into, length, 0) == static_cast<ssize_t>(length));
}

const EVP_CIPHER* Cipher() {
  static const EVP_CIPHER* const cipher = [] {
    // Server threads may still be at work while the process exits.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    return EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  }();
  return cipher;
}

// The benchmarks are to time the client, so a thread keeps its context and, while it can, its key.
const Context& Start(std::string_view key, const char* iv, bool encrypt) {
  // GCM takes 12-byte IVs unless told otherwise, so the length is set here, before Start passes
  // the first IV.
  thread_local const Context context = [] {
    const EVP_CIPHER* cipher = Cipher();
    Context made(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Require(EVP_CipherInit_ex(made.get(), cipher, nullptr, nullptr, nullptr, true));
    Require(EVP_CIPHER_CTX_ctrl(made.get(), EVP_CTRL_GCM_SET_IVLEN, kIvSize, nullptr));
    return made;
  }();
  thread_local std::string last_key;
  // A null key makes OpenSSL keep the expanded one and change only the IV. last_key starts out
  // empty and both callers insist on 32 bytes, so a thread's first call does pass its key.
  const unsigned char* new_key = key != last_key ? Bytes(key.data()) : nullptr;
  Require(EVP_CipherInit_ex(context.get(), nullptr, nullptr, new_key, Bytes(iv), encrypt));
  last_key = key;
  return context;
}

// Random, from a stock that spares most envelopes a system call.
void TakeIv(char* iv) {
  constexpr size_t kStockSize = 256;  // the most that getrandom() always gives in one piece
  thread_local char stock[kStockSize];
  thread_local size_t left = 0;
  if (left == 0) FillRandom(stock, left = kStockSize);
  // IVs are cut from the end: bytes 240 to 255 first, 0 to 15 last. The stock size must stay a
  // multiple of kIvSize, or this subtraction would wrap.
  left -= kIvSize;
  std::copy_n(stock + left, kIvSize, iv);
}

// False when a tag that was set does not fit.
bool Transform(const Context& context, std::string_view input, char* output) {
  int written = 0;
  Require(EVP_CipherUpdate(context.get(), Bytes(output), &written, Bytes(input.data()),
                           static_cast<int>(input.size())));
  // GCM has no more output to give here; this step completes the tag or, when decrypting, compares
  // it.
  return EVP_CipherFinal_ex(context.get(), Bytes(output + written), &written) > 0;
}

}  // namespace

std::string RandomKey() {
  std::string key(kKeySize, '\0');
  FillRandom(key.data(), key.size());
  return key;
}

std::string Seal(std::string_view key, std::string_view plaintext) {
  Require(key.size() == kKeySize);
  if (plaintext.empty()) return "";
  // Five bytes of plaintext give 37: IV at 0, ciphertext at 16, tag at 21.
  std::string envelope(plaintext.size() + kEnvelopeOverhead, '\0');
  TakeIv(envelope.data());
  const Context& context = Start(key, envelope.data(), true);
  Require(Transform(context, plaintext, envelope.data() + kIvSize));
  char* tag = envelope.data() + kIvSize + plaintext.size();
  Require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag));
  return envelope;
}

std::optional<std::string> Unseal(std::string_view key, std::string_view envelope) {
  if (key.size() != kKeySize) return std::nullopt;
  if (envelope.empty()) return "";
  // Exactly 32 bytes would hold no ciphertext, and Seal never makes such an envelope.
  if (envelope.size() <= kEnvelopeOverhead) return std::nullopt;
  std::string plaintext(envelope.size() - kEnvelopeOverhead, '\0');
  std::string tag(envelope.substr(envelope.size() - kTagSize));
  const Context& context = Start(key, envelope.data(), false);
  Require(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()));
  // The bytes are already decrypted when the tag turns out not to fit, so they are dropped.
  if (!Transform(context, envelope.substr(kIvSize, plaintext.size()), plaintext.data())) {
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace vesk::standin
