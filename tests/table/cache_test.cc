// What an open table remembers of its tablets and families.

#include <thread>

#include "fs/client/fileclient/cc/core/settings.h"
#include "tests/support/captured_output.h"
#include "tests/table/table_fixture.h"

namespace vesk::test {
namespace {

using namespace fs;

// Up to a count of 9,000 the keys have four digits, so they sort as strings in the order of their
// numbers, as split keys must. They make one tablet more than their count.
Strings NumberedKeys(int count) {
  Strings keys;
  for (int i = 0; i < count; ++i) keys.push_back(std::to_string(1000 + i));
  return keys;
}

// Tells a hit from a miss by counting the lookups that reach the cluster. Tests change tablets or
// families there, unknown to the client, and then ask again.
class Caches : public TableTest {
 protected:
  // Finds the tablet of `key`, and tells whether that took a request.
  bool Misses(const std::string& key) { return Misses(table(), key); }
  bool Misses(Table& of, const std::string& key) {
    // Only this lookup is to count. Its entry stays in `found` for the test to read.
    cluster.log().Clear();
    EXPECT_EQ(of.tablets().GetTabletEntry(key, &found), 0);
    EXPECT_TRUE(found.Holds(key));
    return Calls(TabletLookupProc) > 0;
  }

  TabletEntry found;
};

TEST_F(Caches, ATabletIsKnownFromItsStartUpToItsEndUntilInvalidated) {
  MakeAndOpen({"f", "m"});
  EXPECT_TRUE(Misses("g"));
  // A range includes its start and excludes its end: "l\xff" is still below "m", while "m" itself
  // belongs to the next tablet.
  EXPECT_FALSE(Misses("f"));
  EXPECT_FALSE(Misses("l\xff"));
  const TabletEntry middle = found;
  EXPECT_TRUE(Misses("m"));
  EXPECT_FALSE(Misses("\xff"));

  // An entry is dropped only when it is the one held. This one has another end, so it drops
  // nothing and "g" stays known.
  TabletEntry outdated = middle;
  outdated.endKey = "z";
  table().tablets().InvalidateTabletEntry(outdated);
  EXPECT_FALSE(Misses("g"));
  table().tablets().InvalidateTabletEntry(middle);
  EXPECT_TRUE(Misses("h"));
}

TEST_F(Caches, AMergedRangeReplacesAllThatItCovers) {
  MakeAndOpen({"f", "m"});
  EXPECT_TRUE(Misses("g"));
  tables.Merge(kPath, "a");
  tables.Merge(kPath, "a");
  EXPECT_TRUE(Misses("a"));
  EXPECT_FALSE(Misses("x"));
  EXPECT_FALSE(Misses("g"));
  // A hit alone could come from the old entry for "f" to "m"; the fid shows that it does not.
  EXPECT_TRUE(SameFid(found.fid, TabletOf("g")));
}

TEST_F(Caches, ALookupThatDoesNotAnswerTheQuestionIsNotKept) {
  MakeAndOpen();
  const std::function<void(TabletLookupResponse&)> edits[] = {
      [](auto& reply) { reply.clear_desc(); },
      [](auto& reply) { reply.mutable_desc(0)->set_endkey("k"); },
      [](auto& reply) { reply.mutable_desc(0)->set_startkey("l"); },
  };
  for (const auto& edit : edits) {
    cluster.On(TabletLookupProc).Times(2).EditReply<TabletLookupResponse>(edit);
    EXPECT_EQ(table().tablets().GetTabletEntry("k", &found), EPROTO);
    EXPECT_EQ(Put({"k"}), EIO);
  }
  // The second edit's range ends at "k" and would hold "a", so a hit here would mean that it was
  // kept.
  EXPECT_TRUE(Misses("a"));
}

TEST_F(Caches, TheLeastRecentlyUsedTabletOfAnyTableMakesRoom) {
  const Strings keys = NumberedKeys(TabletCache::kMaxCachedTablets - 1);
  MakeAndOpen({"m"});
  tables.Make("/large", {.split_keys = keys});
  InodeRef other;
  ASSERT_EQ(OpenTable(client.get(), "/large", &other), 0);
  Table& large = Table::Of(client.get(), other.get());

  EXPECT_TRUE(Misses("a"));
  EXPECT_TRUE(Misses("x"));
  // Using "a" again makes "x" the oldest. The limit is shared: two tablets here and
  // kMaxCachedTablets - 1 there are one too many, so just "x" goes.
  EXPECT_FALSE(Misses("a"));
  for (const std::string& key : keys) EXPECT_TRUE(Misses(large, key));
  EXPECT_FALSE(Misses("a"));
  EXPECT_FALSE(Misses(large, keys[0]));
  EXPECT_TRUE(Misses("x"));
}

TEST_F(Caches, EvictionIsSafeWhileOtherClientsClose) {
  const Strings keys = NumberedKeys(TabletCache::kMaxCachedTablets);
  tables.Make(kPath, {.split_keys = keys});
  std::vector<std::jthread> threads;
  for (int thread = 0; thread < 3; ++thread) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        // `own` is declared before `opened`, so the table closes before its client goes, while the
        // other threads may be evicting tablets.
        const std::unique_ptr<VesClient> own = NewClient();
        InodeRef opened;
        ASSERT_EQ(OpenTable(own.get(), kPath, &opened), 0);
        TabletCache& cache = Table::Of(own.get(), opened.get()).tablets();
        TabletEntry tablet;
        for (const std::string& key : keys) ASSERT_EQ(cache.GetTabletEntry(key, &tablet), 0);
      }
    });
  }
}

TEST_F(Caches, AnUnknownFamilyCostsOneRefresh) {
  MakeAndOpen();
  SchemaCache& schema = table().schema();
  int32_t id = -1;
  EXPECT_EQ(schema.GetFamilyId(nullptr, &id), ENOENT);
  EXPECT_EQ(schema.GetFamilyId("f", &id), 0);
  EXPECT_EQ(schema.GetFamilyName(id), "f");
  EXPECT_EQ(Calls(ColumnFamilyScanProc), 0);

  EXPECT_EQ(schema.GetFamilyId("g", &id), ENOENT);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(Calls(ColumnFamilyScanProc), 1);
  // An unknown id costs a refresh as an unknown name does: "g" by name, its id once added, and 99
  // make three.
  EXPECT_EQ(schema.GetFamilyName(tables.AddFamily(kPath, "g")), "g");
  EXPECT_EQ(schema.GetFamilyName(99), std::nullopt);
  EXPECT_EQ(Calls(ColumnFamilyScanProc), 3);
}

TEST_F(Caches, OnlyANewerSchemaReplacesTheOneHeld) {
  MakeAndOpen();
  SchemaCache& schema = table().schema();
  const uint64_t version = schema.schemaVersion();
  // A caller that names the version it has gets bytes when the held schema is another; for the
  // same version the answer is empty.
  const std::string held = schema.GetSerializedSchemaBytes(version - 1);
  ColumnFamilyScanResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(held));
  EXPECT_EQ(parsed.cfattrlist_size(), 1);
  EXPECT_EQ(schema.GetSerializedSchemaBytes(version), "");
  EXPECT_EQ(schema.GetSerializedSchemaBytes(-1), held);

  tables.AddFamily(kPath, "g");
  cluster.On(ColumnFamilyScanProc).Once().Status(EIO);
  EXPECT_EQ(schema.GetSerializedSchemaBytes(), held);
  // The reply holds both families but claims the old version, so it is not taken.
  cluster.On(ColumnFamilyScanProc).Once().EditReply<ColumnFamilyScanResponse>([&](auto& reply) {
    reply.set_version(version);
  });
  EXPECT_EQ(schema.GetSerializedSchemaBytes(), held);
  ASSERT_TRUE(parsed.ParseFromString(schema.GetSerializedSchemaBytes()));
  EXPECT_EQ(parsed.cfattrlist_size(), 2);
}

TEST_F(Caches, TheLastCloseForgetsAndAnInvalidatedTableStillFlushes) {
  MakeAndOpen();
  EXPECT_TRUE(Misses("a"));
  InodeRef second;
  ASSERT_EQ(OpenTable(client.get(), kPath, &second), 0);
  // Both opens share one table, so its cache outlives this close and goes with the last one.
  ASSERT_EQ(second.Close(), 0);
  EXPECT_FALSE(Misses("a"));
  ASSERT_EQ(inode.Close(), 0);
  ASSERT_EQ(OpenTable(client.get(), kPath, &inode), 0);
  EXPECT_TRUE(Misses("a"));

  ASSERT_EQ(Put({"a"}), 0);
  EXPECT_EQ(Table::Check(client.get(), inode.get()), &table());
  // The table no longer passes Check, yet the buffered row must still go out at the close.
  client->itab().Invalidate(table().fid(), /*force=*/true);
  EXPECT_EQ(Table::Check(client.get(), inode.get()), nullptr);
  EXPECT_EQ(inode.Close(), 0);
  EXPECT_EQ(Stored("a"), "v");
}

TEST_F(Caches, ASlowLookupIsReportedOnlyWithAThreshold) {
  MakeAndOpen({"m"});
  // The clock moves by just the threshold set below, so a wait equal to it already counts as slow.
  cluster.On(TabletLookupProc).Before([&](auto&) { clock.Advance(std::chrono::milliseconds(40)); });
  const CapturedStderr log;
  EXPECT_TRUE(Misses("a"));
  EXPECT_EQ(log.Text(), "");
  slowOpsTraceThreshold = 40;
  EXPECT_TRUE(Misses("x"));
  EXPECT_TRUE(log.Contains("RPC 35.21 to server 127.0.0."));
  EXPECT_TRUE(log.Contains("GetTableEntry for table /t took 40 ms"));
}

}  // namespace
}  // namespace vesk::test
