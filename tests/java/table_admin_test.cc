// Administering tables from Java. The cases are in TableAdminCases.java.

#include <gtest/gtest.h>

#include <string>

#include "fs/proto/dbserver.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "standin/tables.h"
#include "tests/java/harness/jvm.h"
#include "tests/support/test_cluster.h"

namespace vesk::test {
namespace {

using namespace fs;

// What Java has shown in hexadecimal.
template <typename Message>
Message Shown(const Jvm& jvm) {
  std::string bytes;
  // Two digits make one byte, so "0a1f" becomes 0x0a and 0x1f. Java saying nothing gives an empty
  // string, which parses as a message without fields.
  for (size_t at = 0; at < jvm.said().size(); at += 2) {
    bytes += static_cast<char>(std::stoi(jvm.said().substr(at, 2), nullptr, 16));
  }
  Message message;
  EXPECT_TRUE(message.ParseFromString(bytes));
  return message;
}

TEST(JavaTableAdmin, ATableIsCreatedOnlyFromSoundArguments) {
  TestCluster cluster;
  cluster.files().MakeFile("/file");
  cluster.files().MakeSymlink("/away", "/vesk/other/d");
  for (int server = 0; server < cluster.server_count(); ++server) {
    cluster.locations().EditServer(server, [](auto& record) { record.hostname.assign(100, 'n'); });
  }
  Jvm jvm("TableAdminCases.creates");
  ASSERT_TRUE(jvm.RunTo("refused"));
  // Every unsound argument has been tried by now, and none may have led to a request.
  EXPECT_EQ(cluster.log().Count(TableCreateProc), 0);
  ASSERT_TRUE(jvm.RunTo("plain"));
  // The log is not cleared between the stages, so counts add up. The plain table must not cause
  // this call, and the one with attributes causes exactly one.
  EXPECT_EQ(cluster.log().Count(DirConnectProc), 0);

  ASSERT_TRUE(jvm.RunTo("attributes"));
  EXPECT_EQ(cluster.log().Count(DirConnectProc), 1);
  EXPECT_EQ(cluster.tables().Tablets("/crafted").size(), 1);
  const auto schema = Shown<GetTableSchemaResponse>(jvm);
  EXPECT_EQ(schema.attr().regionsizemb(), 77);
  EXPECT_EQ(schema.mode(), 0640);
  EXPECT_TRUE(jvm.Finish());
}

TEST(JavaTableAdmin, FamiliesAreChangedListedAndLookedUp) {
  TestCluster cluster;
  cluster.tables().Make("/t");
  Jvm jvm("TableAdminCases.families");
  ASSERT_TRUE(jvm.RunTo("with aces"));
  const auto listing = Shown<ColumnFamilyScanResponse>(jvm);
  ASSERT_EQ(listing.cfattrlist_size(), 1);
  // The name has a character outside ASCII, which takes two bytes in UTF-8 and so shows whether
  // the conversion from Java is right.
  EXPECT_EQ(listing.cfattrlist(0).schfamily().name(), "gé");
  EXPECT_EQ(listing.cfattrlist(0).schfamily().maxversions(), 7);
  EXPECT_TRUE(jvm.Finish());
}

TEST(JavaTableAdmin, NewAttributesAreAnnouncedToEveryTablet) {
  TestCluster cluster;
  standin::TableOptions options;
  // The keys 101 to 219 are 119 splits and so make 120 tablets. The first starts at the empty key,
  // and the tablet with index i at 100 + i.
  for (int key = 101; key < 220; ++key) options.split_keys.push_back(std::to_string(key));
  cluster.tables().Make("/t", options);
  Jvm jvm("TableAdminCases.modifies");
  ASSERT_TRUE(jvm.RunTo("modified"));
  // At 50 tablets a reply, 120 take three lookups: 50, 50 and 20.
  EXPECT_EQ(cluster.log().Count(TabletLookupProc), 3);
  const auto refreshes = cluster.log().Requests<SchemaRefreshRequest>(SchemaRefreshProc);
  // One refresh for each of the 120 tablets, so those of the later replies are reached too.
  ASSERT_EQ(refreshes.size(), 120);
  EXPECT_EQ(refreshes.back().vn(), cluster.tables().SchemaVersion("/t"));

  ASSERT_TRUE(jvm.RunTo("tablets"));
  const auto tablets = Shown<TabletLookupResponse>(jvm);
  ASSERT_EQ(tablets.desc_size(), 50);
  // The tablet with index 50 starts at "150", so this is the second page, and full.
  EXPECT_EQ(tablets.desc(0).startkey(), "150");
  // Set only after the lookups above were counted and shown, so that just the rest of the case
  // meets the failure.
  cluster.On(TabletLookupProc).Status(EACCES);
  EXPECT_TRUE(jvm.Finish());
}

TEST(JavaTableAdmin, TabletsAreMaintainedAsTheThreadsLastUser) {
  TestCluster cluster({.secure = true});
  standin::Tables& tables = cluster.tables();
  // The table belongs to user 1001, the same uid that the compaction must carry at the end.
  tables.Make("/t", {.attributes = standin::Owned(1001, 100, 0644)});
  for (const char* key : {"a", "b"}) tables.Put("/t", key, {{.family = 1}});
  // Taken while the table is still one tablet, because Java gets the id as an argument when it
  // starts.
  const FidMsg fid = tables.TabletOf("/t", "a").fid;
  const std::string text = std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
                           std::to_string(fid.uniq());

  Jvm jvm("TableAdminCases.tablets", {.arguments = {text}});
  ASSERT_TRUE(jvm.RunTo("split"));
  // With "a" and "b" stored, a split between them leaves one row in the tablet shown.
  EXPECT_EQ(Shown<TabletStatResponse>(jvm).usage().numrows(), 1);
  EXPECT_TRUE(jvm.Finish());
  // Back to one tablet, so the case has also merged what it split.
  EXPECT_EQ(tables.Tablets("/t").size(), 1);
  // at() throws if no compaction was sent, which fails the test instead of reading past the end.
  const auto pack = cluster.log().Requests<TabletCompactRequest>(TabletCompactProc).at(0);
  EXPECT_EQ(pack.type(), ForcedCompactionSync);
  EXPECT_EQ(pack.creds().uid(), 1001);
}

}  // namespace
}  // namespace vesk::test
