// The end of a client, and of the process, in the middle of things.

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <future>
#include <thread>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/support/sample_data.h"
#include "tests/support/standin_process.h"
#include "tests/support/wait_until.h"
#include "tests/table/table_fixture.h"

namespace vesk::test {
namespace {

using ClosingAClient = TableTest;

TEST_F(ClosingAClient, SeesThroughWhatIsOnTheWireAndWhatWaitsBehindIt) {
  MakeAndOpen();
  cluster.files().MakeFile("/f");
  fs::InodeRef file = Open("/f");
  const auto write = [&](std::string bytes) {
    const iovec area = {bytes.data(), bytes.size()};
    ASSERT_EQ(client->WriteBuffered(file.get(), 0, bytes.size(), 1, &area), std::ssize(bytes));
  };
  // The first write and the first put need another attempt, and so all of the client's parts.
  std::array held = {cluster.On(standin::Writes()).Once().Hold().Status(ESRCH),
                     cluster.On(fs::PutProc).Once().Hold().Status(ESRCH)};
  fs::PutBufferList buffers;
  ASSERT_EQ(Put({.key = "k", .value = "old", .async = true}, &buffers), 0);
  ASSERT_EQ(table().puts().FlushSpecificPutBuffers(&buffers, /*shouldBlock=*/false), 0);
  ASSERT_EQ(Put({.key = "k", .value = "new", .async = true}), 0);
  for (const char* bytes : {"first", "second", "the last"}) write(bytes);
  for (const standin::Rule& rule : held) ASSERT_TRUE(rule.WaitForHits(1));

  // A row that nothing holds up shows when the closing has begun.
  tables.Make("/other");
  fs::InodeRef other;
  ASSERT_EQ(fs::OpenTable(client.get(), "/other", &other), 0);
  ASSERT_EQ(source.PutRow(fs::Table::Of(client.get(), other.get()), {.key = "k"}, nullptr), 0);
  for (fs::InodeRef* open : {&file, &inode, &other}) static_cast<void>(open->release());
  std::future<void> closed = std::async(std::launch::async, [&] { client.reset(); });
  EXPECT_TRUE(WaitUntil([&] { return !tables.Keys("/other").empty(); }));

  held[1].Release();
  EXPECT_TRUE(WaitUntil([&] { return Stored("k") == "new"; }));
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  held[0].Release();
  closed.get();
  EXPECT_EQ(cluster.files().Contents("/f"), "the last");
  const TestRowSource::Completion stored = {{"k"}, 0};
  EXPECT_THAT(source.completions(), testing::ElementsAre(stored, stored));
}

// ---- Exit. These run in a child process, where a failure can only be an exit status.

constexpr int kStillWorking = 42;
constexpr std::array kDirectories = {"/plain", "/sealed", "/lz4"};
constexpr unsigned kHangSeconds = 150;

std::array<std::atomic<int>, kDirectories.size()> roundsMade;
bool exitIsWatched = false;

void Require(bool success, const char* what) {
  if (success) return;
  std::perror(what);
  _exit(EXIT_FAILURE);
}

void UseFiles(hdfsFS fs, const std::string& directory) {
  std::string data = SampleText(100'000);
  const auto size = static_cast<tSize>(data.size());
  const std::string path = directory + "/by" + std::to_string(gettid());
  hdfsFile file = hdfsOpenFile(fs, path.c_str(), O_WRONLY, 0, 0, 0);
  Require(file != nullptr && hdfsWrite(fs, file, data.data(), size) == size, "write");
  Require(hdfsCloseFile(fs, file) == 0, "close");

  file = hdfsOpenFile(fs, (directory + "/prepared").c_str(), O_RDONLY, 0, 0, 0);
  Require(file != nullptr && hdfsRead(fs, file, data.data(), size) == size, "read");
  Require(hdfsCloseFile(fs, file) == 0, "close");

  hdfsFileInfo* const info = hdfsGetPathInfo(fs, path.c_str());
  Require(info != nullptr, "path information");
  hdfsFreeFileInfo(info, 1);
  Require(hdfsDelete(fs, path.c_str(), 0) == 0, "delete");
  Require(hdfsOpenFile(fs, path.c_str(), O_RDONLY, 0, 0, 0) == nullptr, "a failure to trace");
}

void UseTable(fs::VesClient* client, const std::string& directory) {
  static auto& source = *new TestRowSource;
  fs::InodeRef table;
  Require(fs::OpenTable(client, directory + "/table", &table) == 0, "open table");
  Require(source.PutRow(fs::Table::Of(client, table.get()), {.key = "k"}, nullptr) == 0, "put");
  Require(table.Close() == 0, "close table");
}

void MakeRound(const std::string& directory) {
  const hdfsFS fs = hdfsConnect("default", 0);
  Require(fs != nullptr, "connect");
  UseFiles(fs, directory);
  UseTable(static_cast<fs::VesClient*>(fs), directory);
}

void AwaitWholeRounds() {
  for (const std::atomic<int>& rounds : roundsMade) {
    const int goal = rounds + 2;
    Require(WaitUntil([&] { return rounds >= goal; }), "progress");
  }
}

// Holds the process at the worst moment, so that whatever a destructor has taken away is missed.
void AfterAllDestructors(int /*status*/, void* /*arg*/) {
  if (!exitIsWatched) return;
  AwaitWholeRounds();
  // A new thread and a new client have yet to set up what the old ones already hold.
  std::thread([] {
    for (const char* directory : kDirectories) MakeRound(directory);
    UseTable(Attach(standin::ClusterOptions().name).get(), kDirectories.front());
  }).join();
  _exit(kStillWorking);
}

// Exit handlers run last to first, and this one is registered before any library is initialised.
[[gnu::used, gnu::section(".preinit_array")]] void (*const registerFirst)() = [] {
  on_exit(AfterAllDestructors, nullptr);
};

[[noreturn]] void ExitWhileThreadsWork() {
  alarm(kHangSeconds);
  for (size_t i = 0; i < kDirectories.size(); ++i) {
    std::thread([i] {
      for (;; ++roundsMade[i]) MakeRound(kDirectories[i]);
    }).detach();
  }
  AwaitWholeRounds();
  exitIsWatched = true;
  std::exit(EXIT_SUCCESS);
}

TEST(ProcessExit, NeitherWaitsForThreadsNorTakesAnythingFromThem) {
  const StandinProcess standin(STANDIN_PROGRAM, {"--secure", "--discard-writes"});
  EXPECT_EXIT(ExitWhileThreadsWork(), testing::ExitedWithCode(kStillWorking), "");
}

}  // namespace
}  // namespace vesk::test
