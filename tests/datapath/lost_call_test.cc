// A local call that ends without an answer may still be carried out later, by a server that had
// received it, in the shared pages that it named. Those pages must never serve another request.

#include <atomic>
#include <future>

#include "tests/datapath/data_path.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"
#include "tests/support/operator_tool.h"
#include "tests/support/wait_until.h"

namespace vesk::test {
namespace {

using standin::Reads;
using standin::Writes;

struct LostLocalCalls : testing::Test, DataPath {
  LostLocalCalls() : DataPath(SetupFor(Route::kLocal)) {
    cluster.files().MakeFile(kOther, "");
    MakeFile(foreign);
  }

  // Holds the next such call on the local server until CarryOutLate(). The stand-in counts the hit
  // a moment before it logs the call.
  standin::Rule HoldNext(standin::Procedures procedures) {
    return cluster.On(procedures)
        .At(0)
        .Once()
        .Hold()
        .Edit([this](const standin::Call&, standin::Reply&) { ++carriedOut; });
  }

  // As a server does that received the call before its connection broke.
  [[nodiscard]] bool CarryOutLate(standin::Rule& held) {
    held.Release();
    return WaitUntil([this] { return carriedOut == 1; });
  }

  void DropConnectionsToTheServerAsTheOperator() {
    DropConnectionsAsTheOperator(cluster.server(0).address());
  }

  static constexpr char kOther[] = "/g";
  // Blocks of one repeated byte have the checksum of zeros, so no checksum tells the two apart.
  const std::string foreign = std::string(2 * kBlock, 'f');
  const std::string zeros = std::string(2 * kBlock, '\0');
  const HeldClock clock;
  std::atomic<int> carriedOut = 0;
};

// A rejection is an answer, so the server is done with the pages. A client tries the newer
// procedures on an older server again every so often, and that must cost it nothing for good.
TEST_F(LostLocalCalls, AnOlderServerThatRejectsTheNewerProceduresHoldsOutNoPage) {
  constexpr int kRounds = 3;
  cluster.On(fs::FileWriteMCProc).Reject();
  cluster.On(fs::FileReadMCProc).Reject();
  for (int round = 0; round < kRounds; ++round) {
    // Each client begins with the newer procedures, for reads and writes alike.
    const std::unique_ptr<fs::VesClient> writer = NewClient();
    fs::InodeRef other = Open(kOther, writer.get());
    ASSERT_EQ(Write(other, 0, zeros), 0);
    ASSERT_EQ(other.Close(), 0);
    const std::unique_ptr<fs::VesClient> reader = NewClient();
    EXPECT_TRUE(SameBytes(ReadInto(Open(kOther, reader.get()), 0, {zeros.size()}).bytes, zeros));
  }
  EXPECT_EQ(cluster.log().Count(fs::FileWriteMCProc), kRounds);
  EXPECT_EQ(cluster.log().Count(fs::FileReadMCProc), kRounds);
  for (const fs::WriteFileRequest& write : WriteRequests()) EXPECT_FALSE(write.isremote());
  for (const fs::ReadFileRequest& read : ReadRequests()) EXPECT_TRUE(read.has_shmsegid());
  EXPECT_EQ(fs::shmem.PagesHeldOut(), 0);
}

TEST_F(LostLocalCalls, AReadFilledLateNeverReachesAnotherFile) {
  standin::Rule held = HoldNext(Reads());
  std::future<ReadResult> read =
      std::async(std::launch::async, [this] { return Read(0, foreign.size()); });
  ASSERT_TRUE(held.WaitForHits(1));
  cluster.server(0).ResetConnections();
  EXPECT_TRUE(SameBytes(read.get().bytes, foreign));
  ASSERT_TRUE(ReadRequests().at(0).has_shmsegid());

  fs::InodeRef other = Open(kOther);
  ASSERT_EQ(Write(other, 0, zeros), 0);
  ASSERT_TRUE(CarryOutLate(held));
  EXPECT_EQ(other.Close(), 0);
  EXPECT_TRUE(SameBytes(cluster.files().Contents(kOther), zeros));
  EXPECT_EQ(fs::shmem.PagesHeldOut(), 2);
}

TEST_F(LostLocalCalls, AReadCutOffByTheOperatorKeepsItsPagesOutOfThePool) {
  standin::Rule held = HoldNext(Reads());
  std::future<ReadResult> read =
      std::async(std::launch::async, [this] { return Read(0, foreign.size()); });
  ASSERT_TRUE(held.WaitForHits(1));
  ASSERT_TRUE(WaitUntil([this] { return !ReadRequests().empty(); }));
  ASSERT_TRUE(ReadRequests().at(0).has_shmsegid());
  DropConnectionsToTheServerAsTheOperator();
  read.get();
  EXPECT_EQ(fs::shmem.PagesHeldOut(), 2);
  ASSERT_TRUE(CarryOutLate(held));
}

TEST_F(LostLocalCalls, AWriteCutOffByTheOperatorKeepsItsPagesOutOfThePoolAndSaysSo) {
  const CapturedStderr log;
  fs::InodeRef other = Open(kOther);
  ASSERT_EQ(Write(other, 0, zeros), 0);
  standin::Rule held = HoldNext(Writes());
  std::future<int> closed = std::async(std::launch::async, [&other] { return other.Close(); });
  ASSERT_TRUE(held.WaitForHits(1));
  ASSERT_TRUE(WaitUntil([this] { return !WriteRequests().empty(); }));
  ASSERT_FALSE(WriteRequests().at(0).isremote());
  DropConnectionsToTheServerAsTheOperator();
  closed.get();
  EXPECT_EQ(fs::shmem.PagesHeldOut(), 2);
  // At the default level, which records errors alone.
  EXPECT_THAT(log.Lines(),
              testing::Contains(testing::AllOf(testing::HasSubstr(" ERROR "),
                                               testing::HasSubstr(
                                                   "2 shared pages held out of the pool for good")))
                  .Times(1));
  ASSERT_TRUE(CarryOutLate(held));
}

// A refused ticket is no answer to the calls that it ends: the server could not read the call that
// came with it, and the connection's other calls may be under way.
TEST_F(LostLocalCalls, ARefusedTicketKeepsThePagesOfEveryCallThatItEndsOutOfThePool) {
  fs::InodeRef other = Open(kOther);
  ASSERT_EQ(Write(other, 0, zeros), 0);
  standin::Rule held = HoldNext(Writes());
  std::future<int> closed = std::async(std::launch::async, [&other] { return other.Close(); });
  ASSERT_TRUE(held.WaitForHits(1));
  cluster.On(Reads()).Once().Reject(standin::kTicketRefused);
  EXPECT_TRUE(SameBytes(Read(0, foreign.size()).bytes, foreign));
  EXPECT_EQ(closed.get(), 0);
  ASSERT_FALSE(WriteRequests().at(0).isremote());
  ASSERT_TRUE(ReadRequests().at(0).has_shmsegid());
  EXPECT_EQ(fs::shmem.PagesHeldOut(), 4);
  ASSERT_TRUE(CarryOutLate(held));
}

TEST_F(LostLocalCalls, AWriteCarriedOutLateStoresWhatWasWritten) {
  fs::InodeRef other = Open(kOther);
  ASSERT_EQ(Write(other, 0, zeros), 0);
  standin::Rule held = HoldNext(Writes());
  std::future<int> closed = std::async(std::launch::async, [&other] { return other.Close(); });
  ASSERT_TRUE(held.WaitForHits(1));
  cluster.server(0).ResetConnections();
  EXPECT_EQ(closed.get(), 0);
  ASSERT_FALSE(WriteRequests().at(0).isremote());

  // The server is master again, and a client that knows no better reads through the pool.
  cluster.locations().MoveMaster(cluster.files().Fid(kOther).cid(), 0);
  const std::unique_ptr<fs::VesClient> reader = NewClient();
  const fs::InodeRef theirs = Open(kPath, reader.get());
  const ReadResult read = ReadInto(theirs, 0, {foreign.size()});
  EXPECT_TRUE(SameBytes(read.bytes, foreign));
  EXPECT_EQ(read.localBytes, foreign.size());
  ASSERT_TRUE(CarryOutLate(held));
  EXPECT_TRUE(SameBytes(cluster.files().Contents(kOther), zeros));
  EXPECT_EQ(fs::shmem.PagesHeldOut(), 2);
}

}  // namespace
}  // namespace vesk::test
