/*
 * Runs methods of the Java class KvStoreCases against a cluster held by the test. Stores and
 * tables are prepared directly on the cluster, and the results are checked there through directory
 * listings, logged requests or replies altered at a pause.
 */
#include "standin/tables.h"
#include "tests/java/files_fixture.h"

namespace vesk::test {
namespace {

using testing::ElementsAre;

using JavaKvStores = JavaOnCluster;

TEST_F(JavaKvStores, AreManagedOnOneServerWithoutInit) {
  files.MakeFile("/f");
  ASSERT_TRUE(RunJava(
      "KvStoreCases.managesStoresWithoutInit",
      {{std::to_string(cluster.root_container()), std::to_string(cluster.server(0).port())}}));
  EXPECT_THAT(files.List("/"), ElementsAre("a", "f"));
}

TEST(JavaKvStoreClient, TurnsToContainerOneOfTheLocalServerByDefault) {
  // Java is told no address here, so its request reaches this server only if the client's defaults
  // lead to it. The walk fails with ENOENT but is logged all the same.
  TestCluster cluster({.servers = 1, .first_server_port = 5660});
  cluster.On(fs::PathWalkPlusProc).Status(ENOENT);
  ASSERT_TRUE(RunJava("KvStoreCases.asksTheLocalServer"));
  const auto walks = cluster.log().Requests<fs::PathWalkPlusRequest>(fs::PathWalkPlusProc);
  EXPECT_EQ(walks.at(0).parent().cid(), 1);
}

TEST_F(JavaKvStores, AreScannedByPathOrFidAndOnlyTablesAreLookedUp) {
  files.MakeStore("/store", fs::UintKey);
  cluster.tables().Make("/table");
  fs::KvStoreKey key;
  key.set_type(fs::UintKey);
  for (const char* value : {"one", "two", "three"}) {
    // An unset key reads as 0, so the values are stored under 1, 2 and 3.
    key.set_intkey(key.intkey() + 1);
    files.Put("/store", key, value);
  }
  Jvm jvm("KvStoreCases.scansAndLooksUp");
  ASSERT_TRUE(jvm.RunTo("scanned"));
  // Installed only at the pause, so the scans before it see the real store.
  cluster.On(fs::KvstoreScanProc).EditReply<fs::KvstoreScanResponse>([](auto& reply) {
    reply.set_status(ENOSPC);
  });
  cluster.On(fs::KvstoreLookupProc).EditReply<fs::KvstoreLookupResponse>([](auto& reply) {
    reply.set_status(0);
    reply.set_value("one");
  });
  EXPECT_TRUE(jvm.Finish());
}

}  // namespace
}  // namespace vesk::test
