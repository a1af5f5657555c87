/*
 * Tests a chained hash table, an arena allocator and a cursor over scattered buffers. The hash
 * table tests pin down that entries of one key stack up newest first, through removal and growth,
 * and count comparisons to bound the cost of a walk. The arena tests follow returned addresses and
 * the memory total to see which block served a request. The cursor tests treat three pieces, one
 * of them empty, as one range of 15 bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fs/client/fileclient/cc/hash_table.h"
#include "fs/server/common/arena.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {
namespace {

using ::testing::ElementsAre;

TEST(HashTable, NewestEntryOfAKeyHidesOlderOnesAndCollidingKeysCoexist) {
  // A count of 0 must still give a working table, and with one bucket the keys 1 and 8 are bound
  // to share a chain.
  for (const uint32_t buckets : {0, 1, 7}) {
    HashTable<int, const char*> table(
        buckets, [](int key) -> uint64_t { return key; }, [](int a, int b) { return a == b; });
    table.Remove(1);
    table.Insert(1, "old");
    table.Insert(1, "new");
    table.Insert(8, "other");
    EXPECT_STREQ(table.Lookup(1), "new");
    // Removes just the newest entry, which uncovers the older one.
    table.Remove(1);
    EXPECT_STREQ(table.Lookup(1), "old");
    table.Remove(1);
    EXPECT_EQ(table.Lookup(1), nullptr);
    EXPECT_STREQ(table.Lookup(8), "other");
  }
}

// Ids as they stand, the way the tables of owners' names hash them.
uint64_t AsItStands(int key) { return static_cast<uint32_t>(key); }
bool SameInt(int a, int b) { return a == b; }

TEST(HashTable, KeysThatShareAResidueOfTheFirstBucketCountDoNotCrowdOneChain) {
  constexpr int kFirstBuckets = 513;
  constexpr int kKeys = 4096;
  // The table hashes under a secret, so the chains fill as at random: more than 13 of 4096 keys
  // in one of about as many chains comes about once in 2 * 10^7 secrets.
  constexpr int kMostInOneChain = 13;
  HashTable<int, int> table(kFirstBuckets, AsItStands, SameInt);
  // The keys are multiples of 513, so a plain remainder by the first bucket count would put them
  // all in chain 0.
  for (int i = 0; i < kKeys; ++i) table.Insert(i * kFirstBuckets, i);

  std::map<uint32_t, int> chains;
  for (int i = 0; i < kKeys; ++i) ++chains[table.Hash(i * kFirstBuckets)];
  EXPECT_GE(chains.size(), kKeys / 2) << "the buckets grow with the keys";
  for (const auto& [bucket, keys] : chains) EXPECT_LE(keys, kMostInOneChain) << bucket;
  for (int i = 0; i < kKeys; ++i) ASSERT_EQ(table.Lookup(i * kFirstBuckets), i);
}

TEST(HashTable, GrowingKeepsTheNewestEntryOfAKeyInFront) {
  constexpr int kKeys = 1000;
  HashTable<int, int> table(1, AsItStands, SameInt);
  for (int i = 0; i < kKeys; ++i) table.Insert(i, i);
  for (int i = 0; i < kKeys; ++i) table.Insert(i, -i);  // The buckets double on the way.
  // Both loops together leave 2000 entries, so there is at least one bucket for each and at most
  // two.
  EXPECT_GE(table.Buckets(), 2 * kKeys);
  EXPECT_LE(table.Buckets(), 4 * kKeys);
  // Starts at 1 because key 0 has the value 0 in both rounds, which would not show which entry is
  // in front.
  for (int i = 1; i < kKeys; ++i) {
    ASSERT_EQ(table.Lookup(i), -i);
    table.Remove(i);
    ASSERT_EQ(table.Lookup(i), i);
  }
}

// A miss, and a stale entry with the older ones it hides, cost one walk of one chain.
TEST(HashTable, AStaleLookupWalksItsChainOnceAndLeavesNoEntryOfItsKey) {
  int compared = 0;
  const auto oneChain = [](int) -> uint64_t { return 0; };
  const auto counted = [&compared](int a, int b) {
    ++compared;
    return a == b;
  };
  HashTable<int, int, decltype(oneChain), decltype(counted)> table(1, oneChain, counted);
  const auto positive = [](int value) { return value > 0; };
  table.Insert(7, 1);
  table.Insert(8, 2);
  table.Insert(7, 3);
  table.Insert(9, -4);
  table.Insert(7, -5);
  EXPECT_EQ(compared, 0) << "an insertion looks for nothing";

  // The chain holds 7:-5 9:-4 7:3 8:2 7:1, newest first.
  const std::tuple<int, int, int> cases[] = {
      {8, 2, 4}, {7, 0, 5}, {7, 0, 2}, {6, 0, 2}, {9, 0, 2}, {8, 2, 1}, {9, 0, 1},
  };
  // Key 8 is fourth in the chain, hence 4 comparisons. The newest entry of key 7 is stale, so the
  // walk goes through all 5 and drops the three entries of 7, even the positive ones. That leaves
  // 9 and 8, so misses cost 2; looking up 9 then drops it and leaves one entry.
  for (const auto& [key, value, comparisons] : cases) {
    compared = 0;
    EXPECT_EQ(table.LookupUsable(key, positive), value) << key;
    EXPECT_EQ(compared, comparisons) << key;
  }
  EXPECT_EQ(table.Lookup(7), 0);
  EXPECT_EQ(table.Lookup(9), 0);
}

TEST(Arena, OnlyALargeRequestThatDoesNotFitGetsItsOwnBlock) {
  Arena arena;
  char* const first = arena.Allocate(3);
  // The 3 bytes are rounded up to offset 8, and a request for nothing still takes one byte, so the
  // next one starts at 9.
  EXPECT_EQ(arena.AllocateAligned(0), first + 8);
  EXPECT_EQ(arena.Allocate(3100), first + 9);
  EXPECT_EQ(arena.MemoryUsage(), 4096u);

  // The first block has 4096 - 3109 = 987 bytes left. A request of 1025 gets a block of exactly
  // its size and the first block stays in use, while 1024 below starts a new block of 4096.
  arena.Allocate(1025);
  EXPECT_EQ(arena.MemoryUsage(), 4096u + 1025);
  EXPECT_EQ(arena.Allocate(1), first + 3109);

  arena.Allocate(1024);
  EXPECT_EQ(arena.MemoryUsage(), 2 * 4096u + 1025);
}

TEST(Arena, AccountsForBlocksBeyondTwoGibibytes) {
  // One more than 2^31 does not fit a signed 32-bit counter.
  constexpr int64_t kHuge = (int64_t{1} << 31) + 1;  // Never touched, so never resident.
  ArenaDbg::MemDebugEnabled = true;
  {
    // The inner scope ends the arena's life, which must take its share out of the counters again.
    Arena arena(ArenaDbg::TagPut);
    arena.Allocate(kHuge);
    EXPECT_EQ(ArenaDbg::AllocCnt[ArenaDbg::TagPut], 1);
    EXPECT_EQ(ArenaDbg::AllocByteCnt[ArenaDbg::TagPut], kHuge);
  }
  EXPECT_EQ(ArenaDbg::AllocCnt[ArenaDbg::TagPut], 0);
  EXPECT_EQ(ArenaDbg::AllocByteCnt[ArenaDbg::TagPut], 0);
  ArenaDbg::MemDebugEnabled = false;
}

class IovCursor : public ::testing::Test {
 protected:
  std::vector<std::string> Map(int off, int count, int outMax = 3, int expected = 0) {
    iovec out[3];
    // Stays negative, and so yields no texts, if Map does not set it. After E2BIG it counts the
    // pieces that did fit.
    int outCount = -1;
    EXPECT_EQ(cursor_.Map(off, count, out, outMax, &outCount), expected);
    std::vector<std::string> texts;
    for (int i = 0; i < outCount; ++i) {
      texts.emplace_back(static_cast<char*>(out[i].iov_base), out[i].iov_len);
    }
    return texts;
  }

  std::string digits_ = "0123456789";
  std::string letters_ = "abcde";
  // Points into the two strings above, so they must be declared first, and the cursor after it.
  const iovec pieces_[3] = {{digits_.data(), 10}, {nullptr, 0}, {letters_.data(), 5}};
  IOVHandler cursor_{pieces_, 3, 15};
};

TEST_F(IovCursor, MapsRangesInAnyOrderAndStepsOverEmptyPieces) {
  // Offsets 0 to 9 are digits and 10 to 14 letters. An empty range at the very end, 15, is
  // allowed, but 14 + 2 runs past it.
  EXPECT_THAT(Map(8, 4), ElementsAre("89", "ab"));
  EXPECT_THAT(Map(12, 3), ElementsAre("cde"));
  EXPECT_THAT(Map(15, 0), ElementsAre());
  EXPECT_THAT(Map(10, 1), ElementsAre("a"));
  EXPECT_THAT(Map(0, 15, 1, E2BIG), ElementsAre("0123456789"));
  EXPECT_THAT(Map(14, 2, 3, EINVAL), ElementsAre());
  EXPECT_THAT(Map(-1, 1, 3, EINVAL), ElementsAre());
}

TEST_F(IovCursor, CopiesAcrossSeams) {
  // Overwrites 9, a and b, on both sides of the empty piece.
  cursor_.CopyIn("XYZ", 3, 9);
  std::string text(7, '\0');
  cursor_.CopyOut(text.data(), 7, 7);
  EXPECT_EQ(text, "78XYZcd");
  EXPECT_DEATH(cursor_.CopyOut(text.data(), 2, 14), "");
}

}  // namespace
}  // namespace vesk::fs
