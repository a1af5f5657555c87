/*
 * Checks the two stages of start-up, common_init and then hadoop_common_init, and what clients
 * made afterwards can do. Start-up writes process-wide state such as the RPC timeout, the page
 * pool and the trace levels, and a stage that has succeeded does not run again. Expectations such
 * as the initial 99 seconds per attempt therefore hold in a process that has not started up
 * before.
 */
#include "fs/client/fileclient/cc/core/startup.h"

#include <gmock/gmock.h>
#include <pthread.h>

#include <filesystem>

#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/rpc/binding.h"
#include "tests/core/namespace_fixture.h"
#include "tests/support/captured_output.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;

// Linux keeps one entry per live thread in /proc/self/task, so the difference between two counts
// is the number of threads gained in between.
int ThreadCount() {
  const std::filesystem::directory_iterator threads("/proc/self/task");
  return static_cast<int>(std::distance(begin(threads), end(threads)));
}

// 2^60 bytes are more than a process can map, so starting a thread with default attributes fails
// while this is the default.
constexpr size_t kImpossibleStackSize = size_t{1} << 60;

// Returns the old size so that the caller can put it back. pthread_getattr_default_np initialises
// the attributes itself, hence no pthread_attr_init before it.
size_t ExchangeDefaultStackSize(size_t size) {
  pthread_attr_t attributes;
  size_t previous = 0;
  pthread_getattr_default_np(&attributes);
  pthread_attr_getstacksize(&attributes, &previous);
  pthread_attr_setstacksize(&attributes, size);
  pthread_setattr_default_np(&attributes);
  pthread_attr_destroy(&attributes);
  return previous;
}

// The results fit (seconds - 2) / 3, rounded down: 30 gives 9 and 904 gives 300, while 905 would
// give 301 and is refused. The cases share one setting and depend on their order: 29 leaves the
// initial 99 in place, and 905 leaves the 9 that 30 had set.
TEST(StartUp, TheTimeOutIsSharedAmongThreeAttempts) {
  struct Case {
    int seconds, result, errorNumber, perAttempt;
  };
  ASSERT_EQ(common_init(), 0);
  for (const Case& c :
       {Case{29, -1, EINVAL, 99}, Case{30, 0, 0, 9}, Case{905, -1, 0, 9}, Case{904, 0, 0, 300}}) {
    SCOPED_TRACE(c.seconds);
    // Reset for each case, because a call that succeeds need not clear errno and the refusal of
    // 905 is expected to leave it at 0.
    errno = 0;
    EXPECT_EQ(SetRpcTimeout(c.seconds), c.result);
    EXPECT_EQ(errno, c.errorNumber);
    EXPECT_EQ(RpcBinding::TimeoutSeconds(), c.perAttempt);
  }
}

TEST(StartUp, AppliesTheHostsOptions) {
  const test::ScopedEnv expiry("VESK_CIDCACHE_EXPIRE_SECS", "77");
  ASSERT_EQ(common_init(), 0);
  // Counted after common_init, so that the 32 below are the threads that hadoop_common_init adds
  // when numWriterThreads is left out.
  const int threads = ThreadCount();
  ASSERT_EQ(hadoop_common_init({.memPoolSize = 1,
                                .trace = "warn",
                                .disableLocalIO = true,
                                .aggregateWrites = false,
                                .rpcTimeout = 30,
                                .dbPutThresholdMB = 4096,
                                .slowOpsThreshold = 5}),
            0);

  EXPECT_EQ(shmem.TotalPages(), 512);
  EXPECT_EQ(ThreadCount() - threads, 32);
  EXPECT_EQ(RpcBinding::TimeoutSeconds(), 99);
  for (const int module : {Module::Cidcache, Module::LibHdfsFCClusterconf, Module::Tabletcache}) {
    EXPECT_EQ(ModuleInfo[module].level, TraceLevel::Warn);
  }
  EXPECT_EQ(ModuleInfo[Module::FSCK].level, ModuleInfo[Module::FSCK].defaultLevel);
  EXPECT_FALSE(configuredLocalIO);
  EXPECT_FALSE(aggregateWrites);
  EXPECT_EQ(PUT_BUFFER_MEMORY_THRESHOLD, uint64_t{4} << 30);
  EXPECT_EQ(PUT_BUFFER_PERIODIC_FLUSH_INTERVAL, 3);
  EXPECT_EQ(ExpireCidCacheInSecs(), 77);
  EXPECT_EQ(slowOpsTraceThreshold, 5);
  EXPECT_EQ(static_cast<uint32_t>(ReadaheadClientId), getpid());
  // The shift is done in 32 bits and drops the high bits of the pid: 0x12345 becomes 0x23450000.
  EXPECT_EQ(static_cast<uint32_t>(ScanaheadClientId), static_cast<uint32_t>(getpid()) << 16);
  EXPECT_EQ(ScanaheadClientId >> 32, ReadaheadClientId >> 32);
}

TEST(StartUp, AFailedStageIsTriedAgainAndASuccessfulOneIsNot) {
  const test::CapturedStderr log;
  // Has to come before the first success, after which common_init would return 0 without starting
  // a thread.
  const size_t usual = ExchangeDefaultStackSize(kImpossibleStackSize);
  EXPECT_LT(common_init(), 0);
  ExchangeDefaultStackSize(usual);
  EXPECT_THAT(log.FlushedText(), testing::HasSubstr("Failed to initialize Rpc, error"));

  ASSERT_EQ(common_init(), 0);
  ASSERT_EQ(hadoop_common_init({.numWriterThreads = 2, .rpcTimeout = 62}), 0);
  const int threads = ThreadCount();
  EXPECT_EQ(common_init(), 0);
  // Succeeds without applying its options: the threads stay as they were, the pool stays without
  // pages, and the timeout stays at (62 - 2) / 3 = 20.
  EXPECT_EQ(hadoop_common_init({.memPoolSize = 512, .numWriterThreads = 4}), 0);
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_EQ(shmem.TotalPages(), 0);
  EXPECT_EQ(RpcBinding::TimeoutSeconds(), 20);
}

TEST(Attaching, FailsWithAMessageWhenNoVizeAnswers) {
  test::TestCluster cluster;
  cluster.vize().Stop();
  const test::HeldClock clock;
  const test::CapturedStderr log;
  ASSERT_EQ(common_init(), 0);
  EXPECT_EQ(test::Attach(cluster.name()), nullptr);
  EXPECT_TRUE(log.Contains("Failed to initialize client for cluster standin, error"));
}

TEST(Attaching, ADirectClientNeedsNoVizeNoNameAndNoHostStartUp) {
  standin::Cluster cluster;
  const FidMsg file = cluster.files().MakeFile("/d/f");
  cluster.files().MakeSymlink("/elsewhere", "/vesk/standin/d");
  const test::ScopedEnv impersonation("VESK_IMPERSONATION_ENABLED", "1");
  ASSERT_EQ(common_init(), 0);

  const auto client = VesClient::GetClient({.rootCid = cluster.root_container(),
                                            .fsIpAddr = cluster.server(0).address(),
                                            .fsPort = cluster.server(0).port()});
  ASSERT_NE(client, nullptr);
  InodeRef inode;
  ASSERT_EQ(client->Open("/d/f", true, &inode), 0);
  EXPECT_EQ(Text(inode->primaryFid()), Text(file));
  EXPECT_EQ(inode.Close(), 0);
  EXPECT_EQ(client->Open("/elsewhere/f", true, &inode), kErrCrossCluster);

  EXPECT_EQ(cluster.log().Count(standin::Procedures(VizeProgramId)), 0);
  EXPECT_EQ(ExpireCidCacheInSecs(), 0);
  EXPECT_FALSE(client->IsSecurityEnabled());
  EXPECT_FALSE(client->ImpersonationIsEnabled());
}

using RootVolume = NamespaceTest;

TEST_F(RootVolume, IsResolvedAgainAfterItsExpiryOrEveryTimeWithoutCaching) {
  FidMsg fid;
  SetExpireCidCacheInSecs(10);
  const auto cached = NewClient();
  const auto uncached = NewClient(/*dontCache=*/true);
  cluster.log().Clear();

  // A root exactly 10 seconds old still serves. At 11 seconds the first of the two calls asks the
  // VIZE and the second uses the renewed answer.
  clock.Advance(10s);
  ASSERT_EQ(cached->GetRootFid(&fid), 0);
  EXPECT_EQ(Count(vize::ContainerRootLookupProc), 0);
  clock.Advance(1s);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(cached->GetRootFid(&fid), 0);
  EXPECT_EQ(Count(vize::ContainerRootLookupProc), 1);

  for (int i = 0; i < 2; ++i) ASSERT_EQ(uncached->LookupFid("/", &fid), 0);
  EXPECT_EQ(Count(vize::ContainerRootLookupProc), 3);
  EXPECT_EQ(Count(PathWalkPlusProc), 2);

  // Only a client that keeps the root can do without the VIZE.
  cluster.On(vize::ContainerRootLookupProc).Status(EPERM);
  // The cached root has expired again, so its client falls back on the old value when the VIZE
  // refuses.
  clock.Advance(11s);
  EXPECT_EQ(uncached->GetRootFid(&fid), EPERM);
  ASSERT_EQ(cached->GetRootFid(&fid), 0);
  EXPECT_EQ(Text(fid), Text(root));
}

}  // namespace
}  // namespace vesk::fs
