// Threads work on files and tables while the cluster fails in every way it can. A seed chooses the
// configuration, the operations and the faults; how the threads interleave is left to chance.
// VESK_FAULT_SEED runs that one seed in place of the usual few. See docs/architecture.md.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <list>
#include <thread>

#include "fs/client/fileclient/cc/core/settings.h"
#include "tests/faults/chaos.h"
#include "tests/faults/file_worker.h"
#include "tests/faults/table_worker.h"
#include "tests/libhdfs/api_fixture.h"
#include "tests/support/wait_until.h"
#include "tests/table/table_fixture.h"

namespace vesk::test {
namespace {

using testing::IsEmpty;

constexpr int kWorkers = 4;
// A run goes on beyond the fewest operations until every fault has happened.
constexpr int kFewestOperations = 120;
constexpr int kMostOperations = 20'000;
constexpr int kOperationsPerUpheaval = 8;
constexpr std::chrono::milliseconds kTickInterval{8};
constexpr std::chrono::hours kLongerThanLocationsLast{24};
constexpr unsigned kHangSeconds = 150;
constexpr int kSmallPutBuffer = 2000;

// Any eight seeds in a row have every configuration.
bool IsSecure(uint64_t seed) { return (seed & 1) != 0; }
bool IsHardMount(uint64_t seed) { return (seed & 2) != 0; }
bool IsRemoteOnly(uint64_t seed) { return (seed & 4) != 0; }

std::vector<uint64_t> Seeds() {
  if (const char* chosen = std::getenv("VESK_FAULT_SEED")) return {std::stoull(chosen)};
  return {1, 2, 3, 4, 5, 6, 7, 8};
}

TableWorker::Place TableOf(int worker) {
  if (worker < kWorkers / 2) return {"/table" + std::to_string(worker), /*shared=*/false};
  return {"/table", /*shared=*/true};
}

ptrdiff_t CountOwn(const std::string& things) {
  return std::distance(std::filesystem::directory_iterator("/proc/self/" + things), {});
}

class Workload : public testing::TestWithParam<uint64_t> {
 protected:
  struct Worker {
    Worker(Workload& test, int id)
        : dice{test.seed, static_cast<uint64_t>(id)},
          files(test.client, test.cluster.files(), test.clock, id, dice),
          table(test.client, test.cluster.tables(), test.source, TableOf(id), id, dice) {}

    Dice dice;
    FileWorker files;
    TableWorker table;
  };

  struct Tally {
    void Add(bool success) { ++(success ? succeeded : failed); }
    int total() const { return succeeded + failed; }

    std::atomic<int> succeeded = 0;
    std::atomic<int> failed = 0;
  };

  void SetUp() override {
    alarm(kHangSeconds);
    cluster.log().Keep(standin::RequestLog::Detail::kNothing);
    FileWorker::Prepare(cluster.files(), kWorkers);
    MakeTables();
    ASSERT_NO_FATAL_FAILURE(Connect());
    for (int id = 0; id < kWorkers; ++id) workers.emplace_back(*this, id);
  }

  void MakeTables() {
    Dice dice{seed};
    for (int id = 0; id < kWorkers; ++id) {
      const std::string path = TableOf(id).path;
      if (cluster.files().Exists(path)) continue;
      cluster.tables().Make(path, {.split_keys = {TableWorker::AnyKey(dice)},
                                   .attributes = standin::Layout{.wire_security = true}});
      tables.push_back(path);
    }
  }

  void Connect() {
    cluster.home().Write(
        fs::libhdfs::kCoreSiteFile,
        fs::libhdfs::SiteXml({{"fs.vesk.io.remoteonly", IsRemoteOnly(seed) ? "true" : "false"}}));
    if (IsHardMount(seed)) hdfsSetRpcTimeout(0);
    client = static_cast<fs::VesClient*>(hdfsConnect("default", 0));
    ASSERT_NE(client, nullptr);
    fs::TARGET_PUTBUFFER_SIZE = kSmallPutBuffer;
    // The first table starts the periodic flusher, which is no leak.
    fs::InodeRef table;
    ASSERT_EQ(fs::OpenTable(client, tables.front(), &table), 0);
  }

  int operations() const { return onFiles.total() + onTables.total(); }

  void Work(Worker& worker) {
    SCOPED_TRACE("VESK_FAULT_SEED=" + std::to_string(seed));
    while (!enough && operations() < kMostOperations) {
      onFiles.Add(worker.files.DoSomething());
      onTables.Add(worker.table.DoSomething());
    }
    worker.files.Finish();
    worker.table.Finish();
  }

  void WorkUnder(Chaos& chaos) {
    std::atomic<int> working = kWorkers;
    std::vector<std::jthread> threads;
    for (Worker& worker : workers) {
      threads.emplace_back([&] {
        Work(worker);
        --working;
      });
    }
    for (int nextUpheaval = 0; working > 0;) {
      std::this_thread::sleep_for(kTickInterval);
      chaos.TimeOutUnansweredCalls();
      if (operations() < nextUpheaval) continue;
      chaos.Upheave();
      nextUpheaval = operations() + kOperationsPerUpheaval;
      enough = HasFailure() || (operations() >= kFewestOperations && chaos.Unfired().empty());
    }
  }

  void ExpectNothingHeld() {
    size_t next = 0;
    EXPECT_EQ(client->itab().AcquireNextOpen(&next), nullptr);
    // A writer thread lets go of a buffer just after it has woken those who wait for it.
    EXPECT_TRUE(WaitUntil([] { return fs::shmem.PagesInUse() + fs::RegularPagesInUse() == 0; }));
    EXPECT_EQ(source.liveHandles, 0);
  }

  const uint64_t seed = GetParam();
  HeldClock clock;
  TestCluster cluster{{.secure = IsSecure(seed), .vizes = 2}};
  Strings tables;
  TestRowSource source;
  fs::VesClient* client = nullptr;
  std::list<Worker> workers;
  std::atomic<bool> enough = false;
  Tally onFiles;
  Tally onTables;
};

TEST_P(Workload, LosesNothingInventsNothingAndLeaksNothing) {
  Chaos chaos(cluster, tables, seed);
  // The servers are in this process, so the counting is done while they are down.
  chaos.StopCluster();
  const ptrdiff_t descriptors = CountOwn("fd");
  const ptrdiff_t threads = CountOwn("task");
  chaos.RestartCluster();

  chaos.DisturbCalls();
  WorkUnder(chaos);
  chaos.Calm();
  std::printf("seed %lu: %d of %d file and %d of %d table operations succeeded\n", seed,
              onFiles.succeeded.load(), onFiles.total(), onTables.succeeded.load(),
              onTables.total());
  if (HasFailure()) return;
  EXPECT_THAT(chaos.Unfired(), IsEmpty());
  EXPECT_GT(onFiles.succeeded, onFiles.failed);
  EXPECT_GT(onTables.succeeded, onTables.failed);

  // On a soft mount, the first call to a master that has moved fails.
  clock.Advance(kLongerThanLocationsLast);
  for (Worker& worker : workers) {
    worker.files.ExpectAllReadable();
    worker.table.ExpectAllReadable();
  }
  EXPECT_THAT(cluster.violations(), IsEmpty());

  chaos.StopCluster();
  ExpectNothingHeld();
  EXPECT_TRUE(WaitUntil([&] { return CountOwn("fd") <= descriptors; }));
  EXPECT_TRUE(WaitUntil([&] { return CountOwn("task") <= threads; }));
}

INSTANTIATE_TEST_SUITE_P(Seed, Workload, testing::ValuesIn(Seeds()),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace vesk::test
