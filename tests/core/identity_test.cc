#include "fs/client/fileclient/cc/core/identity.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/core/id_names.h"
#include "fs/client/fileclient/cc/core/impersonation.h"
#include "fs/client/fileclient/cc/core/settings.h"
#include "tests/core/namespace_fixture.h"
#include "tests/support/captured_output.h"
#include "tests/support/name_lookups/name_lookups.h"
#include "tests/support/wait_until.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

constexpr char kImpersonationVariable[] = "VESK_IMPERSONATION_ENABLED";
constexpr uid_t kRoot = 0;

CredentialsMsg CurrentCredentials(SetattrMsg* sattr = nullptr) {
  CredentialsMsg creds;
  AddCredentials(&creds, sattr);
  return creds;
}

TEST(UserDatabase, TranslatesBothWaysAndFallsBackToTheNumber) {
  int id = -1;
  EXPECT_EQ(GetUserName(0), "root");
  EXPECT_EQ(GetUid("root", &id), 0);
  EXPECT_EQ(id, 0);
  id = -1;
  EXPECT_EQ(GetGid(GetGroupName(0).c_str(), &id), 0);
  EXPECT_EQ(id, 0);

  EXPECT_EQ(GetUserName(kAlice), "41001");
  EXPECT_EQ(GetGroupName(-5), "-5");
  EXPECT_EQ(FindUserName(kAlice), std::nullopt);
  EXPECT_EQ(GetUid("no such user", &id), EINVAL);
  EXPECT_EQ(GetGid("no such group", &id), EINVAL);
}

// Servers choose the ids of the owners that results name, as many as they like. Both kinds of name
// are kept alike; users are checked.
TEST(NameCaches, KeepABoundedNumberOfNames) {
  constexpr int kFirstNameless = 1 << 30;
  const auto nameAll = [](int count) {
    for (int i = 0; i < count; ++i) CachedUserName(kFirstNameless + i);
  };
  const auto askedForFirst = [] {
    const uint64_t before = test::SystemNameLookups();
    EXPECT_EQ(CachedUserName(kFirstNameless), std::to_string(kFirstNameless));
    return test::SystemNameLookups() - before;
  };

  nameAll(kMostCachedNames);
  EXPECT_EQ(askedForFirst(), 0u);
  nameAll(kMostCachedNames + 1);
  EXPECT_GT(askedForFirst(), 0u);
}

// A database that fails, as one across a network does for a while, is asked about once a second
// for each id however many callers ask; here the clock stands still, so its first failure holds.
// One thread asks for a user's name, several for a group's; the two kinds are kept alike.
TEST(NameCaches, AskAFailingDatabaseAboutOnceASecondAndNameTheIdSoonAfterItIsBack) {
  constexpr int kId = 43001;
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 200;
  const test::ScriptedName named(kId, "named");
  test::HeldClock clock;
  uint64_t asked = test::SystemNameLookups();
  const auto askedSince = [&asked] {
    const uint64_t before = std::exchange(asked, test::SystemNameLookups());
    return asked - before;
  };
  {
    const test::FailingNameLookups failing(EIO, 1ms);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(CachedUserName(kId), "43001");
    EXPECT_EQ(askedSince(), 1u);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
          for (int i = 0; i < kCallsEach; ++i) ASSERT_EQ(CachedGroupName(kId), "43001");
        });
      }
    }
    EXPECT_EQ(askedSince(), 1u);
  }
  for (const auto& name : {CachedUserName, CachedGroupName}) {
    std::chrono::milliseconds waited{0};
    for (; name(kId) != "named" && waited < 5s; waited += 100ms) clock.Advance(100ms);
    EXPECT_EQ(name(kId), "named") << "still a number after " << waited.count() << " ms";
  }
}

// Only there to turn a call that never returns into a failure.
constexpr auto kLongestCallWait = 10s;

// The name of the user `id`, asked for on a thread of its own. The thread is left behind when the
// call never returns, so that the test fails rather than hangs.
std::future<std::string> UserNameOnItsOwnThread(int id) {
  std::promise<std::string> name;
  std::future<std::string> future = name.get_future();
  std::thread([id, name = std::move(name)]() mutable {
    name.set_value(CachedUserName(id));
  }).detach();
  return future;
}

bool Returns(const std::future<std::string>& call) {
  return call.wait_for(kLongestCallWait) == std::future_status::ready;
}

bool Waits(size_t callers) {
  return test::WaitUntil([callers] { return UserNameWaitersForTest() == callers; });
}

// The end of the lookup then wakes nobody who has gone.
TEST(NameCaches, LetACallerThatIsCancelledWhileItWaitsLeaveTheLookup) {
  constexpr int kId = 43005;
  const test::ScriptedName named(kId, "named");
  test::HeldClock clock;
  std::jthread first, cancelled;  // Joined once the lookup has been let go, however the test ends.
  test::HeldNameLookup held;
  first = std::jthread([] { EXPECT_EQ(CachedUserName(kId), "named"); });
  ASSERT_TRUE(held.WaitUntilHeld());
  cancelled = std::jthread([] { CachedUserName(kId); });
  ASSERT_TRUE(Waits(1));

  pthread_cancel(cancelled.native_handle());
  cancelled.join();
  EXPECT_TRUE(Waits(0));
  held.LetGo();
  first.join();
  EXPECT_EQ(CachedUserName(kId), "named");
}

// How the thread that asks the system may leave the lookup before it has an answer: by an
// allocation that fails, which the C API turns into ENOMEM, or by its cancellation there.
enum class CutShort { kByBadAlloc, kByCancellation };

void PrintTo(CutShort how, std::ostream* out) {
  *out << (how == CutShort::kByBadAlloc ? "ByBadAlloc" : "ByCancellation");
}

class CutShortNameLookups : public testing::TestWithParam<CutShort> {};

// The callers that waited share a lookup of their own.
TEST_P(CutShortNameLookups, LeaveTheCallersThatWaitedAndLaterOnesToBeAnswered) {
  constexpr int kId = 43003;
  constexpr int kWaiting = 2;
  const test::ScriptedName named(kId, "named");
  test::HeldClock clock;
  std::atomic<bool> threw = false;
  std::jthread first;  // Joined once the lookup has been let go, however the test ends.
  test::HeldNameLookup held;
  first = std::jthread([&threw] {
    try {
      CachedUserName(kId);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  });
  ASSERT_TRUE(held.WaitUntilHeld());
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(UserNameOnItsOwnThread(kId));
  ASSERT_TRUE(Waits(kWaiting));
  const uint64_t asked = test::SystemNameLookups();

  GetParam() == CutShort::kByBadAlloc ? held.Throw() : held.Cancel();
  first.join();
  EXPECT_EQ(threw.load(), GetParam() == CutShort::kByBadAlloc);
  for (std::future<std::string>& call : waiting) {
    ASSERT_TRUE(Returns(call));
    EXPECT_EQ(call.get(), "named");
  }
  EXPECT_EQ(test::SystemNameLookups() - asked, 1u);
  std::future<std::string> later = UserNameOnItsOwnThread(kId + 1);
  ASSERT_TRUE(Returns(later));
  EXPECT_EQ(later.get(), std::to_string(kId + 1));
}

INSTANTIATE_TEST_SUITE_P(NameCaches, CutShortNameLookups,
                         testing::Values(CutShort::kByBadAlloc, CutShort::kByCancellation),
                         [](const testing::TestParamInfo<CutShort>& info) {
                           return testing::PrintToString(info.param);
                         });

// A lookup of the user `id`, whose name is "named", that hangs in the database on a thread of its
// own while the clock stands still. The thread is joined once the lookup has been let go, however
// the test ends.
struct HangingLookup {
  explicit HangingLookup(int id) : named(id, "named") {
    first = std::jthread([id] { CachedUserName(id); });
  }
  const test::ScriptedName named;
  test::HeldClock clock;
  std::jthread first;
  test::HeldNameLookup hanging;
};

// A lookup that has gone on for a second counts as hung. Until then a caller joins it, however
// late; then those that joined it ask again, as a later caller would.
TEST(NameCaches, KeepACallerThatJoinsAHangingLookupOnlyUntilItCountsAsHung) {
  constexpr int kId = 43004;
  HangingLookup lookup(kId);
  test::HeldClock& clock = lookup.clock;
  ASSERT_TRUE(lookup.hanging.WaitUntilHeld());
  clock.Advance(200ms);
  std::future<std::string> joining = UserNameOnItsOwnThread(kId);
  ASSERT_TRUE(Waits(1));

  clock.Advance(799ms);
  std::future<std::string> late = UserNameOnItsOwnThread(kId);
  ASSERT_TRUE(Waits(2));
  const uint64_t asked = test::SystemNameLookups();
  clock.Advance(1ms);
  for (std::future<std::string>* call : {&joining, &late}) {
    ASSERT_TRUE(Returns(*call));
    EXPECT_EQ(call->get(), "named");
  }
  EXPECT_EQ(test::SystemNameLookups() - asked, 1u);
}

// Those that wait for a lookup that hangs stop waiting together, and share one question. The
// database is slow to fail here, so that they all come while it is asked.
TEST(NameCaches, AskOnceForAllTheCallersThatGiveUpOnAHangingLookup) {
  constexpr int kId = 43006;
  constexpr int kWaiting = 20;
  HangingLookup lookup(kId);
  ASSERT_TRUE(lookup.hanging.WaitUntilHeld());
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < kWaiting; ++i) waiting.push_back(UserNameOnItsOwnThread(kId));
  ASSERT_TRUE(Waits(kWaiting));
  const uint64_t asked = test::SystemNameLookups();

  const test::FailingNameLookups slow(EIO, 300ms);
  lookup.clock.Advance(1s);
  for (std::future<std::string>& call : waiting) {
    ASSERT_TRUE(Returns(call));
    EXPECT_EQ(call.get(), std::to_string(kId));
  }
  EXPECT_EQ(test::SystemNameLookups() - asked, 1u);
}

// What happens while a lookup is slow to come back.
struct Meanwhile {
  const char* name;
  bool renamedAndLookedUpAgain;  // Found by a later lookup, which takes the slow one for hung.
  int otherIdsNamed;             // So many make the table start afresh.
};

void PrintTo(const Meanwhile& meanwhile, std::ostream* out) { *out << meanwhile.name; }

class LateNameLookups : public testing::TestWithParam<Meanwhile> {};

// It may have found the old name before a rename, and a later lookup the new one.
TEST_P(LateNameLookups, LeaveTheAnswerOfTheLookupThatBeganLast) {
  constexpr int kId = 43002;
  constexpr int kFirstNameless = 1 << 30;
  test::ScriptedName named(kId, "before");
  test::HeldClock clock;
  std::jthread slow;  // Joined once the lookup has been let go, however the test ends.
  test::HeldNameLookup held;
  slow = std::jthread([] { CachedUserName(kId); });
  ASSERT_TRUE(held.WaitUntilHeld());
  std::string last = "before";
  if (GetParam().renamedAndLookedUpAgain) {
    named.Rename(last = "after");
    // Long enough for a caller to take the slow lookup for one that hangs, and ask again.
    clock.Advance(1s);
    EXPECT_EQ(CachedUserName(kId), last);
  }
  for (int i = 0; i < GetParam().otherIdsNamed; ++i) CachedUserName(kFirstNameless + i);

  held.LetGo();
  slow.join();
  const uint64_t before = test::SystemNameLookups();
  EXPECT_EQ(CachedUserName(kId), last);
  EXPECT_EQ(test::SystemNameLookups(), before);
}

INSTANTIATE_TEST_SUITE_P(
    NameCaches, LateNameLookups,
    testing::Values(Meanwhile{"Renamed", true, 0},
                    Meanwhile{"RenamedAndTheTableStartedAfresh", true, kMostCachedNames},
                    Meanwhile{"OnlyTheTableStartedAfresh", false, kMostCachedNames}),
    [](const testing::TestParamInfo<Meanwhile>& info) { return std::string(info.param.name); });

TEST(Credentials, ANamedUserOutranksTheThreadAndTheThreadTheProcess) {
  SetattrMsg owner;
  EXPECT_EQ(CurrentCredentials(&owner).uid(), getuid());
  EXPECT_EQ(owner.gid(), getgid());

  SetThreadLocalUserInfo(kAlice, std::vector<gid_t>{7, 8});
  CredentialsMsg creds = CurrentCredentials(&owner);
  EXPECT_EQ(creds.uid(), kAlice);
  EXPECT_THAT(creds.gids(), ElementsAre(7, 8));
  EXPECT_EQ(owner.uid(), kAlice);
  EXPECT_EQ(owner.gid(), 7);
  std::thread([] { EXPECT_EQ(CurrentCredentials().uid(), getuid()); }).join();

  const passwd nobody = *getpwnam("nobody");
  ASSERT_EQ(AddCredentials(&creds, "nobody", &owner), 0);
  EXPECT_EQ(creds.uid(), nobody.pw_uid);
  EXPECT_THAT(creds.gids(), ElementsAre(nobody.pw_gid));
  EXPECT_EQ(owner.gid(), nobody.pw_gid);
  EXPECT_EQ(AddCredentials(&creds, "no such user", nullptr), -1);
}

TEST(Credentials, GroupsAreNeverBorrowedFromAnotherIdentity) {
  SetThreadLocalUserInfo(getuid(), std::vector<gid_t>{7});
  EXPECT_THAT(CurrentCredentials().gids(), ElementsAreArray(ProcessIdentity().gids));

  SetThreadLocalUserInfo(kAlice, {});
  SetattrMsg owner;
  EXPECT_THAT(CurrentCredentials(&owner).gids(), IsEmpty());
  EXPECT_EQ(owner.gid(), getgid());
}

TEST(Credentials, AScopeRestoresTheWholeIdentityOrItsAbsence) {
  const CredentialsMsg otherGroups = standin::User(kAlice, {9});
  {
    const ScopedUserInfo scope(otherGroups);
    EXPECT_TRUE(IsActingAs(otherGroups));
  }
  EXPECT_EQ(SaveThreadLocalUserInfo(), std::nullopt);

  SetThreadLocalUserInfo(kAlice, std::vector<gid_t>{7, 8});
  EXPECT_FALSE(IsActingAs(otherGroups));
  {
    const ScopedUserInfo scope(otherGroups);
    EXPECT_THAT(CurrentCredentials().gids(), ElementsAre(9));
  }
  EXPECT_THAT(CurrentCredentials().gids(), ElementsAre(7, 8));
}

TEST(Credentials, TheEffectiveGroupComesFirstWhenItIsNoSupplementaryOne) {
  const std::vector<gid_t> groups = {5, 6};
  if (setgroups(groups.size(), groups.data()) != 0) GTEST_SKIP() << "needs root";
  ASSERT_EQ(InitCreds(), 0);
  EXPECT_THAT(CurrentCredentials().gids(), ElementsAre(getegid(), 6, 5));
}

TEST(Credentials, ReadersSeeOneIdentityOrTheOtherWhileItIsReplaced) {
  AdoptTicketIdentity(standin::User(kAlice, {kAlice}));
  std::jthread replacer([] {
    for (int i = 0; i < 2000; ++i) {
      const uid_t uid = i % 2 == 0 ? kBob : kAlice;
      AdoptTicketIdentity(standin::User(uid, {uid}));
      EXPECT_EQ(InitCreds(), 0);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const CredentialsMsg creds = CurrentCredentials();
    ASSERT_THAT(creds.gids(), ElementsAre(creds.uid()));
    ASSERT_GE(creds.uid(), kAlice);
  }
}

class ProxyRules : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "only root can own the proxy directory";
    ASSERT_EQ(common_init(), 0);
    home.Write("conf/proxy/root", "");
    ASSERT_EQ(chmod(proxy.c_str(), 0755), 0);
  }

  bool Allowed() {
    rules.CheckImpersonation(kRoot);
    return rules.UserValidForOperation(kAlice, "alice");
  }

  // Puts a link in the place of `path` that leads to what was there.
  static void ReplaceByLink(const std::string& path) {
    std::filesystem::rename(path, path + ".real");
    std::filesystem::create_symlink(path + ".real", path);
  }

  const test::TempInstallDir home;
  const test::ScopedEnv enabled{kImpersonationVariable, ""};
  const std::string proxy = home.Path("conf/proxy");
  const test::CapturedStderr log;
  test::HeldClock clock;
  ImpersonationRules rules;
};

TEST_F(ProxyRules, OnlyARealEntryInARealDirectoryOfRootsGrantsImpersonation) {
  EXPECT_TRUE(Allowed());
  EXPECT_FALSE(rules.UserValidForOperation(kAlice, nullptr));

  ASSERT_EQ(chmod(proxy.c_str(), 0775), 0);
  EXPECT_FALSE(Allowed());
  EXPECT_TRUE(log.Contains("permissions are 0775 but should be 0755"));
  EXPECT_TRUE(rules.UserValidForOperation(getuid(), nullptr));
  ASSERT_EQ(chmod(proxy.c_str(), 0755), 0);

  ASSERT_EQ(chown(proxy.c_str(), kBob, 0), 0);
  EXPECT_FALSE(Allowed());
  ASSERT_EQ(chown(proxy.c_str(), 0, 0), 0);
  EXPECT_TRUE(Allowed());

  ReplaceByLink(proxy + "/root");
  EXPECT_FALSE(Allowed());
  std::filesystem::rename(proxy + "/root.real", proxy + "/root");
  ReplaceByLink(proxy);
  EXPECT_FALSE(Allowed());
}

TEST_F(ProxyRules, AChangeCountsAfterFiveMinutes) {
  ASSERT_TRUE(Allowed());
  std::filesystem::remove(proxy + "/root");
  clock.Advance(300s);
  EXPECT_TRUE(rules.UserValidForOperation(kAlice, "alice"));
  clock.Advance(1s);
  EXPECT_FALSE(rules.UserValidForOperation(kAlice, "alice"));
}

TEST_F(ProxyRules, AreReadAgainByTheNextCallOnceTheUserDatabaseHasFailed) {
  {
    const test::FailingNameLookups failing(EIO);
    EXPECT_FALSE(Allowed());
  }
  EXPECT_TRUE(rules.UserValidForOperation(kAlice, "alice"));
}

TEST_F(ProxyRules, StayAboutTheSystemsUserWhenATicketGivesTheProcessAnother) {
  ASSERT_TRUE(Allowed());
  AdoptTicketIdentity(standin::User(kBob, {kBob}));
  clock.Advance(301s);
  EXPECT_TRUE(rules.UserValidForOperation(kAlice, "alice"));

  std::filesystem::remove(proxy + "/root");
  clock.Advance(301s);
  EXPECT_FALSE(rules.UserValidForOperation(kBob, "bob"));
  EXPECT_TRUE(rules.UserValidForOperation(kRoot, nullptr));
}

// A plain cluster and a secure one, whose ticket is Bob's, in a process that is not root's.
class TwoClusters : public testing::Test {
 protected:
  void SetUp() override {
    if (getuid() == 0) {
      ASSERT_EQ(setreuid(kAlice, 0), 0);
    }
    standin::WriteInstallation(plain.home().path(), {&plain, &secure}, standin::User(kBob, {3, 4}));
    ASSERT_EQ(common_init(), 0);
  }

  static CredentialsMsg SentBy(VesClient& client, standin::Cluster& cluster) {
    FidMsg root;
    EXPECT_EQ(client.LookupFid("/", &root), 0);
    return standin::CredentialsOf(cluster.log().Calls(PathWalkPlusProc).at(0));
  }

  const test::ScopedEnv disabled{kImpersonationVariable, std::nullopt};
  test::TestCluster plain{{.name = "plain"}};
  standin::Cluster secure{{.name = "secure", .secure = true}};
};

TEST_F(TwoClusters, ATicketGivesTheProcessItsUserButOnlyItsClientImpersonation) {
  const auto plainClient = test::Attach("plain");
  const auto secureClient = test::Attach("secure");
  const auto laterClient = test::Attach("plain");
  ASSERT_TRUE(plainClient && secureClient && laterClient);

  EXPECT_TRUE(secureClient->ImpersonationIsEnabled());
  EXPECT_FALSE(secureClient->ImpersonationCheckRequired());
  EXPECT_FALSE(plainClient->ImpersonationIsEnabled());
  const CredentialsMsg creds = SentBy(*secureClient, secure);
  EXPECT_EQ(creds.uid(), kBob);
  EXPECT_THAT(creds.gids(), ElementsAre(3, 4));
  EXPECT_FALSE(configuredLocalIO);
}

TEST_F(TwoClusters, AMissingTicketMakesNobodyRoot) {
  std::filesystem::remove(standin::UserTicketPath(plain.home().path()));
  const auto plainClient = test::Attach("plain");
  ASSERT_NE(plainClient, nullptr);
  const test::CapturedStderr log;
  EXPECT_EQ(test::Attach("secure"), nullptr);
  EXPECT_TRUE(log.Contains("Failed to get ticket Info"));

  EXPECT_FALSE(plainClient->ImpersonationIsEnabled());
  EXPECT_EQ(SentBy(*plainClient, plain).uid(), getuid());
}

}  // namespace
}  // namespace vesk::fs
