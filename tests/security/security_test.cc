/*
 * Checks the credentials, the per-cluster options and the log levels of the security library. The
 * options and credentials go through the one Security instance, so what a test sets stays for
 * whatever runs later in the process. Two option tests begin by expecting that nothing has been
 * parsed, so no option may have been parsed before them.
 */
#include "fs/common/security/security.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs/common/security/security_log.h"
#include "tests/support/captured_output.h"

namespace vesk::fs {
namespace {

Security& TheSecurity() { return *Security::GetSecurityInstance(); }

// Takes the option by value because the parser wants a writable buffer, which a literal is not.
int Parse(const char* cluster, std::string option) {
  return ParseClusterOptions(cluster, option.data());
}

TEST(Credentials, ListTheAdminGroupTheEffectiveGroupAndThenTheOthers) {
  std::vector<gid_t> supplementary(getgroups(0, nullptr));
  ASSERT_GE(getgroups(supplementary.size(), supplementary.data()), 0);
  // A group the process already belongs to, if it has one, shows that the admin group is not
  // listed again among the others.
  const gid_t ownGroup = supplementary.empty() ? 77 : supplementary.back();

  for (const gid_t adminGid : {gid_t{0}, gid_t{4242}, ownGroup}) {
    TheSecurity().SetAdminGid(adminGid);
    std::vector<gid_t> expected = supplementary;
    std::erase(expected, adminGid);
    std::erase(expected, getegid());
    // With groups 4, 20 and 27, effective group 20 and admin group 27, this gives 27, 20, 4. The
    // first two places are always filled, even when both hold the same group.
    expected.insert(expected.begin(), {adminGid, getegid()});
    EXPECT_EQ(TheSecurity().credentials().uid(), getuid());
    EXPECT_THAT(TheSecurity().credentials().gids(), ::testing::ElementsAreArray(expected));
  }
}

TEST(ClusterOptions, CannotBeReadUntilParsedAndThenHaveDefaults) {
  char text[8] = "junk";
  EXPECT_EQ(TheSecurity().GetVizeHttpsPort("c1"), -1);
  EXPECT_FALSE(TheSecurity().IsSecurityEnabled("c1"));
  EXPECT_EQ(TheSecurity().GetVizePrincipal("c1", text, sizeof text), EINVAL);

  SetClusterConfParsingDone();
  EXPECT_EQ(TheSecurity().GetVizeHttpsPort("c1"), 7443);
  EXPECT_FALSE(TheSecurity().IsSecurityEnabled("c1"));
  EXPECT_FALSE(TheSecurity().IsKerberosEnabled("c1"));
  EXPECT_EQ(TheSecurity().GetVizePrincipal("c1", text, sizeof text), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(TheSecurity().GetVizeHttpsPort(nullptr), -1);
  EXPECT_FALSE(TheSecurity().IsSecurityEnabled(nullptr));
}

TEST(ClusterOptions, EvenARefusedOptionCountsAsParsing) {
  // A missing cluster, "=" or value is refused before parsing counts as begun; an unknown name is
  // refused after it.
  EXPECT_EQ(Parse(nullptr, "secure=true"), EINVAL);
  EXPECT_EQ(Parse("c1", "secure"), EINVAL);
  EXPECT_EQ(TheSecurity().SetClusterOption("c1", "secure", nullptr), EINVAL);
  EXPECT_FALSE(TheSecurity().IsParsingDone());
  EXPECT_EQ(Parse("c1", "foo=1"), EINVAL);
  EXPECT_TRUE(TheSecurity().IsParsingDone());
}

TEST(ClusterOptions, TheFirstValidValueStaysAndOnlyClusterNamesHeedCase) {
  // A refused value does not take the place: TRUE is still accepted next. After that the same
  // value may be repeated, but a different one fails.
  EXPECT_EQ(Parse("c1", "secure=yes"), EINVAL);
  EXPECT_EQ(Parse("c1", "Secure=TRUE"), 0);
  EXPECT_EQ(Parse("c1", "secure=true"), 0);
  EXPECT_EQ(Parse("c1", "secure=false"), EINVAL);
  EXPECT_EQ(Parse("C1", "kerberosEnable=true"), 0);
  EXPECT_TRUE(TheSecurity().IsSecurityEnabled("c1"));
  EXPECT_FALSE(TheSecurity().IsKerberosEnabled("c1"));
  EXPECT_FALSE(TheSecurity().IsSecurityEnabled("C1"));
  EXPECT_TRUE(TheSecurity().IsKerberosEnabled("C1"));
}

TEST(ClusterOptions, PortsAreReadLeniently) {
  const struct {
    std::string text;
    int result;
    int port;
  } cases[] = {
      {"65535", 0, 65535}, {"65536", EINVAL, 7443}, {"-1", EINVAL, 7443}, {"8443abc", 0, 8443},
      {"abc", 0, 0},       {" +010", 0, 10},        {"4294967297", 0, 1},
  };
  for (const auto& [text, result, port] : cases) {
    // The text doubles as the cluster name, so each case starts without a stored port; in a shared
    // cluster the first valid one would stay.
    const char* cluster = text.c_str();
    EXPECT_EQ(Parse(cluster, "vizeHttpsPort=" + text), result) << text;
    EXPECT_EQ(TheSecurity().GetVizeHttpsPort(cluster), port) << text;
  }
}

TEST(ClusterOptions, TextIsCopiedOnlyWhenItsTerminatorFits) {
  // Only the first "=" separates name from value. The value "a=b" needs 4 bytes with its
  // terminator.
  ASSERT_EQ(Parse("c1", "vizePrincipal=a=b"), 0);
  const test::CapturedStderr messages;
  char text[4];
  EXPECT_EQ(TheSecurity().GetClusterOption("c1", "VIZEPRINCIPAL", text, 3), ENOMEM);
  EXPECT_EQ(messages.Text(), "The size of buffer provided = 3 is less than required = 4\n");
  ASSERT_EQ(TheSecurity().GetClusterOption("c1", "VIZEPRINCIPAL", text, 4), 0);
  EXPECT_STREQ(text, "a=b");
  EXPECT_EQ(TheSecurity().GetClusterOption("c1", "foo", text, 4), EINVAL);
}

TEST(SecurityLog, EachLevelAddsOneKindOfMessage) {
  const test::CapturedStderr messages;
  // The loop counts in the global level itself: -1 prints nothing, 0 errors, 1 adds infos and 2
  // adds debug messages.
  for (security_logLevel = -1; security_logLevel <= 2; ++security_logLevel) {
    SecurityError(" e%d", security_logLevel);
    SecurityInfo(" i%d", security_logLevel);
    SecurityDebug(" d%d", security_logLevel);
  }
  EXPECT_EQ(messages.Text(), " e0 e1 i1 e2 i2 d2");
}

}  // namespace
}  // namespace vesk::fs
