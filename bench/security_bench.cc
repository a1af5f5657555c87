// What the envelope costs beyond the cipher it is made with.

#include <cryptopp/aes.h>
#include <cryptopp/gcm.h>

#include <algorithm>
#include <array>
#include <vector>

#include "bench/bench.h"
#include "fs/common/security/security.h"

namespace vesk::bench {
namespace {

using fs::Security;
using Gcm = CryptoPP::GCM<CryptoPP::AES>;
using Buffer = std::vector<uint8_t>;

// Sixteen areas of kAreaSize, so the bulk rows hand the envelope scattered buffers while the
// baseline gets one contiguous run.
constexpr int kBulkSize = 128 << 10;
constexpr int kSmallSize = 64;
constexpr size_t kAreaSize = 8 << 10;

constexpr std::array<uint8_t, Security::kKeySize> kKey = {1, 2, 3};
constexpr std::array<uint8_t, Security::kIvSize> kIv = {4, 5, 6};

// Cuts the buffer into consecutive areas of at most 8 KiB, the last one shorter when the size is
// no multiple: 128 KiB gives 16 full areas, and one byte more would give a 17th of length 1. The
// areas point into `buffer`, so it must outlive them and must not be resized. An empty buffer
// gives no areas.
std::vector<iovec> AreasOf(Buffer& buffer) {
  std::vector<iovec> areas;
  for (size_t offset = 0; offset < buffer.size(); offset += kAreaSize) {
    areas.push_back({buffer.data() + offset, std::min(kAreaSize, buffer.size() - offset)});
  }
  return areas;
}

// `sealed` gets the ciphertext and then the tag.
void BareSeal(const Buffer& plain, Buffer& sealed) {
  // A new cipher for each call, so that setting up the key is part of the measured cost.
  Gcm::Encryption cipher;
  cipher.SetKeyWithIV(kKey.data(), kKey.size(), kIv.data(), kIv.size());
  cipher.ProcessData(sealed.data(), plain.data(), plain.size());
  cipher.TruncatedFinal(sealed.data() + plain.size(), Security::kTagSize);
}

// The size of `plain` decides how much is decrypted, and the tag is read right behind that many
// bytes. `plain` is already overwritten when the tag is checked, so only a true result makes it
// valid.
bool BareOpen(const Buffer& sealed, Buffer& plain) {
  Gcm::Decryption cipher;
  cipher.SetKeyWithIV(kKey.data(), kKey.size(), kIv.data(), kIv.size());
  cipher.ProcessData(plain.data(), sealed.data(), plain.size());
  return cipher.TruncatedVerify(sealed.data() + plain.size(), Security::kTagSize);
}

void EnvelopeBulk(benchmark::State& state) {
  // Not const, because opening writes back into it; a good round trip leaves the same bytes for
  // the next pass to seal.
  Buffer plain(kBulkSize, 'x');
  Buffer sealed(Security::GetEncryptedSize(kBulkSize));
  const std::vector<iovec> plainAreas = AreasOf(plain);
  const std::vector<iovec> sealedAreas = AreasOf(sealed);
  for (auto _ : state) {
    if (Security::Encrypt(kKey.data(), kKey.size(), plainAreas.data(), plainAreas.size(),
                          sealedAreas.data(), sealedAreas.size(), nullptr) != 0 ||
        Security::Decrypt(kKey.data(), kKey.size(), sealedAreas.data(), sealedAreas.size(),
                          plainAreas.data(), plainAreas.size(), nullptr) != 0) {
      return state.SkipWithError("the round trip failed");
    }
  }
  // Each pass seals and opens but counts its bytes once. BareBulk counts the same way, which keeps
  // the two rates comparable.
  state.SetBytesProcessed(state.iterations() * kBulkSize);
}

void BareBulk(benchmark::State& state) {
  Buffer plain(kBulkSize, 'x');
  Buffer sealed(kBulkSize + Security::kTagSize);
  for (auto _ : state) {
    BareSeal(plain, sealed);
    if (!BareOpen(sealed, plain)) return state.SkipWithError("the round trip failed");
  }
  state.SetBytesProcessed(state.iterations() * kBulkSize);
}

void EnvelopeSmall(benchmark::State& state) {
  const Buffer plain(kSmallSize, 'x');
  Buffer sealed(Security::GetEncryptedSize(kSmallSize));
  auto key = kKey;
  for (auto _ : state) {
    // The byte wraps from 255 to 0, so keys come round again after 256 passes, but no pass has the
    // key of the one before it.
    ++key[0];  // So that we key the cipher each time, as the baseline does.
    if (Security::Encrypt(key.data(), key.size(), plain.data(), plain.size(), sealed.data(),
                          sealed.size(), nullptr) != 0) {
      return state.SkipWithError("sealing failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BareSmall(benchmark::State& state) {
  const Buffer plain(kSmallSize, 'x');
  Buffer sealed(kSmallSize + Security::kTagSize);
  for (auto _ : state) BareSeal(plain, sealed);
  state.SetItemsProcessed(state.iterations());
}

// The bulk pair seals and opens on both sides, the small pair only seals.
const Row kEnvelopeBulk("envelope_bulk", EnvelopeBulk, BareBulk, /*goal=*/0.9);
const Row kEnvelopeSmall("envelope_small", EnvelopeSmall, BareSmall, /*goal=*/0.9);

}  // namespace
}  // namespace vesk::bench
