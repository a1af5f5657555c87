#include <gmock/gmock.h>

#include <string>

#include "tests/java/harness/jvm.h"
#include "tests/support/test_cluster.h"

namespace vesk::test {
namespace {

using standin::Authority;

TEST(JavaSecurity, OptionsCanBeReadOnlyOnceTheyAreParsed) {
  EXPECT_TRUE(RunJava("SecurityCases.options"));
}

TEST(JavaSecurity, AnEnvelopeOpensOnlyUnalteredAndWithItsKey) {
  EXPECT_TRUE(RunJava("SecurityCases.envelope", {.flags = {"-Xmx512m"}}));
}

TEST(JavaSecurity, HashesAndFillsWithRandomBytes) {
  EXPECT_TRUE(RunJava("SecurityCases.hashAndRandom"));
}

TEST(JavaSecurity, TheBlacklistHoldsWithAndWithoutAnRpcServer) {
  EXPECT_TRUE(RunJava("SecurityCases.blacklist"));
}

class JavaSecureCluster : public testing::Test {
 protected:
  // What the cluster reads in the TicketAndKey that Java left in that file.
  fs::Ticket Open(const std::string& file) const {
    // A file that does not parse or open fails the test but does not end it. The caller then gets
    // an empty ticket, and its own checks fail too.
    fs::TicketAndKey held;
    EXPECT_TRUE(held.ParseFromString(home_.Read(file)));
    const auto opened = cluster_.authority().Open(held.encryptedticket());
    EXPECT_TRUE(opened) << file;
    return opened ? opened->ticket : fs::Ticket();
  }

  TestCluster cluster_{{.secure = true, .servers = 1}};
  // This and the key below are taken from cluster_, which therefore has to be declared first.
  const TempDir& home_ = cluster_.home();
  const std::string& server_key_ = cluster_.authority().key(fs::ServerKey);
};

TEST_F(JavaSecureCluster, WhatTheCodecWritesDecodesExactlyAndLoadsAsAKeyFile) {
  EXPECT_TRUE(RunJava("SecurityCases.keyFileCodec"));
}

TEST_F(JavaSecureCluster, TheStoresKeepKeysAndTicketsByTypeAndRefuseOtherTypes) {
  EXPECT_TRUE(RunJava("SecurityCases.stores"));
}

TEST_F(JavaSecureCluster, AcceptsTheTicketsThatJavaIssuesAndRenews) {
  home_.Write("key", server_key_);
  ASSERT_TRUE(RunJava("SecurityCases.issuesAndRenews"));

  const fs::Ticket issued = Open("issued");
  EXPECT_EQ(issued.usercreds().username(), "ann");
  EXPECT_EQ(issued.usercreds().uid(), 77u);
  // The second group is 2^32 - 2, which does not fit into Java's signed int. The same bits read as
  // -2 there, and must come back unchanged.
  EXPECT_THAT(issued.usercreds().gids(), testing::ElementsAre(5u, 4'294'967'294u));
  EXPECT_EQ(issued.expirytime(), Authority::kFarFuture);
  EXPECT_EQ(issued.maxrenewaldurationsec(), 2 * Authority::kFarFuture);
  EXPECT_TRUE(issued.isexternal());
  EXPECT_EQ(home_.Read("opened"), issued.SerializeAsString());
  // A single second more than the issued ticket tells the renewed one apart from a mere copy.
  EXPECT_EQ(Open("renewed").expirytime(), Authority::kFarFuture + 1);
}

TEST_F(JavaSecureCluster, GivesItsKeyToANodeThatAsksOverJavasBindings) {
  standin::WriteServerTickets(home_.path(), {&cluster_}, standin::User(500, {600}));
  ASSERT_TRUE(RunJava("SecurityCases.fetchesTheServerKey"));
  EXPECT_EQ(home_.Read("key"), server_key_);
  EXPECT_EQ(Open("ticket").usercreds().uid(), 500u);
}

}  // namespace
}  // namespace vesk::test
