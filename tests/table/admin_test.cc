// Creating and opening tables, and changing their families, attributes and tablets.

#include "fs/client/fileclient/cc/table/table_admin.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/support/captured_output.h"
#include "tests/table/table_fixture.h"

namespace vesk::test {
namespace {

using namespace fs;
using testing::ElementsAre;

class Admin : public TableTest {
 protected:
  int Create(const char* name, const char* user = nullptr) {
    return CreateTableRPC(client.get(), {name, root, user, 0644, attr, aces}, &created);
  }
  // Takes the keys in strictly rising order. Each key starts a new tablet, so n keys make n + 1
  // tablets and none make one.
  int CreateSplit(const std::vector<StringRef>& keys, const char* user = nullptr) {
    return CreatePreSplitTableRPC(client.get(), {"t", root, user, 0644, attr, aces}, keys,
                                  &created);
  }

  const FidMsg root = cluster.files().Fid("/");
  TableAttr attr;
  TableAces aces;
  FidMsg created;
};

TEST_F(Admin, ANewTableHasItsOwnerModeAndAttributes) {
  attr.set_regionsizemb(77);
  ASSERT_EQ(Create("t", "root"), 0);
  EXPECT_TRUE(SameFid(created, cluster.files().Fid(kPath)));
  const auto request = cluster.log().Requests<TableCreateRequest>(TableCreateProc).at(0);
  EXPECT_TRUE(request.has_tableaces());
  EXPECT_TRUE(request.sattr().has_uid() && request.sattr().uid() == 0);
  EXPECT_EQ(request.sattr().mode(), 0644);

  GetTableSchemaResponse schema;
  ASSERT_EQ(GetTableAttr(client.get(), created, &schema), 0);
  EXPECT_EQ(schema.attr().regionsizemb(), 77);
  EXPECT_EQ(Create("t"), EEXIST);
}

TEST_F(Admin, APreSplitTableIsNamedOnlyOnceAllItsTabletsExist) {
  // Three keys need four tablets, so a failure of the second call leaves the work half done; the
  // name must not appear then.
  cluster.On(TabletCraftProc).Nth(2).Status(ENOSPC);
  EXPECT_EQ(CreateSplit({"a", "ab", "b"}), ENOSPC);
  EXPECT_FALSE(cluster.files().Exists(kPath));

  cluster.log().Clear();
  ASSERT_EQ(CreateSplit({"a", "ab", "b"}), 0);
  EXPECT_TRUE(SameFid(created, cluster.files().Fid(kPath)));
  const std::vector<standin::Tablet> tablets = tables.Tablets(kPath);
  Strings ranges;
  for (const auto& tablet : tablets) ranges.push_back(tablet.start + "-" + tablet.end);
  ASSERT_THAT(ranges, ElementsAre("-a", "a-ab", "ab-b", "b-"));

  const auto crafts = cluster.log().Requests<TabletCraftRequest>(TabletCraftProc);
  for (size_t i = 0; i < crafts.size(); ++i) EXPECT_EQ(crafts[i].prevcid(), tablets[i].fid.cid());
  // The last range, "b-", is open, which is told by leaving the field out and not by an empty key.
  EXPECT_FALSE(crafts.back().has_endkey());
}

TEST_F(Admin, BadSplitKeysAndUnknownOwnersSendNothing) {
  EXPECT_EQ(CreateSplit({"b", "a"}), EINVAL);
  EXPECT_EQ(CreateSplit({"a", "a"}), EINVAL);
  EXPECT_EQ(CreateSplit({"", "a"}), EINVAL);
  EXPECT_EQ(CreateSplit({"a"}, "no such user"), -1);
  EXPECT_EQ(Create("t", "no such user"), -1);
  // Order, duplicates, the empty key and the owner's name are all checked before the first
  // request. An unknown owner gives -1 rather than an errno value.
  EXPECT_EQ(cluster.log().Count(), 0);

  ASSERT_EQ(CreateSplit({}), 0);
  EXPECT_EQ(tables.Tablets(kPath).size(), 1);
}

TEST_F(Admin, OnlyATableWithASchemaOpens) {
  cluster.files().MakeDir("/d");
  cluster.files().MakeStore("/d/store", UintKey);
  tables.Make("/d/t");
  cluster.files().MakeSymlink("/link", "/d/t");
  const CapturedStderr log;
  EXPECT_EQ(OpenTable(client.get(), "/d/none", &inode), ENOENT);
  EXPECT_EQ(OpenTable(client.get(), "/d", &inode), EINVAL);
  EXPECT_EQ(OpenTable(client.get(), "/d/store", &inode), EINVAL);
  EXPECT_TRUE(log.Contains("OpenTable failed for file /d/store, attempt to open a kvstore file"));
  EXPECT_EQ(Table::Check(client.get(), Open("/d/store").get()), nullptr);

  // The schema is read as part of the open, so its failure fails the open and leaves the reference
  // empty; the next attempt starts afresh.
  cluster.On(ColumnFamilyScanProc).Once().Status(EACCES);
  EXPECT_EQ(OpenTable(client.get(), "/link", &inode), EACCES);
  EXPECT_FALSE(inode);
  ASSERT_EQ(OpenTable(client.get(), "/link", &inode), 0);
  // The name is the path as it was given, not the target of the link.
  EXPECT_EQ(table().name(), "/link");
}

TEST_F(Admin, ATableThatWasReplacedIsFoundAgain) {
  MakeAndOpen();
  ASSERT_EQ(inode.Close(), 0);
  // The path stays but the fid changes, so a fid remembered from the first open would be wrong.
  cluster.files().Remove(kPath);
  const FidMsg successor = tables.Make(kPath);
  ASSERT_EQ(OpenTable(client.get(), kPath, &inode), 0);
  EXPECT_TRUE(SameFid(table().fid(), successor));
}

TEST_F(Admin, AParentIsWhatComesBeforeTheLastSlash) {
  const FidMsg directory = cluster.files().MakeDir("/d");
  FidMsg parent;
  VesClntFileAttr fattr;
  // The table itself need not exist, only what comes before the slash. For "/t" that is empty and
  // means the root; without a slash there is no parent to name.
  ASSERT_EQ(GetParentFid(client.get(), "/d/t", &parent, &fattr), 0);
  EXPECT_TRUE(SameFid(parent, directory) && fattr.isDirectory());
  ASSERT_EQ(GetParentFid(client.get(), "/t", &parent, &fattr), 0);
  EXPECT_TRUE(SameFid(parent, root) && fattr.isDirectory());
  EXPECT_EQ(GetParentFid(client.get(), "/none/t", &parent, &fattr), ENOENT);
  EXPECT_EQ(GetParentFid(client.get(), "t", &parent, &fattr), EINVAL);
}

TEST_F(Admin, FamiliesComeChangeAndGo) {
  const FidMsg fid = tables.Make(kPath);
  ColumnFamilyAttr family;
  family.mutable_schfamily()->set_name("renamed");
  family.mutable_schfamily()->set_maxversions(7);
  // Creation takes the name from its argument, "g", and not from `family`; the change that follows
  // finds "g" and renames it.
  ASSERT_EQ(CreateColumnFamily(client.get(), fid, "g", family), 0);
  ASSERT_EQ(ModifyColumnFamily(client.get(), fid, "g", family), 0);
  ASSERT_EQ(DeleteColumnFamily(client.get(), fid, "f"), 0);

  ColumnFamilyScanResponse listing;
  ASSERT_EQ(ListColumnFamily(client.get(), fid, /*wantAces=*/true, &listing), 0);
  ASSERT_EQ(listing.cfattrlist_size(), 1);
  EXPECT_EQ(listing.cfattrlist(0).schfamily().name(), "renamed");
  EXPECT_EQ(listing.cfattrlist(0).schfamily().maxversions(), 7);

  // With "renamed" these 63 make 64, so the next one is over the limit.
  for (int i = 1; i < 64; ++i) tables.AddFamily(kPath, std::to_string(i));
  const CapturedStderr log;
  EXPECT_EQ(CreateColumnFamily(client.get(), fid, "extra", {}), EINVAL);
  EXPECT_TRUE(log.Contains("exceeds the maximum supported value (64)."));
}

TEST_F(Admin, ChangedAttributesAreAnnouncedToEveryTablet) {
  Strings keys;
  // 119 keys make 120 tablets, more than one lookup returns.
  for (int i = 101; i < 220; ++i) keys.push_back(std::to_string(i));
  MakeAndOpen(keys);
  uint64_t version = 0;
  ASSERT_EQ(ModifyTableAttr(client.get(), table().fid(), attr, aces, &version), 0);
  // Empty lists are left out of the request, so the first change carries none and the next one
  // does.
  aces.add_defaultcolumnfamilyaces();
  ASSERT_EQ(ModifyTableAttr(client.get(), table().fid(), attr, aces, &version), 0);
  const auto changes = cluster.log().Requests<AttrModifyRequest>(AttrModifyProc);
  EXPECT_TRUE(!changes.at(0).has_tableaces() && changes.at(1).has_tableaces());
  EXPECT_EQ(version, tables.SchemaVersion(kPath));

  // A tablet that cannot be refreshed does not stop the walk: all 120 are still called, down to
  // the last, which holds "z".
  cluster.On(SchemaRefreshProc).Once().Status(EIO);
  RefreshSchemaOfTablets(table(), version);
  EXPECT_EQ(Calls(TabletLookupProc), 3);
  const auto refreshes = cluster.log().Requests<SchemaRefreshRequest>(SchemaRefreshProc);
  ASSERT_EQ(refreshes.size(), 120);
  EXPECT_TRUE(SameFid(refreshes.back().tablet(), TabletOf("z")));
  EXPECT_EQ(refreshes.back().vn(), version);

  cluster.log().Clear();
  // Each reply claims to end at "101". The second lookup, made from there, gets no further, so the
  // walk gives up after two calls instead of going round for as long as the replies repeat.
  cluster.On(TabletLookupProc).Times(9).EditReply<TabletLookupResponse>([](auto& reply) {
    reply.mutable_desc()->rbegin()->set_endkey("101");
  });
  RefreshSchemaOfTablets(table(), version);
  EXPECT_EQ(Calls(TabletLookupProc), 2);
}

TEST_F(Admin, TabletsAreSplitMergedPackedAndMeasured) {
  MakeAndOpen();
  const FidMsg tablet = TabletOf("");
  EXPECT_EQ(SplitTableRegion(client.get(), tablet, /*ignoreRegionTooSmallError=*/false), EINVAL);
  EXPECT_EQ(SplitTableRegion(client.get(), tablet, true), 0);
  // The flag excuses a tablet that is too small, not every EINVAL.
  cluster.On(TabletSplitProc).Once().Status(EINVAL);
  EXPECT_EQ(SplitTableRegion(client.get(), tablet, true), EINVAL);

  StoreAll({"a", "b", "c", "d"});
  ASSERT_EQ(SplitTableRegion(client.get(), tablet, false), 0);
  EXPECT_EQ(tables.Tablets(kPath).size(), 2);
  ASSERT_EQ(MergeTableRegion(client.get(), tablet), 0);
  TabletStatResponse stat;
  ASSERT_EQ(TabletStat(client.get(), tablet, &stat), 0);
  EXPECT_EQ(stat.usage().numrows(), 4);

  EXPECT_EQ(PackTableRegion(client.get(), tablet, 6), EINVAL);
  EXPECT_EQ(PackTableRegion(client.get(), tablet, ForcedCompactionNone), 0);
  const auto packs = cluster.log().Requests<TabletCompactRequest>(TabletCompactProc);
  // Type 6 was refused before it was sent, so only the valid one is logged.
  ASSERT_EQ(packs.size(), 1);
  EXPECT_EQ(packs[0].type(), ForcedCompactionNone);

  EXPECT_EQ(MergeTableRegion(client.get(), MakeFid(0, 1, 1)), -ENOENT);
}

}  // namespace
}  // namespace vesk::test
