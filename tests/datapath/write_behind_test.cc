// Accepted bytes are stored in the order written, or a flush says that they were not.

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <new>

#include "fs/client/fileclient/cc/core/write_queue.h"
#include "tests/datapath/data_path.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/held_clock.h"
#include "tests/support/wait_until.h"
#include "tests/support/writer_thread.h"

namespace vesk::test {
namespace {

using standin::Writes;

// What fills a buffer, which is then sent unasked.
constexpr uint64_t kBuffer = 2 * kCluster;

struct WriteBehind : testing::Test, DataPath {
  // Not chunked, so that a request's offset is the file's.
  WriteBehind() { MakeFile("", standin::Layout{.chunk_size = 0}); }

  standin::Rule OnWriteAt(uint64_t offset) {
    return cluster.On(Writes()).If<fs::WriteFileRequest>(
        [offset](const fs::WriteFileRequest& write) { return write.offset() == offset; });
  }

  bool IsStored(uint64_t offset, std::string_view bytes) {
    return cluster.files().Read(kPath, offset, bytes.size()) == bytes;
  }

  std::future<int> FlushInBackground() {
    return std::async(std::launch::async, [this] { return file->FlushBuffers(0); });
  }

  const std::string a = std::string(kBuffer, 'A');
  const std::string b = std::string(kBuffer, 'B');
};

TEST_F(WriteBehind, AnOverwriteWaitsForTheWriteBeneathItWhileOthersPass) {
  standin::Rule held = OnWriteAt(0).Once().Hold();
  ASSERT_EQ(Write(0, a), 0);
  ASSERT_TRUE(held.WaitForHits(1));
  ASSERT_EQ(Write(kCluster, b), 0);
  // This one overlaps only the second, so it waits for the first at one remove.
  ASSERT_EQ(Write(kBuffer, "C"), 0);
  ASSERT_EQ(Write(4 * kBuffer, a), 0);
  ASSERT_TRUE(WaitUntil([&] { return IsStored(4 * kBuffer, a); }));
  EXPECT_EQ(WriteRequests().size(), 2u);

  held.Release();
  ASSERT_EQ(file.Close(), 0);
  EXPECT_TRUE(IsStored(0, a.substr(kCluster) + b.substr(kCluster) + "C" + b.substr(kCluster + 1)));
}

TEST_F(WriteBehind, AFlushDoesNotOvertakeAnOlderWrite) {
  standin::Rule held = OnWriteAt(0).Once().Hold();
  ASSERT_EQ(Write(0, a), 0);
  ASSERT_TRUE(held.WaitForHits(1));
  ASSERT_EQ(Write(0, "BBB"), 0);
  const int pagesWhileOpen = fs::RegularPagesInUse();
  auto flush = FlushInBackground();
  // A buffer gives up its spare pages when it is sealed.
  EXPECT_TRUE(WaitUntil([&] { return fs::RegularPagesInUse() < pagesWhileOpen; }));

  held.Release();
  EXPECT_EQ(flush.get(), 0);
  EXPECT_TRUE(IsStored(0, "BBBA"));
}

TEST_F(WriteBehind, AReaderSeesItsOwnWriteAfterAListingAndAPartialFlush) {
  const std::string bytes = RandomBytes(100);
  ASSERT_EQ(Write(0, bytes), 0);
  std::vector<fs::VesClntFileAttr> entries;
  ASSERT_EQ(client->ReaddirPlus(cluster.files().Fid("/"), "/", &entries), 0);
  EXPECT_EQ(file->fileSize(), 100u);
  ASSERT_EQ(file->FlushBuffers(50), 0);
  EXPECT_EQ(Read(0, 50).bytes, bytes.substr(0, 50));
}

TEST_F(WriteBehind, AGapBelowUnsentDataIsNotTheEndOfTheFile) {
  ASSERT_EQ(Write(0, "ab"), 0);
  ASSERT_EQ(Write(kBuffer, "beyond"), 0);
  ASSERT_EQ(file->FlushBuffers(3), 0);
  const ReadResult read = Read(0, 4);
  EXPECT_EQ(read.bytes, "ab" + std::string(2, 0));
  EXPECT_FALSE(read.eof);
}

TEST_F(WriteBehind, AFlushLeavesAloneWhatBeginsBeyondItsPosition) {
  const standin::Rule held = OnWriteAt(kBuffer).Hold();
  ASSERT_EQ(Write(kBuffer, a), 0);
  ASSERT_EQ(Write(0, b), 0);
  ASSERT_EQ(Write(3 * kBuffer, "open"), 0);
  ASSERT_TRUE(held.WaitForHits(1));

  EXPECT_EQ(file->FlushBuffers(kBuffer - 1), 0);
  EXPECT_TRUE(SameBytes(Stored(), b));
}

TEST_F(WriteBehind, AFlushDoesNotWaitForLaterWrites) {
  standin::Rule earlier = OnWriteAt(kBuffer).Hold();
  const standin::Rule later = OnWriteAt(0).Hold();
  ASSERT_EQ(Write(kBuffer, "open"), 0);
  auto flush = FlushInBackground();
  EXPECT_TRUE(earlier.WaitForHits(1));
  EXPECT_EQ(Write(0, a), 0);
  EXPECT_TRUE(later.WaitForHits(1));

  earlier.Release();
  EXPECT_EQ(flush.get(), 0);
}

TEST_F(WriteBehind, AFailureIsReportedUntilTheLastClose) {
  for (const int status : {ENOSPC, EBADE, EACCES}) {
    SCOPED_TRACE(status);
    standin::Rule failing = OnWriteAt(kBuffer).Hold().Status(status);
    for (uint64_t i = 0; i < 5; ++i) ASSERT_EQ(Write(i * kBuffer, a), 0);
    // Waits behind the failing buffer, and is then discarded.
    ASSERT_EQ(Write(kBuffer, b), 0);
    failing.Release();

    EXPECT_EQ(file->FlushBuffers(0), -status);
    EXPECT_EQ(file->FlushBuffers(1), -status);
    EXPECT_EQ(Write(0, "x"), -status);
    EXPECT_EQ(Open(kPath).Close(), status);
    EXPECT_EQ(file.Close(), status);
    EXPECT_EQ(failing.hits(), 1);

    failing.Cancel();
    file = Open(kPath);
    ASSERT_EQ(Write(kBuffer, "again"), 0);
    EXPECT_EQ(file->FlushBuffers(0), 0);
    EXPECT_TRUE(IsStored(kBuffer, "again"));
  }
}

TEST_F(WriteBehind, ASoftMountGivesUpOnAContainerWithoutAMaster) {
  const HeldClock clock;
  cluster.On(Writes()).Status(ESRCH);
  ASSERT_EQ(Write(0, "x"), 0);
  EXPECT_EQ(file.Close(), EAGAIN);
  EXPECT_EQ(WriteRequests().size(), 3u);
  EXPECT_THAT(clock.SleepsMillis(), testing::ElementsAre(1000, 1000));
}

TEST_F(WriteBehind, AStalledServerStopsTheWriterAtTheThrottleUntilItFails) {
  constexpr int kThrottle = 6;
  constexpr int kPagesPerBuffer = kBuffer / fs::kPageSize;
  fs::NumWBufToWaitBehind = kThrottle;
  standin::Rule stalled = cluster.On(Writes()).Hold().Status(ENOSPC);

  std::atomic<int> accepted = 0;
  auto writer = std::async(std::launch::async, [&] {
    int err = 0;
    while (accepted < 1000 && (err = Write(accepted * kBuffer, a)) == 0) ++accepted;
    return err;
  });
  EXPECT_TRUE(stalled.WaitForHits(kThrottle));
  EXPECT_TRUE(WaitUntil([] { return fs::RegularPagesInUse() > kThrottle * kPagesPerBuffer; }));
  EXPECT_EQ(fs::RegularPagesInUse(), (kThrottle + 1) * kPagesPerBuffer);

  stalled.Release();
  EXPECT_EQ(writer.get(), -ENOSPC);
  EXPECT_EQ(accepted, kThrottle);
}

TEST_F(WriteBehind, TheEndOfAClientSendsWhatItsOpenFilesHold) {
  ASSERT_EQ(Write(0, "left open"), 0);
  static_cast<void>(file.release());
  client.reset();
  EXPECT_EQ(Stored(), "left open");
}

// Runs `attempt(n)` in a process of its own for n = 1, 2, ... until it runs through without meeting
// the failure of the nth allocation of `whose`; the child exits 0 when it ran through, 1 when it
// met the failure, and 2 when a check failed. Gives the last n.
uint64_t InAProcessAtEachStep(const std::function<bool(uint64_t)>& attempt, const char* whose) {
  uint64_t n = 0;
  for (int status = 1; status == 1;) {
    SCOPED_TRACE(++n);
    const pid_t child = fork();
    if (child == 0) {
      const bool failed = attempt(n);
      _exit(testing::Test::HasFailure() ? 2 : failed);
    }
    EXPECT_EQ(waitpid(child, &status, 0), child);
    if (!WIFEXITED(status)) {
      ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
      break;
    }
    status = WEXITSTATUS(status);
    EXPECT_NE(status, 2) << "when the allocation " << n << " of " << whose << " failed";
  }
  return n;
}

// A write opens a buffer or fills the open one, which it then seals, as a flush does too.
struct Step {
  const char* name;
  int accepted;  // The pieces written before it.
  bool flush;    // Else it writes the next piece.
};

struct FailedAllocations : testing::TestWithParam<Step> {};

// The step runs out of memory at each of its allocations in turn: the caller gets the error, what
// was accepted before is stored all the same, a retry stores its bytes once, and no page stays in
// use. Buffers and files keep what they have allocated for the next ones, so each attempt is a
// process of its own; it exits 0 when the step ran through, 1 when it met the failure, and 2 when
// a check failed.
TEST_P(FailedAllocations, LoseNoAcceptedByteAndLetARetryStoreItOnce) {
  const Step& step = GetParam();
  const std::string pieces[] = {RandomBytes(kCluster), RandomBytes(kCluster)};
  const auto attempt = [&](uint64_t n) {
    DataPath path;
    path.MakeFile("", standin::Layout{.chunk_size = 0});
    int next = 0;
    for (; next < step.accepted; ++next) EXPECT_EQ(path.Write(next * kCluster, pieces[next]), 0);
    int result = 0;
    bool failed = false;
    {
      const FailingAllocation failing(n);
      try {
        result =
            step.flush ? path.file->FlushBuffers(0) : path.Write(next * kCluster, pieces[next]);
      } catch (const std::bad_alloc&) {
        result = -ENOMEM;
      }
      failed = failing.Failed();
    }
    EXPECT_THAT(result, testing::AnyOf(0, -ENOMEM));
    if (!step.flush && result == 0) ++next;
    for (; next < std::ssize(pieces); ++next) {
      EXPECT_EQ(path.Write(next * kCluster, pieces[next]), 0);
    }
    EXPECT_EQ(path.file.Close(), 0);
    EXPECT_TRUE(SameBytes(path.Stored(), pieces[0] + pieces[1]));
    EXPECT_EQ(fs::RegularPagesInUse(), 0);
    return failed;
  };
  EXPECT_GT(InAProcessAtEachStep(attempt, "the step"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Every, FailedAllocations,
                         testing::Values(Step{"AWriteThatOpensABuffer", 0, false},
                                         Step{"AWriteThatFillsTheOpenBuffer", 1, false},
                                         Step{"AFlushOfTheOpenBuffer", 1, true}),
                         [](const testing::TestParamInfo<Step>& info) {
                           return std::string(info.param.name);
                         });

// A writer thread that runs out of memory at any step of an encrypted send, whose key it copies,
// goes on: the data is stored once, or the close reports ENOMEM and none of it is stored, and no
// page stays in use. Each attempt is a process of its own, as above.
TEST(AWriterThreadShortOfMemory, StoresTheBufferOnceOrFailsItsClose) {
  const auto attempt = [](uint64_t n) {
    ClientSetup setup = SetupFor(Route::kEncrypted);
    setup.host.numWriterThreads = 1;  // So that the step runs where the buffer is sent.
    DataPath path(setup);
    path.MakeFile("", standin::Layout{.chunk_size = 0, .wire_security = true});
    const std::string data = RandomBytes(kBuffer);
    int closed = 0;
    bool failed = false;
    {
      const FailingAllocation failing(n, OnWriterThread);
      EXPECT_EQ(path.Write(0, data), 0);  // Fills the buffer, which the writer thread sends.
      closed = path.file.Close();
      failed = failing.Failed();
    }
    EXPECT_THAT(closed, testing::AnyOf(0, ENOMEM));
    const int writes = path.cluster.log().Count(Writes());
    if (closed == 0) {
      EXPECT_TRUE(SameBytes(path.Stored(), data));
      EXPECT_EQ(writes, 1);
    } else {
      EXPECT_EQ(path.Stored(), "");
      EXPECT_EQ(writes, 0);
    }
    EXPECT_TRUE(WaitUntil([] { return fs::RegularPagesInUse() == 0; }));
    return failed;
  };
  EXPECT_GT(InAProcessAtEachStep(attempt, "the writer thread"), 1u);
}

}  // namespace
}  // namespace vesk::test
