/*
 * Checks the sealed envelope, which is a 16-byte IV, the ciphertext and a 16-byte tag, and the way
 * each thread produces its IVs. Known bytes and a second implementation in reference.cc confirm
 * the format in both directions, over buffers that Split cuts into scattered areas. Other tests
 * feed in damaged envelopes and impossible lengths and expect an error with the output untouched.
 * The IV tests read the IV back from the front of a fresh envelope, and so see what sealing really
 * used, across threads and across a fork.
 */
#include <gmock/gmock.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "fs/common/security/security.h"
#include "fs/common/security/sha256.h"
#include "tests/security/reference.h"

namespace vesk::fs {
namespace {

using namespace test;
using namespace std::string_literals;

const Key kKey = KeyOf(Counting(0, 32));
// 35 bytes that open to "abc" under kKey: 16 of IV, 3 of ciphertext and 16 of tag.
const std::string kSealedAbc =
    Counting(0xa0, 16) +
    "\x4b\xc1\x40\x33\x2b\xe4\x26\x5d\x90\xab\x18\xa6\x9d\x74\x3a\xad\x78\x47\xf0"s;

// `bytes` as areas that end at each of `cuts` and at its end.
std::vector<iovec> Split(std::string& bytes, std::vector<size_t> cuts) {
  cuts.push_back(bytes.size());
  std::vector<iovec> areas;
  size_t start = 0;
  for (const size_t cut : cuts) {
    areas.push_back({bytes.data() + start, cut - start});
    start = cut;
  }
  return areas;
}

int OpenResult(const Key& key, std::string_view envelope) {
  uint8_t out[64];
  return Security::Decrypt(&key, Bytes(envelope), envelope.size(), out, sizeof out, nullptr);
}

// Seals one byte, because sealing nothing produces no envelope and so no IV to read. Each call
// uses up one IV of the calling thread.
std::string NextIv() {
  std::string envelope(33, '\0');
  EXPECT_EQ(Security::Encrypt(&kKey, Bytes("x"), 1, MutableBytes(envelope), 33, nullptr), 0);
  return envelope.substr(0, 16);
}

TEST(Envelope, OpensAKnownEnvelopeAtEverySplitWithMoreThanTheIvFirst) {
  std::string envelope = kSealedAbc;
  for (size_t first = 0; first <= envelope.size(); ++first) {
    for (size_t second = first; second <= envelope.size(); ++second) {
      std::string plain(3, '-');
      const auto in = Split(envelope, {first, second});
      const auto out = Split(plain, {0, 1, 1});
      int length = -1;
      const int err = Security::Decrypt(&kKey, in.data(), 3, out.data(), 4, &length);
      // The first area must hold the IV and at least one byte more: 16 is refused, 17 is enough. A
      // refusal leaves the text and the length as they were.
      ASSERT_EQ(std::tuple(err, plain, length),
                first > 16 ? std::tuple(0, "abc"s, 3) : std::tuple(EINVAL, "---"s, -1))
          << first << ' ' << second;
    }
  }
}

TEST(Envelope, RefusesAnyFlippedBitAnyCutAndAnyOtherKey) {
  for (size_t bit = 0; bit < kSealedAbc.size() * 8; ++bit) {
    std::string altered = kSealedAbc;
    altered[bit / 8] ^= 1 << bit % 8;
    EXPECT_EQ(OpenResult(kKey, altered), EINVAL) << bit;
  }
  // Starts at 1, since an input of no bytes counts as nothing to open and succeeds.
  for (size_t size = 1; size < kSealedAbc.size(); ++size) {
    EXPECT_EQ(OpenResult(kKey, kSealedAbc.substr(0, size)), EINVAL) << size;
  }
  EXPECT_EQ(OpenResult(KeyOf(Counting(1, 32)), kSealedAbc), EINVAL);
}

TEST(Envelope, RefusesAGenuineButShortenedTag) {
  const std::string sealedNothing = ReferenceSeal(kKey.key(), "");
  EXPECT_EQ(OpenResult(kKey, sealedNothing), 0);
  // The envelope of an empty text is just IV and tag, so these sizes leave 1 to 15 correct tag
  // bytes. Comparing only the bytes present would accept them.
  for (size_t size = 17; size < 32; ++size) {
    EXPECT_EQ(OpenResult(kKey, sealedNothing.substr(0, size)), EINVAL) << size;
  }
}

TEST(Envelope, AgreesWithOpenSslOverScatteredAreas) {
  for (const size_t size : {1, 15, 16, 17, 4097, 70'001}) {
    SCOPED_TRACE(size);
    std::string plain = Counting(7, size);
    std::string sealed(size + 32, '\0');
    auto plainAreas = Split(plain, {size / 3, size / 3, size / 2});
    // The first area takes exactly the IV, the second is empty, and the last cut falls 5 bytes
    // into the tag, which starts at size + 16.
    auto sealedAreas = Split(sealed, {16, 16, 16 + size / 5, size + 21});
    int length = 0;
    ASSERT_EQ(Security::Encrypt(&kKey, plainAreas.data(), 4, sealedAreas.data(), 5, &length), 0);
    EXPECT_EQ(length, Security::GetEncryptedSize(size));
    EXPECT_EQ(ReferenceOpen(kKey.key(), sealed), plain);

    sealed = ReferenceSeal(kKey.key(), plain);
    plain.assign(size, '\0');
    // The assignment above gave `sealed` a new buffer, so its areas are made again. The first now
    // has 17 bytes, as opening demands. `plain` kept its size, and its areas are used again.
    sealedAreas = Split(sealed, {17, 17 + size / 5, size + 21});
    ASSERT_EQ(Security::Decrypt(&kKey, sealedAreas.data(), 4, plainAreas.data(), 4, &length), 0);
    EXPECT_EQ(length, size);
    EXPECT_EQ(plain, Counting(7, size));
  }
}

TEST(Envelope, ChecksLengthsAndKeyBeforeItWrites) {
  constexpr size_t k2GiB = size_t{1} << 31;
  // As a size_t this wraps when added: 5 and -5 sum to 0, which would pass for an empty input, and
  // 40 and -5 sum to 35, a believable envelope. Each length therefore has to be checked, not just
  // the sum.
  constexpr size_t kNegative = static_cast<size_t>(-5);
  constexpr size_t kLimit = Security::kMaxPlainTextSize;
  constexpr bool kSeal = true;
  constexpr bool kOpen = false;
  // Some rows break two rules at once to fix which error wins: too little room is reported before
  // a bad key. Sealing 3 bytes needs 35, so 30 + 4 is one short, while 15 + 20 is enough in total
  // but splits the IV. Two areas of 2 GiB add up to 2^32, which is 0 in 32 bits.
  const struct {
    const char* what;
    bool seal;
    int keyLen;
    size_t in[2];
    size_t out[2];
    int result;
  } cases[] = {
      {"nothing, whatever the key", kSeal, 5, {0, 0}, {0, 0}, 0},
      {"one byte too little room, before the key", kSeal, 5, {3, 0}, {30, 4}, ENOSPC},
      {"a short key", kSeal, 16, {3, 0}, {35, 0}, EINVAL},
      {"no room for the IV in the first area", kSeal, 32, {3, 0}, {15, 20}, EINVAL},
      {"over the limit", kSeal, 32, {kLimit, 1}, {k2GiB, 0}, EINVAL},
      {"a sum of 2^32", kSeal, 32, {k2GiB, k2GiB}, {64, 0}, ENOSPC},
      {"a sum past 2^63", kSeal, 32, {SSIZE_MAX, SSIZE_MAX}, {64, 0}, ENOSPC},
      {"a negative length", kSeal, 32, {5, kNegative}, {64, 0}, EINVAL},
      {"negative room", kSeal, 32, {3, 0}, {kNegative, 0}, EINVAL},
      {"nothing, whatever the key", kOpen, 5, {0, 0}, {0, 0}, 0},
      {"one byte too little room, before the key", kOpen, 5, {35, 0}, {1, 1}, ENOSPC},
      {"a long key", kOpen, 33, {35, 0}, {3, 0}, EINVAL},
      {"a sum of 2^32", kOpen, 32, {k2GiB, k2GiB}, {k2GiB, k2GiB}, EINVAL},
      {"a negative length", kOpen, 32, {40, kNegative}, {64, 0}, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + (c.seal ? " (seal)"s : " (open)"s));
    std::string source = kSealedAbc;
    std::string target(64, '-');
    // Many of these lengths reach far past the real buffers, so a call that touched data before
    // checking would run off their ends.
    const iovec in[] = {{source.data(), c.in[0]}, {source.data(), c.in[1]}};
    const iovec out[] = {{target.data(), c.out[0]}, {target.data(), c.out[1]}};
    const uint8_t* key = Bytes(kKey.key());
    int length = -1;
    EXPECT_EQ(c.seal ? Security::Encrypt(key, c.keyLen, in, 2, out, 2, &length)
                     : Security::Decrypt(key, c.keyLen, in, 2, out, 2, &length),
              c.result);
    EXPECT_EQ(length, c.result == 0 ? 0 : -1);
    EXPECT_EQ(target, std::string(64, '-'));
  }
}

TEST(Envelope, SealsExactlyTheLimit) {
  // Every area is the same megabyte, which keeps the test small.
  constexpr size_t kArea = 1 << 20;
  std::string source(kArea, 'x');
  std::string target(kArea, '\0');
  const std::vector<iovec> in(256, {source.data(), kArea});
  // One area more than the input, to make room for the 32 extra bytes. The areas overlap, so only
  // the result and the length can be checked.
  const std::vector<iovec> out(257, {target.data(), kArea});
  int length = 0;
  EXPECT_EQ(Security::Encrypt(&kKey, in.data(), 256, out.data(), 257, &length), 0);
  EXPECT_EQ(length, 268'435'456 + 32);
}

TEST(Envelope, OwesNothingToTheKeyLengthOrFailureOfTheThreadsPreviousOne) {
  for (int size = 1; size <= 40; ++size) {
    SCOPED_TRACE(size);
    const Key key = KeyOf(Counting(size, 32));
    const std::string plain = Counting(7, size);
    std::string sealed(size + 32, '\0');
    ASSERT_EQ(Security::Encrypt(&key, Bytes(plain), size, MutableBytes(sealed), size + 32, nullptr),
              0);
    EXPECT_EQ(ReferenceOpen(key.key(), sealed), plain);
    EXPECT_EQ(OpenResult(key, sealed), 0);
    // Comes last on purpose: the next round seals with a new key and size on a thread whose latest
    // operation failed.
    EXPECT_EQ(OpenResult(kKey, sealed), EINVAL);
  }
}

TEST(Iv, CountsInItsFirstThirteenBytes) {
  const std::string zeros(11, '\0');
  // The 13 bytes count as one big-endian number: 01 ff becomes 02 00, and all ff wraps to zero
  // without a carry into the last three bytes. The s suffix keeps the zero byte, which would
  // otherwise end the literal.
  const std::pair<std::string, std::string> steps[] = {
      {zeros + "\x01\x07xyz", zeros + "\x01\x08xyz"},
      {zeros + "\x01\xffxyz", zeros + "\x02\x00xyz"s},
      {std::string(13, '\xff') + "xyz", std::string(13, '\0') + "xyz"},
  };
  for (const auto& [before, after] : steps) {
    std::copy(before.begin(), before.end(), Security::GetThreadSpecificIV());
    // Sealing uses the stored IV as it stands and advances it afterwards.
    EXPECT_EQ(NextIv(), before);
    EXPECT_EQ(NextIv(), after);
  }
}

TEST(Iv, NeverRepeatsAmongThreads) {
  constexpr size_t kEach = 2000;
  std::vector<std::vector<std::string>> ivs(8);
  {
    // The inner scope joins the threads before their lists are read.
    std::vector<std::jthread> threads;
    for (auto& own : ivs) {
      threads.emplace_back([&own] { std::generate_n(std::back_inserter(own), kEach, NextIv); });
    }
  }
  std::set<std::string> distinct;
  for (const auto& own : ivs) {
    // Strings compare byte by byte as unsigned values, so a big-endian counter that rises gives a
    // sorted list.
    EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
    EXPECT_EQ(own.front().substr(13), own.back().substr(13));
    distinct.insert(own.begin(), own.end());
  }
  EXPECT_EQ(distinct.size(), ivs.size() * kEach);
}

TEST(Iv, AForkedChildSharesNoIvOrKeyWithItsParent) {
  constexpr int kEach = 1000;
  struct Draws {
    char iv[kEach][16];
    char key[kEach][32];
  };
  const auto draw = [](Draws& draws) {
    for (int i = 0; i < kEach; ++i) {
      Key key;
      NextIv().copy(draws.iv[i], 16);
      Security::GenerateRandomKey(&key);
      key.key().copy(draws.key[i], 32);
    }
  };
  // A shared mapping lets the parent read what the child drew; ordinary memory would be copied at
  // the fork.
  void* shared =
      mmap(nullptr, 2 * sizeof(Draws), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  const std::span both(static_cast<Draws*>(shared), 2);

  // Gives this thread an IV before the fork, so that the child inherits one it must not go on
  // using.
  NextIv();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  draw(both[child == 0 ? 0 : 1]);
  // _exit keeps the child from running the rest of the test program and its exit handlers.
  if (child == 0) _exit(0);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);

  std::set<std::string_view> distinct;
  for (const Draws& draws : both) {
    for (const auto& iv : draws.iv) distinct.emplace(iv, sizeof iv);
    for (const auto& key : draws.key) distinct.emplace(key, sizeof key);
  }
  // 1,000 IVs and 1,000 keys from each process. The two kinds differ in length, so they cannot
  // collide in the set.
  EXPECT_EQ(distinct.size(), 4 * kEach);
}

TEST(Sha256, DigestsAKnownText) {
  const Sha256Digest digest = Sha256({Bytes("abc"), 3});
  EXPECT_EQ(ToBase64(std::string(digest.begin(), digest.end())),
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

}  // namespace
}  // namespace vesk::fs
