#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "build_version/build_version.h"
#include "fs/common/base/assert.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/free_list.h"
#include "fs/common/base/install_dir.h"
#include "fs/common/base/intrusive_list.h"
#include "fs/common/base/keyed_hash.h"
#include "fs/common/base/thread.h"
#include "fs/common/base/unique_fd.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/temp_dir.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

// The values of SipHash's paper and of its authors' list, for the key 00 01 .. 0f and the messages
// 00 01 .. up to 15 bytes.
TEST(SipHash, GivesThePublishedValues) {
  constexpr uint64_t kKey[2] = {0x0706050403020100, 0x0f0e0d0c0b0a0908};
  const std::pair<size_t, uint64_t> cases[] = {
      {0, 0x726fdb47dd0e0e31}, {1, 0x74f839c593dc67fd}, {15, 0xa129ca6149be45e5}};
  for (const auto& [length, value] : cases) {
    std::string message;
    for (size_t i = 0; i < length; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ((SipHash<2, 4>::Of(kKey, message)), value) << length;
  }
}

TEST(SipHash, HashesWordsAsTheirLittleEndianBytes) {
  constexpr uint64_t kKey[2] = {0x0123456789abcdef, 0xfedcba9876543210};
  constexpr uint64_t kFirst = 0x0807060504030201;
  constexpr uint64_t kSecond = 0x100f0e0d0c0b0a09;
  const std::string bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  EXPECT_EQ(TableSipHash::OfWords(kKey, kFirst), TableSipHash::Of(kKey, bytes.substr(0, 8)));
  EXPECT_EQ(TableSipHash::OfWords(kKey, kFirst, kSecond), TableSipHash::Of(kKey, bytes));
  EXPECT_EQ((SipHash<2, 4>::OfWords(kKey, kFirst, kSecond)), (SipHash<2, 4>::Of(kKey, bytes)));
}

// How many of `keys` share the fullest of `chains`, when `chainOf` places them.
template <typename Keys, typename ChainOf>
int LongestChain(const Keys& keys, uint32_t chains, ChainOf chainOf) {
  std::vector<int> lengths(chains);
  int longest = 0;
  for (const auto& key : keys) longest = std::max(longest, ++lengths.at(chainOf(key)));
  return longest;
}

// The first `count` keys, in the order of `keyOf(0)`, `keyOf(1)`, ..., that `chainOf` puts in
// chain 0: what somebody who read the code would pick, running it with a secret of their own.
template <typename KeyOf, typename ChainOf>
auto KeysOfChainZero(int count, KeyOf keyOf, ChainOf chainOf) {
  std::vector<decltype(keyOf(0))> keys;
  for (uint32_t i = 0; keys.size() < static_cast<size_t>(count); ++i) {
    if (chainOf(keyOf(i)) == 0) keys.push_back(keyOf(i));
  }
  return keys;
}

// Each of the keyed hashes, as a table of `chains` places keys with it.
TEST(KeyedHash, KeysChosenToShareAChainInOneProcessScatterInAnother) {
  constexpr uint32_t kChains = 513;
  constexpr int kChosen = 64;
  // Spread at random, 64 keys put more than 6 in one of 513 chains about 3 times in 10^8.
  constexpr int kMostInOneChain = 6;
  constexpr uint64_t kTheirSeed[2] = {1, 2};
  const HashSecret theirs = HashSecretFrom(kTheirSeed);
  const HashSecret& ours = ProcessHashSecret();
  const auto number = [](uint32_t i) { return uint64_t{i} * kChains; };
  const auto name = [](uint32_t i) { return "users." + std::to_string(i); };
  const auto cid = [](uint32_t i) { return i; };

  const auto numberChain = [&](const HashSecret& secret) {
    return [&secret](uint64_t key) { return KeyedHash(secret, key) % kChains; };
  };
  const auto chosenNumbers = KeysOfChainZero(kChosen, number, numberChain(theirs));
  EXPECT_LE(LongestChain(chosenNumbers, kChains, numberChain(ours)), kMostInOneChain);
  EXPECT_EQ(numberChain(ours)(chosenNumbers[0]), KeyedHash(chosenNumbers[0]) % kChains);

  const auto nameChain = [&](const HashSecret& secret) {
    return [&secret](const std::string& key) { return KeyedHash(secret, key) % kChains; };
  };
  const auto chosenNames = KeysOfChainZero(kChosen, name, nameChain(theirs));
  EXPECT_LE(LongestChain(chosenNames, kChains, nameChain(ours)), kMostInOneChain);
  EXPECT_EQ(nameChain(ours)(chosenNames[0]), KeyedHash(chosenNames[0]) % kChains);

  const auto cidChain = [&](const HashSecret& secret) {
    return [&secret](uint32_t key) { return KeyedBucket(secret, key, kChains); };
  };
  const auto chosenCids = KeysOfChainZero(kChosen, cid, cidChain(theirs));
  EXPECT_LE(LongestChain(chosenCids, kChains, cidChain(ours)), kMostInOneChain);
  EXPECT_EQ(cidChain(ours)(chosenCids[0]), KeyedBucket(chosenCids[0], kChains));
}

// What each process draws once, so that keys chosen against one process's secret, or against a
// secret built into the code, fit no other process.
TEST(KeyedHash, EveryDrawOfTheSecretIsAFreshOne) {
  const HashSecret first = DrawHashSecret();
  const HashSecret second = DrawHashSecret();
  EXPECT_NE(std::memcmp(first.sipKey, second.sipKey, sizeof first.sipKey), 0);
  EXPECT_NE(std::memcmp(first.byteWords, second.byteWords, sizeof first.byteWords), 0);
}

// An unordered container puts a number in the bucket of its hash modulo the bucket count, so a
// number's own value as its hash would chain every multiple of that count together.
TEST(KeyedHash, SpreadsNumbersInStepsOfAnyStrideOverAContainersBuckets) {
  constexpr uint64_t kKeys = 4096;
  // At random, 4096 keys in as many buckets put more than 13 in one about twice in 10^7 runs of
  // the 5 strides.
  constexpr size_t kMostInOneBucket = 13;
  std::unordered_set<uint64_t, KeyedHasher> probe;
  probe.reserve(kKeys);
  for (const uint64_t stride : {uint64_t{1}, uint64_t{513}, uint64_t{1023}, uint64_t{1} << 32,
                                uint64_t{probe.bucket_count()}}) {
    std::unordered_set<uint64_t, KeyedHasher> numbers;
    numbers.reserve(kKeys);
    for (uint64_t i = 0; i < kKeys; ++i) numbers.insert(i * stride);
    size_t longest = 0;
    for (size_t bucket = 0; bucket < numbers.bucket_count(); ++bucket) {
      longest = std::max(longest, numbers.bucket_size(bucket));
    }
    EXPECT_LE(longest, kMostInOneBucket) << stride;
  }
}

TEST(Errors, NumbersOfEitherSignHaveTheirTexts) {
  const std::pair<int, std::string> cases[] = {
      {0, "Success"},
      {116, "Stale File handle"},
      {136, "Path has symlinks to another cluster"},
      {20020, "No ticket to communicate with the server"},
      {20021, "Invalid ticket used to communicate with the server"},
      {EINVAL, std::strerror(EINVAL)},
      {9999, std::strerror(9999)},
  };
  for (const auto& [number, text] : cases) {
    EXPECT_EQ(STRERROR(number), text);
    EXPECT_EQ(STRERROR(-number), text);
  }
  EXPECT_THAT(STRERROR(INT_MIN), testing::StartsWith("Unknown error"));
}

TEST(BuildVersion, HasTheFormsThatHostsParse) {
  const std::string version = getVeskBuildVersion();
  EXPECT_THAT(version, MatchesRegex(R"(([0-9]+\.){4}[A-Z]+)"));
  EXPECT_THAT(vesk_build_version_id,
              MatchesRegex(R"(\$Id: vesk-version: )" + version + R"( [0-9]+:[0-9a-f]{12} \$)"));
}

TEST(AssertDeathTest, NamesTheCheckEvenWhenStandardErrorIsBuffered) {
  const auto fail = [] {
    static char buffer[BUFSIZ];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    VESK_ASSERT(1 + 1 == 3);
  };
  EXPECT_DEATH(fail(), "base_test.cc.*1 \\+ 1 == 3");
}

TEST(InstallDir, ComesFromTheEnvironmentOrIsTheDefault) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "/opt/vesk/conf/a"}, {"/x", "/x/conf/a"}, {"/x/", "/x/conf/a"}};
  for (const auto& [home, path] : cases) {
    const test::ScopedEnv variable("VESK_HOME", home);
    EXPECT_EQ(InstallPath("conf/a"), path);
  }
}

TEST(DetachedThread, StartsWithACutNameEvenIfItsStackSizeIsRefused) {
  const auto name = std::make_shared<std::promise<std::string>>();
  std::future<std::string> result = name->get_future();
  const auto reportName = [name] {
    char text[32];
    pthread_getname_np(pthread_self(), text, sizeof text);
    name->set_value(text);
  };
  ASSERT_EQ(StartDetachedThread("a-name-that-is-too-long", reportName, /*stackSize=*/1), 0);
  EXPECT_EQ(result.get(), "a-name-that-is-");
}

// Every claim that some path allocates nothing rests on this.
TEST(AllocationCount, SeesNewAndWhatALibraryAllocatesForItself) {
  static void* volatile memory;  // Keeps the compiler from leaving the allocations out.
  EXPECT_EQ(test::AllocationsIn([] { memory = new int; }), 1u);
  delete static_cast<int*>(memory);
  EXPECT_GT(test::AllocationsIn([] { const UniqueFile file(std::fopen("/dev/null", "r")); }), 0u);
}

struct Other;
struct Node : ListEntry<>, ListEntry<Other> {
  Node* next = nullptr;
};

template <typename List>
std::vector<Node*> Elements(const List& list) {
  std::vector<Node*> elements;
  for (Node* node : list) elements.push_back(node);
  return elements;
}

TEST(IntrusiveList, KeepsAnObjectInTwoOrdersAndAllowsRemovalWhileIterating) {
  Node a, b, c;
  IntrusiveList<Node> list;
  IntrusiveList<Node, Other> reversed;
  for (Node* node : {&a, &b, &c}) {
    list.insertLast(node);
    reversed.insertFirst(node);
  }
  list.MoveToLast(&a);
  EXPECT_THAT(Elements(list), ElementsAre(&b, &c, &a));
  EXPECT_EQ(list.GetPrev(list.GetLast()), &c);
  EXPECT_EQ(list.GetNext(&a), nullptr);

  for (Node* node : list) list.Remove(node);
  list.Remove(&b);
  EXPECT_TRUE(list.listIsEmpty());
  EXPECT_EQ(list.RemoveFirst(), nullptr);
  EXPECT_THAT(Elements(reversed), ElementsAre(&c, &b, &a));
}

TEST(IntrusiveQueue, KeepsItsOrderAcrossAppendingAndRunningEmpty) {
  Node a, b, c;
  IntrusiveQueue<Node> queue, other;
  queue.PushFront(&b);
  queue.PushFront(&a);
  other.PushBack(&c);
  queue.Append(other);
  queue.Append(other);
  for (Node* expected : {&a, &b, &c}) EXPECT_EQ(queue.PopFront(), expected);
  EXPECT_EQ(queue.PopFront(), nullptr);
  queue.PushBack(&b);
  EXPECT_EQ(queue.front(), &b);
}

TEST(FreeList, HandsBackTheNewestAndKeepsNoMoreThanItsLimit) {
  FreeList<Node> idle(2);
  Node* const nodes[] = {idle.Get(), idle.Get(), idle.Get()};
  for (Node* node : nodes) idle.Put(node);
  EXPECT_EQ(idle.Get(), nodes[1]);
  EXPECT_EQ(idle.Get(), nodes[0]);
  EXPECT_EQ(idle.TryGet(), nullptr);
  idle.Put(nodes[0]);
  idle.Put(nodes[1]);
}

}  // namespace
}  // namespace vesk::fs
