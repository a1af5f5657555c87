#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <future>
#include <memory>
#include <unordered_set>
#include <vector>

#include "build_version/build_version.h"
#include "fs/common/base/assert.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/free_list.h"
#include "fs/common/base/install_dir.h"
#include "fs/common/base/intrusive_list.h"
#include "fs/common/base/mix_bits.h"
#include "fs/common/base/thread.h"
#include "fs/common/base/unique_fd.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/temp_dir.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::MatchesRegex;

// An unordered container puts a number in the bucket of its hash modulo the bucket count, so a
// number's own value as its hash would chain every multiple of that count together.
TEST(MixedHash, SpreadsNumbersInStepsOfAnyStrideOverAContainersBuckets) {
  constexpr uint64_t kKeys = 4096;
  constexpr size_t kMostInOneBucket = 8;
  std::unordered_set<uint64_t, MixedHash> probe;
  probe.reserve(kKeys);
  for (const uint64_t stride : {uint64_t{1}, uint64_t{513}, uint64_t{1023}, uint64_t{1} << 32,
                                uint64_t{probe.bucket_count()}}) {
    std::unordered_set<uint64_t, MixedHash> numbers;
    numbers.reserve(kKeys);
    for (uint64_t i = 0; i < kKeys; ++i) numbers.insert(i * stride);
    size_t longest = 0;
    for (size_t bucket = 0; bucket < numbers.bucket_count(); ++bucket) {
      longest = std::max(longest, numbers.bucket_size(bucket));
    }
    EXPECT_LE(longest, kMostInOneBucket) << stride;
  }
  EXPECT_EQ(MixBits(0), 0u);
  EXPECT_NE(MixBits(1), MixBits(2));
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
