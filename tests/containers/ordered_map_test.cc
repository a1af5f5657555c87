/*
 * Runs the red-black tree and the range map through random operations and compares them with
 * simple models built on std::map. The generators have fixed seeds, so a failure repeats. Keys are
 * short and drawn from few bytes, so that operations often hit the same key or overlapping ranges.
 * Range ends are exclusive, and an empty end means that the range has no upper bound. The range
 * map goes on referring to the end keys it is given, so the tests keep those strings alive and in
 * place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fs/server/db/range_map.h"
#include "fs/server/db/rb_tree.h"

namespace vesk::fs {
namespace {

constexpr int kOperations = 100'000;

// Few enough different keys that operations meet, with the bytes that a signed compare gets wrong.
std::string RandomKey(std::mt19937& random) {
  // Up to 5 bytes of 4 kinds make 1 + 4 + 16 + 64 + 256 + 1024 = 1365 different keys, the empty
  // one included. A zero byte inside a key must not end it.
  std::string key(random() % 6, '\0');
  for (char& byte : key) byte = "\x00\x01\x7f\xff"[random() % 4];
  return key;
}

void* AsValue(uintptr_t number) { return reinterpret_cast<void*>(number); }

using TreeModel = std::map<std::string, void*>;

void ExpectSameNeighbours(const RBTree& tree, const TreeModel& model, const std::string& key) {
  const auto above = model.lower_bound(key);
  // NGet and PGet take the key to search from and overwrite it with the key they find; on a miss
  // it must stay as it was.
  StringRef found = key;
  EXPECT_EQ(tree.NGet(&found), above != model.end() ? above->second : nullptr);
  EXPECT_EQ(found.view(), above != model.end() ? above->first : key);

  // The reverse iterator from upper_bound stands on the last key that is not above the one given.
  const auto below = std::make_reverse_iterator(model.upper_bound(key));
  found = key;
  EXPECT_EQ(tree.PGet(&found), below != model.rend() ? below->second : nullptr);
  EXPECT_EQ(found.view(), below != model.rend() ? below->first : key);

  EXPECT_EQ(tree.Get(key), model.contains(key) ? model.at(key) : nullptr);
  EXPECT_EQ(tree.Min().view(), model.empty() ? "" : model.begin()->first);

  RBTree::RBTreeIterator it(&tree);
  // Begin wants the exact key, while NSeek also settles for the next one above.
  it.Begin(key);
  EXPECT_EQ(it.IsValid(), model.contains(key));
  it.NSeek(key);
  ASSERT_EQ(it.IsValid(), above != model.end());
  if (!it.IsValid()) return;
  EXPECT_EQ(it.Prev(), above != model.begin() ? std::prev(above)->second : nullptr);
}

TEST(RBTree, AgreesWithAnOrderedMapAndGivesAllMemoryBack) {
  std::mt19937 random(1);
  RBTree tree;
  TreeModel model;
  // Starts at 1 because the value 0 would be a null pointer, which Get also gives for a missing
  // key.
  for (int i = 1; i <= kOperations && !HasFailure(); ++i) {
    const std::string key = RandomKey(random);
    switch (random() % 4) {
      case 0:
        tree.Put(key, AsValue(i));
        // Emplace leaves the value of an existing key alone, so Put must do so too; GetOrInsert
        // hands out the slot to overwrite it.
        model.emplace(key, AsValue(i));
        break;
      case 1:
        *tree.GetOrInsert(key) = model[key] = AsValue(i);
        break;
      case 2:
        tree.Remove(key);
        model.erase(key);
        break;
      default:
        ExpectSameNeighbours(tree, model, key);
    }
  }

  RBTree::RBTreeIterator it(&tree);
  it.MaxSeek();
  EXPECT_EQ(it.Value(), model.rbegin()->second);
  it.MinSeek();
  for (const auto& [key, value] : model) {
    ASSERT_EQ(it.Key().view(), key);
    // The iterator steps on before its old node goes, and must survive the removal of the node it
    // has just left.
    it.Next();
    tree.Remove(key);
  }
  EXPECT_FALSE(it.IsValid());
  EXPECT_EQ(tree.GetMemUsage(), 0u);
}

// Unbalanced, this tree would be a list, and the test would need some 10^11 comparisons.
TEST(RBTree, StaysShallowUnderAscendingKeys) {
  constexpr int kKeys = 1'000'000;
  // The numbers run from 1,000,000 to 1,999,999, all of seven digits, so their order as text is
  // their order as numbers.
  const auto key = [](int i) { return std::to_string(1'000'000 + i); };
  Arena arena;
  RBTree tree(&arena);
  for (int i = 0; i < kKeys; ++i) tree.Put(key(i), AsValue(i + 1));
  for (int i = 0; i < kKeys; i += 2) tree.Remove(key(i));
  EXPECT_EQ(tree.Min().view(), key(1));
  EXPECT_EQ(tree.Get(key(kKeys - 1)), AsValue(kKeys));
  EXPECT_GE(arena.MemoryUsage(), tree.GetMemUsage());
}

TEST(RangeMap, AgreesWithAListOfRanges) {
  std::mt19937 random(2);
  std::map<std::string, std::string> ends;  // By start key. Each end is also the range's value.
  const auto firstOverlapping = [&](const std::string& start, const std::string& end) {
    const auto found = std::ranges::find_if(ends, [&](const auto& range) {
      // Two ranges share a key if each starts before the other ends.
      return (range.second.empty() || start < range.second) && (end.empty() || range.first < end);
    });
    return found != ends.end() ? &*found : nullptr;
  };

  using Range = decltype(ends)::value_type;
  const auto valueAt = [](Range** slot) { return slot != nullptr ? *slot : nullptr; };
  RangeMap<Range*> map;
  for (int i = 0; i < kOperations; ++i) {
    const std::string start = RandomKey(random);
    // The added zero byte puts the end above the start even when the random part is empty, so no
    // range is empty.
    const std::string end = random() % 50 == 0 ? "" : start + RandomKey(random) + '\0';
    // Nothing sorts between a key and the same key with a zero byte added, so this range holds the
    // one key start.
    ASSERT_EQ(valueAt(map.Lookup(start)), firstOverlapping(start, start + '\0'));
    Range* const met = firstOverlapping(start, end);
    ASSERT_EQ(valueAt(map.FirstOverlapping(start, end)), met);
    if (met == nullptr) {
      Range& range = *ends.emplace(start, end).first;
      // Passes the model's own copy of the end key, which outlives this round, unlike the local
      // one.
      ASSERT_TRUE(map.Insert(start, range.second, &range));
    } else {
      ASSERT_FALSE(map.Insert(met->first, "", nullptr));
      // A removal must name the exact end. The one that succeeds comes before the model's erase,
      // which frees the end key and the value that the map refers to.
      ASSERT_FALSE(map.Remove(met->first, met->second + 'x'));
      ASSERT_TRUE(map.Remove(met->first, met->second));
      ends.erase(ends.find(met->first));
    }
    ASSERT_EQ(map.Count(), std::ssize(ends));
  }
}

// A replace takes out exactly the ranges that share a key with the new one, and gives each of their
// values to its caller.
TEST(RangeMap, ReplacesExactlyTheRangesThatShareAKeyWithTheNewOne) {
  std::mt19937 random(3);
  std::list<std::string> endBytes;  // Every end key that the map was given, since it keeps them.
  std::map<std::string, std::string> ends;  // By start key.
  RangeMap<std::string> map;                // Each range's value is its start key.
  const auto holder = [&](const std::string& key) -> std::optional<std::string> {
    // Only the last range that starts at or below the key can hold it, since ranges do not
    // overlap.
    auto above = ends.upper_bound(key);
    if (above == ends.begin()) return std::nullopt;
    const auto& [start, end] = *std::prev(above);
    return end.empty() || key < end ? std::optional(start) : std::nullopt;
  };
  for (int i = 0; i < kOperations / 10; ++i) {
    const std::string start = RandomKey(random);
    const std::string& end =
        endBytes.emplace_back(random() % 10 == 0 ? "" : start + RandomKey(random) + '\0');
    std::vector<std::string> overlapping;  // In key order.
    std::erase_if(ends, [&](const auto& range) {
      const bool shares =
          (range.second.empty() || start < range.second) && (end.empty() || range.first < end);
      if (shares) overlapping.push_back(range.first);
      return shares;
    });
    // An old range with the same start shares that key and is already gone, so the emplace adds
    // one.
    ends.emplace(start, end);

    std::vector<std::string> dropped;
    map.Replace(start, end, start, [&](std::string value) { dropped.push_back(std::move(value)); });
    // The order in which the map gives up its values is left open, so they are sorted before the
    // comparison.
    std::ranges::sort(dropped);
    ASSERT_EQ(dropped, overlapping);
    ASSERT_EQ(map.Count(), std::ssize(ends));
    const std::string key = RandomKey(random);
    const std::string* found = map.Lookup(key);
    ASSERT_EQ(found != nullptr ? std::optional(*found) : std::nullopt, holder(key));
  }
}

}  // namespace
}  // namespace vesk::fs
