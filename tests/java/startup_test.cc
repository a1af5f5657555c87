/*
 * Starts JVMs in different surroundings and checks whether the client comes up and for which user
 * it then acts. The surroundings are made first, such as a cluster, environment variables, a
 * hidden class or a preloaded C library, because the JVM meets them as it starts. Identity is
 * judged by the cluster, from the credentials in its request log and the owner of the files, and
 * not only by what Java reports.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "tests/java/files_fixture.h"

namespace vesk::test {
namespace {

using standin::Call;
using standin::CredentialsOf;
using testing::ElementsAre;
using testing::HasSubstr;

using JavaStartup = JavaOnCluster;

TEST_F(JavaStartup, HappensOnceAndNamesTheUser) {
  EXPECT_TRUE(RunJava("StartupCases.startsOnceAndNamesTheUser"));
}

TEST_F(JavaStartup, NeedsNeitherTheStatusClassNorAUserNameField) {
  EXPECT_TRUE(RunJava("StartupCases.startsWithoutWhatIsOptional",
                      {.without_class = "com/vesk/fs/jni/JNIFsStatus"}));
}

TEST_F(JavaStartup, FailsQuietlyWithoutARequiredClassAndARetryAddsNoThread) {
  for (const char* missing :
       {"com/vesk/fs/jni/JNIFileStatus", "com/vesk/security/JNISecurity$MutableErr"}) {
    Jvm jvm("StartupCases.failsWithoutAClassAndRetriesCheaply", {.without_class = missing});
    // Each missing class gets a JVM of its own, which must still end well: the failure has to
    // reach Java as a result and not bring the process down.
    EXPECT_TRUE(jvm.Finish()) << missing;
    EXPECT_THAT(jvm.output(), HasSubstr("CacheAndRef failed during configuration init"));
  }
}

TEST(JavaAndC, ShareAProcessWhicheverStartsFirst) {
  for (const bool cFirst : {true, false}) {
    // A fresh cluster for each order keeps the files of the first round from satisfying the checks
    // of the second.
    TestCluster cluster;
    JvmOptions options = {.arguments = {C_HOST}};
    // The JVM loads an agent library before it runs the main class, which puts C first. The path
    // is passed as an argument in both rounds.
    if (cFirst) options.flags = {"-agentpath:" C_HOST};
    ASSERT_TRUE(RunJava("StartupCases.writesThroughBothInterfaces", options)) << cFirst;
    EXPECT_EQ(cluster.files().Contents("/from-java"), "java");
    EXPECT_EQ(cluster.files().Contents("/from-c"), "c");
  }
}

TEST_F(JavaStartup, AClientThatIsGoneLetsGoOfItsAuthority) {
  EXPECT_TRUE(RunJava("StartupCases.closingAClientReleasesItsAuthority"));
}

TEST_F(JavaStartup, ErrorObjectsMayBeOfAnyClass) {
  files.MakeSymlink("/lnk", "/vesk/other/d");
  EXPECT_TRUE(RunJava("StartupCases.errorObjectsMayBeOfAnyClass"));
}

TEST(JavaIdentity, IsLookedUpBeforeStartup) {
  const TempInstallDir home;
  EXPECT_TRUE(RunJava("StartupCases.userInfoIsFilledBeforeInit"));
}

TEST(JavaIdentity, EachThreadsRequestsCarryItsOwnUserAlsoInTheBackground) {
  TestCluster cluster({.secure = true});
  Jvm jvm("StartupCases.threadsActForTheirOwnUsers");
  ASSERT_TRUE(jvm.RunTo("attached"));
  cluster.log().Clear();
  ASSERT_TRUE(jvm.Finish());

  for (const uint32_t uid : {1001, 1002}) {
    const fs::FidMsg file = cluster.files().Fid("/" + std::to_string(uid));
    const auto isPrimary = standin::About(file);
    const auto isChunk = standin::About(cluster.files().Filelet(file, 0).value());
    // Collects everyone who sent a request about the file itself or its first chunk. A background
    // write under the wrong user would add a second uid to the set.
    std::set<uint32_t> senders;
    for (const Call& call : cluster.log().Calls(standin::Procedures(fs::FileServerProgramId))) {
      if (isPrimary(call) || isChunk(call)) senders.insert(CredentialsOf(call).uid());
    }
    EXPECT_THAT(senders, ElementsAre(uid));
    EXPECT_EQ(cluster.files().Attr(file).uid(), uid);
    // The groups are 50 for user 1001 and 51 for user 1002, so a mix-up of groups shows as well.
    EXPECT_EQ(cluster.files().Attr(file).gid(), uid - 1001 + 50);
  }
}

TEST(JavaIdentity, IsThatOfTheProcessWhileImpersonationIsOff) {
  TestCluster cluster;
  const ScopedEnv off("VESK_IMPERSONATION_ENABLED", std::nullopt);
  ASSERT_TRUE(RunJava("StartupCases.writesAsAnImpersonatedUser"));
  EXPECT_EQ(cluster.files().Attr("/f").uid(), geteuid());
}

TEST(JavaIdentity, AUidThatTheSystemCannotNameIsNeverImpersonated) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can own the proxy directory";
  constexpr uid_t kNameless = 1999999001;  // Far above the ids that systems hand out.
  passwd entry;
  passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with a null result when there is no such user, and an error number when
  // the lookup itself fails. The two checks keep these cases apart.
  ASSERT_EQ(getpwuid_r(kNameless, &entry, buffer, sizeof(buffer), &found), 0);
  ASSERT_EQ(found, nullptr) << "uid " << kNameless << " has a name here";
  // Only the number is kept, since getpwnam returns static storage that the getpwuid below may
  // overwrite.
  const uid_t named = getpwnam("nobody")->pw_uid;

  TestCluster cluster;
  // An empty file named after the user of this process, written before the JVM starts.
  cluster.home().Write("conf/proxy/" + std::string(getpwuid(getuid())->pw_name), "");
  ASSERT_EQ(chmod(cluster.home().Path("conf/proxy").c_str(), 0755), 0);
  const ScopedEnv on("VESK_IMPERSONATION_ENABLED", "");
  ASSERT_TRUE(RunJava("StartupCases.impersonatesOnlyUsersWithNames",
                      {.arguments = {std::to_string(kNameless), std::to_string(named)}}));
  EXPECT_FALSE(cluster.files().Exists("/nameless"));
  EXPECT_EQ(cluster.files().Attr("/named").uid(), named);
}

TEST(JavaIdentity, AUserWithoutAGroupListGetsNoGroupOfTheProcess) {
  TestCluster cluster({.secure = true});
  ASSERT_TRUE(RunJava("StartupCases.writesAsAUserWithoutGroups"));
  const auto create = cluster.log().Requests<fs::CreateRequest>(fs::CreateProc).at(0);
  EXPECT_EQ(create.sattr().uid(), 1001);
  // Asks whether the field is there at all, because a gid of 0 would be a real group.
  EXPECT_FALSE(create.sattr().has_gid());
  EXPECT_EQ(create.creds().gids_size(), 0);
}

TEST(JavaIdentity, AUserWhoThrowsSendsNothingAndLeavesTheThreadAsItWas) {
  TestCluster cluster({.secure = true});
  cluster.files().MakeSymlink("/link", "/target");
  Jvm jvm("StartupCases.aUserWhoThrowsChangesNothing");
  ASSERT_TRUE(jvm.RunTo("before"));
  cluster.log().Clear();
  ASSERT_TRUE(jvm.RunTo("after"));
  // Counted before the JVM goes on, since the rest of the case does send requests.
  EXPECT_EQ(cluster.log().Count(), 0);

  ASSERT_TRUE(jvm.Finish());
  // The log was cleared at "before" and was still empty at "after", so the first readlink in it
  // belongs to the last stage.
  const fs::CredentialsMsg creds = CredentialsOf(cluster.log().Calls(fs::ReadlinkProc).at(0));
  EXPECT_EQ(creds.uid(), 1001);
  EXPECT_EQ(creds.gids_size(), 0);
}

}  // namespace
}  // namespace vesk::test
