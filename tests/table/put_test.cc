// What buffered puts send, when they send it, and who hears of a failure.

#include <thread>

#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/client/fileclient/cc/core/settings.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/common/base/clock.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/captured_output.h"
#include "tests/support/sample_data.h"
#include "tests/support/wait_until.h"
#include "tests/support/writer_thread.h"
#include "tests/table/table_fixture.h"

namespace vesk::test {
namespace {

using namespace fs;
using namespace std::string_literals;
using standin::About;
using standin::Call;
using standin::Rule;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using Completion = TestRowSource::Completion;

// Follows rows from a put to the server. A put adds its row to an open buffer for the tablet and
// user; a flush, a full buffer, too many unsent bytes or the passing of time queues that buffer;
// and a writer thread encodes and sends it, repeats the rows that were turned away, and reports
// the outcome to the waiter, the completion and the next put. Tests script the replies, then check
// the logged calls, the pauses on the clock, the stored rows and what `source` recorded. Payloads
// are logged because SentKeys reads them.
class Puts : public TableTest {
 protected:
  explicit Puts(int writerThreads = 0, bool secure = false) : TableTest(secure, writerThreads) {
    cluster.log().Keep(standin::RequestLog::Detail::kMessagesAndData);
  }

  void PutAll(const Strings& keys) {
    for (const std::string& key : keys) ASSERT_EQ(Put({key}), 0);
  }

  // Puts the row and queues its buffer.
  int PutAndSend(const TestPut& put, bool shouldBlock) {
    // Receives the buffer the row went into, which may hold earlier rows too; they go with it.
    // With shouldBlock the result is that of the send, without it only that of the queuing.
    PutBufferList pbufs;
    const int err = Put(put, &pbufs);
    return err != 0 ? err : table().puts().FlushSpecificPutBuffers(&pbufs, shouldBlock);
  }

  // `nth` counts the puts from this moment on, and the statuses go by row in the order sent, which
  // is key order.
  void AnswerOnce(int nth, std::vector<int> statuses) {
    cluster.On(PutProc).Nth(nth).Answer(tables.RowStatuses(std::move(statuses)));
  }

  // For each put call, the keys in its payload, run together.
  Strings SentKeys() {
    Strings sent;
    for (const Call& call : cluster.log().Calls(PutProc)) {
      const PutRequest request = call.As<PutRequest>();
      std::string& keys = sent.emplace_back();
      size_t offset = 0;
      for (const CompressedRow& row : request.compressedrows()) {
        // Each payload starts with the row's key, and its length covers key and value: in the
        // first test "r" takes 18 bytes, so "s" is read at offset 18. At the end the offset must
        // account for every byte.
        keys += call.data.substr(offset, row.compressedkeylength());
        offset += row.payloadlength();
      }
      EXPECT_EQ(offset, call.data.size());
    }
    return sent;
  }
};

TEST_F(Puts, RowsAndRowDeletesHaveTheirExactBytes) {
  MakeAndOpen();
  ASSERT_EQ(Put({.key = "s", .version = 9, .deletesRow = true}), 0);
  ASSERT_EQ(Put({.key = "r", .value = "abc", .version = 5}), 0);
  ASSERT_EQ(Flush(), 0);

  const Call call = cluster.log().Calls(PutProc).at(0);
  // "abc" stands apart because the \x03 escape would otherwise swallow its hex digits, and the s
  // suffix keeps the zero bytes, at which a plain literal would end.
  EXPECT_EQ(call.data, "r\x84\x01\0q\x90\x05\0\0\0\0\0\0\0\x03"s + "abc" + "s");
  const PutRequest request = call.As<PutRequest>();
  EXPECT_EQ(request.schemaversion(), tables.SchemaVersion(kPath));
  EXPECT_FALSE(request.has_puttype() || request.has_putkey());

  CompressedRow put;
  put.set_crc(0x61077761);
  put.set_payloadlength(18);
  put.set_compressedkeylength(1);
  put.set_isdelete(false);
  put.add_families()->set_id(1);
  put.mutable_families(0)->set_length(17);
  CompressedRow remove;
  remove.set_crc('s');
  remove.set_payloadlength(1);
  remove.set_compressedkeylength(1);
  remove.set_isdelete(true);
  remove.set_timestamp(9);
  ASSERT_EQ(request.compressedrows_size(), 2);
  EXPECT_EQ(request.compressedrows(0).SerializeAsString(), put.SerializeAsString());
  EXPECT_EQ(request.compressedrows(1).SerializeAsString(), remove.SerializeAsString());
}

TEST_F(Puts, RowsCrossPagesAndOutgrowTheirEstimates) {
  MakeAndOpen();
  const std::string value = RandomBytes(30'001, 1);
  // An estimate of 0 reserves too little for either row, so the space has to grow while they are
  // encoded.
  ASSERT_EQ(Put({.key = "a", .value = value.substr(0, 7'983), .estimate = 0}), 0);
  ASSERT_EQ(Put({.key = "b", .value = value, .estimate = 0}), 0);
  ASSERT_EQ(Flush(), 0);
  EXPECT_EQ(Stored("a"), value.substr(0, 7'983));
  EXPECT_EQ(Stored("b"), value);
}

TEST_F(Puts, ABufferGoesWhenTheNextRowWouldOverfillIt) {
  MakeAndOpen();
  // "a" and "b" come to 131,072 bytes and share a buffer; "c" and "d" come to one more and do not.
  // The sum alone does not decide: "d" and "e" go together at 231,073.
  const std::pair<const char*, int> rows[] = {{"a", 100'000}, {"b", 31'072},  {"c", 100'000},
                                              {"d", 31'073},  {"e", 200'000}, {"f", 200'000}};
  for (const auto& [key, size] : rows) ASSERT_EQ(Put({.key = key, .estimate = size}), 0);
  ASSERT_EQ(Flush(), 0);
  EXPECT_THAT(SentKeys(), UnorderedElementsAre("ab", "c", "de", "f"));
}

TEST_F(Puts, RowsOfImpossibleSizeAreRefused) {
  MakeAndOpen();
  // The last count times seven is 4,294,967,299, which 32 bits would cut to 3 and let through;
  // INT64_MAX would overflow once something is added to it. Negative figures are EINVAL, not
  // E2BIG.
  const std::pair<RowEstimate, int> cases[] = {
      {{16'777'207, 1, 1}, E2BIG}, {{0, 0, 613'566'757}, E2BIG},  // 2^32 + 3
      {{INT64_MAX, 1, 1}, E2BIG},  {{-1, 1, 1}, EINVAL},
      {{9, -1, 1}, EINVAL},        {{9, 1, -1}, EINVAL},
  };
  for (const auto& [estimate, err] : cases) {
    EXPECT_EQ(table().puts().PutRow(source, {.key = "k"}, estimate), err);
  }
  EXPECT_EQ(PutAndSend({.key = "fits", .estimate = 16'777'214}, true), 0);
  EXPECT_EQ(PutAndSend({.key = "lies", .value = std::string(1 << 24, 'x'), .estimate = 1}, true),
            E2BIG);
  EXPECT_THAT(SentKeys(), ElementsAre("fits"));
}

TEST_F(Puts, OnlyTheRowsThatWereTurnedAwayGoAgain) {
  MakeAndOpen();
  PutAll({"a", "b", "c", "d", "e"});
  tables.Split(kPath, "e");
  // "a" and "d" are done. "b" and "c" are neighbours and go again in one call, while "e" now
  // belongs to the new tablet and goes there. Because the first round settled some rows, nothing
  // waits before the next.
  AnswerOnce(1, {0, EAGAIN, EAGAIN, 0, ERANGE});
  ASSERT_EQ(Flush(), 0);

  EXPECT_THAT(SentKeys(), ElementsAre("abcde", "bc", "e"));
  const auto requests = cluster.log().Requests<PutRequest>(PutProc);
  EXPECT_TRUE(SameFid(requests.at(1).tablet(), TabletOf("b")));
  EXPECT_TRUE(SameFid(requests.at(2).tablet(), TabletOf("e")));
  EXPECT_EQ(tables.Applied(kPath).size(), 5);
  EXPECT_THAT(clock.SleepsMillis(), IsEmpty());
}

TEST_F(Puts, ARefusedRowFailsTheSendButNotItsNeighbours) {
  MakeAndOpen();
  for (const char* key : {"c", "a"}) ASSERT_EQ(Put({.key = key, .async = true}), 0);
  // In key order: "b" is refused and the two others are turned away. They go again in two calls,
  // since "b" stood between them.
  AnswerOnce(1, {EAGAIN, EACCES, EAGAIN});
  EXPECT_EQ(PutAndSend({"b"}, /*shouldBlock=*/true), EACCES);

  EXPECT_THAT(SentKeys(), ElementsAre("abc", "a", "c"));
  // The completion names only the asynchronous rows. It gets the error of the send as a whole,
  // though "a" and "c" were stored in the end.
  EXPECT_THAT(source.completions(), ElementsAre(Completion{{"a", "c"}, EACCES}));
  // This put only takes the report: "d" is not buffered, as the keys below show.
  EXPECT_EQ(Put({"d"}), EIO);
  EXPECT_EQ(Put({"e"}), 0);
  EXPECT_EQ(Flush(), 0);
  EXPECT_THAT(tables.Keys(kPath), ElementsAre("a", "c", "e"));
}

TEST_F(Puts, RoundsThatSettleNothingBackOffLongerAndLonger) {
  MakeAndOpen();
  PutAll({"a", "b"});
  // Calls 1 to 11 settle neither row, whether the rows or the whole call are turned away, so
  // eleven pauses rise from 100 ms to the cap of 1000. Call 12 stores "a", which ends that run
  // without a pause, and call 13 starts again at 100.
  AnswerOnce(1, {EAGAIN, ERANGE});
  AnswerOnce(2, {ERANGE, EAGAIN});
  AnswerOnce(3, {ERANGE, ERANGE});
  cluster.On(PutProc).Nth(4).Status(ERANGE);
  cluster.On(PutProc).Skip(4).Times(7).Answer(tables.RowStatuses({EAGAIN, EAGAIN}));
  AnswerOnce(12, {0, EAGAIN});
  AnswerOnce(13, {EAGAIN});
  ASSERT_EQ(Flush(), 0);
  EXPECT_THAT(clock.SleepsMillis(),
              ElementsAre(100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1000, 100));
  EXPECT_THAT(tables.Keys(kPath), ElementsAre("a", "b"));
}

TEST_F(Puts, EveryFailureOfASendReachesTheWaiterTheCallbackAndTheNextPut) {
  MakeAndOpen();
  // With two rows and one status the reply cannot be matched to the rows, and the result is
  // negative.
  const auto dropStatus = [](PutResponse& reply) { reply.mutable_row_status()->RemoveLast(); };
  const struct {
    std::function<void(Rule)> fault;
    int encodeError;
    int result;
  } cases[] = {
      {[](Rule rule) { rule.Status(ENOSPC); }, 0, ENOSPC},
      {[](Rule rule) { rule.Status(ESTALE); }, 0, ESTALE},
      {[&](Rule rule) { rule.EditReply<PutResponse>(dropStatus); }, 0, -EINVAL},
      {[&](Rule rule) {
         rule.Answer(tables.RowStatuses({0, EPERM}));
       },
       0, EINVAL},
      {[](Rule) {}, EDOM, EDOM},
  };
  for (const auto& [fault, encodeError, result] : cases) {
    SCOPED_TRACE(result);
    fault(cluster.On(PutProc).Once());
    ASSERT_EQ(Put({.key = "z", .async = true}), 0);
    EXPECT_EQ(PutAndSend({.key = "a", .encodeError = encodeError}, true), result);
    EXPECT_EQ(source.completions().back(), (Completion{{"z"}, result}));
    EXPECT_EQ(source.liveHandles, 0);
    // Takes the failure, so that the next case starts without one.
    EXPECT_EQ(Put({"b"}), EIO);
  }
}

TEST_F(Puts, AThreadThatCannotAttachFailsTheSendAndLivesOn) {
  struct Detached final : RowSource {
    // Without an environment the source cannot be called again, so the rest abort: neither the
    // completion nor the release may be tried.
    int AttachThread(JNIEnv**) override { return -4; }
    int EncodeRow(JNIEnv*, const RowInfo&, RowWriter&) override { std::abort(); }
    void Complete(JNIEnv*, std::span<void* const>, int) override { std::abort(); }
    void Release(JNIEnv*, void*) override { std::abort(); }
  } detached;
  MakeAndOpen();
  const CapturedStderr log;
  ASSERT_EQ(table().puts().PutRow(detached, {"a", &detached, RowInfo::kAsyncPut}, {}), 0);
  EXPECT_EQ(table().puts().FlushRange("a"), EIO);
  EXPECT_TRUE(log.Contains("Failed to attach to JVM, error -4\n"));
  EXPECT_EQ(Put({"b"}), EIO);
  EXPECT_EQ(PutAndSend({"b"}, true), 0);
}

TEST_F(Puts, AFailureSparesOtherBuffersAndIsReportedUntilAPutTakesIt) {
  MakeAndOpen({"m"});
  ASSERT_EQ(Put({"x"}), 0);
  cluster.On(PutProc).If(About(TabletOf("a"))).Once().Status(ENOSPC);
  ASSERT_EQ(Put({"a"}), 0);
  ASSERT_EQ(table().puts().FlushRange("a"), ENOSPC);
  EXPECT_THAT(tables.Keys(kPath), IsEmpty());

  // A flush reports the earlier failure but does not clear it, and still sends "x". The put after
  // it clears it, and "b" is buffered only at the second try.
  EXPECT_EQ(Flush(), EIO);
  EXPECT_THAT(tables.Keys(kPath), ElementsAre("x"));
  EXPECT_EQ(Put({"b"}), EIO);
  EXPECT_EQ(Put({"b"}), 0);

  cluster.On(PutProc).Once().Status(EDQUOT);
  // No later put is there to report this row's failure, so the close does, with the error itself
  // and not EIO.
  EXPECT_EQ(inode.Close(), EDQUOT);
}

TEST_F(Puts, RowsOfOneKeyKeepTheirOrderWithinABuffer) {
  MakeAndOpen();
  // Rows with the same key must keep the order in which they were put when the buffer is sorted,
  // or an earlier value could win.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Put({"k", std::to_string(i)}), 0);
  ASSERT_EQ(Flush(), 0);
  EXPECT_EQ(Stored("k"), "99");

  ASSERT_EQ(Put({"k", "older"}), 0);
  ASSERT_EQ(Put({"k", "newer"}), 0);
  // "older" is turned away while "newer" is stored. Sending the first again must not put it over
  // the second.
  AnswerOnce(1, {EAGAIN, 0});
  ASSERT_EQ(Flush(), 0);
  EXPECT_EQ(Stored("k"), "newer");

  for (const char* value : {"first", "refused", "last"}) ASSERT_EQ(Put({"k", value}), 0);
  AnswerOnce(1, {EAGAIN, EINVAL, 0});
  ASSERT_EQ(Flush(), EINVAL);
  EXPECT_EQ(Stored("k"), "last");
}

TEST_F(Puts, ABufferWaitsOnlyForEarlierOnesThatShareAKey) {
  MakeAndOpen();
  Rule first = cluster.On(PutProc).Once().Hold().Answer(tables.RowStatuses({EAGAIN, EAGAIN}));
  ASSERT_EQ(Put({"a"}), 0);
  ASSERT_EQ(PutAndSend({"k", "older"}, /*shouldBlock=*/false), 0);
  // Without this wait another buffer's send could be the first call and meet the held rule.
  ASSERT_TRUE(first.WaitForHits(1));
  ASSERT_EQ(PutAndSend({"k", "newer"}, /*shouldBlock=*/false), 0);
  ASSERT_EQ(PutAndSend({"b"}, /*shouldBlock=*/true), 0);

  // Set before the release, so that it meets the first repeat. The newer "k" must wait through
  // both repeats, not just for the first reply.
  AnswerOnce(1, {EAGAIN, EAGAIN});
  first.Release();
  ASSERT_EQ(Flush(), 0);
  EXPECT_THAT(SentKeys(), ElementsAre("ak", "b", "ak", "ak", "k"));
  EXPECT_EQ(Stored("k"), "newer");
}

TEST_F(Puts, AMergeLosesNoOpenBuffer) {
  MakeAndOpen({"f", "m"});
  ASSERT_EQ(Put({"g"}), 0);
  tables.Merge(kPath, "a");
  tables.Merge(kPath, "a");
  cluster.log().Clear();
  // The lookup for "x" yields the merged range, which also covers the buffer that "g" opened for
  // "f" to "m". That buffer must still be found and sent at the close.
  PutAll({"x", "y"});
  EXPECT_EQ(inode.Close(), 0);
  EXPECT_THAT(tables.Keys(kPath), ElementsAre("g", "x", "y"));
  EXPECT_EQ(Calls(TabletLookupProc), 1);
}

TEST_F(Puts, ATabletThatIsGoneIsNotBelievedUnderAnotherRange) {
  MakeAndOpen({"f"});
  ASSERT_EQ(Put({"g"}), 0);
  tables.Split(kPath, "m");
  TabletEntry tablet;
  // The buffer of "g" was opened for the range from "f" to the end, and after the refresh the
  // cache ends that range at "m". The merge below outdates both. The cached range differs from the
  // buffer's, but that does not make it current, so the flush has to look the row up again.
  ASSERT_EQ(table().tablets().GetTabletEntry("x", &tablet), 0);
  ASSERT_EQ(table().tablets().RefreshTabletEntry("g", &tablet), 0);
  ASSERT_EQ(tablet.endKey, "m");

  tables.Merge(kPath, "a");
  EXPECT_EQ(Flush(), 0);
  EXPECT_THAT(tables.Keys(kPath), ElementsAre("g"));
}

TEST_F(Puts, RowsOutlastALookupThatLagsBehindASplit) {
  MakeAndOpen();
  PutAll({"a", "x"});
  // Three lookups answer as before the split, so "x" goes to the wrong tablet three times more and
  // reaches the right one with the fifth send.
  cluster.On(TabletLookupProc).Times(3).Answer(tables.LaggingLookup(kPath));
  tables.Split(kPath, "m");
  ASSERT_EQ(Flush(), 0);
  EXPECT_THAT(SentKeys(), ElementsAre("ax", "x", "x", "x", "x"));
  EXPECT_THAT(clock.SleepsMillis(), ElementsAre(100, 200));
  EXPECT_THAT(tables.Keys(kPath), ElementsAre("a", "x"));
}

TEST_F(Puts, EachRowIsWrittenAsItsAuthor) {
  MakeAndOpen();
  const auto author = [](const std::string& key) { return key.back() % 2 ? 1001u : 1002u; };
  for (const std::string key : {"1", "2", "3", "4"}) {
    // Identity belongs to the thread, and the send happens on another one, so the user has to be
    // recorded at the put.
    std::thread([&] {
      const gid_t group = author(key);
      SetThreadLocalUserInfo(author(key), {&group, 1});
      EXPECT_EQ(Put({key}), 0);
    }).join();
  }
  ASSERT_EQ(Flush(), 0);
  const auto applied = tables.Applied(kPath);
  EXPECT_EQ(applied.size(), 4);
  for (const auto& row : applied) EXPECT_EQ(row.user.uid(), author(row.key)) << row.key;
}

TEST_F(Puts, TheSameUserWithOtherGroupsStartsANewBuffer) {
  MakeAndOpen();
  for (const gid_t group : {7, 8}) {
    SetThreadLocalUserInfo(1001, {&group, 1});
    ASSERT_EQ(Put({std::to_string(group)}), 0);
  }
  ASSERT_EQ(Flush(), 0);
  const auto applied = tables.Applied(kPath);
  EXPECT_EQ(applied.size(), 2);
  for (const auto& row : applied) EXPECT_THAT(row.user.gids(), ElementsAre(std::stoi(row.key)));
}

TEST_F(Puts, TooManyUnqueuedBytesSendTheLargestBuffer) {
  PUT_BUFFER_MEMORY_THRESHOLD = 1000;
  MakeAndOpen({"b", "c", "d"});
  ASSERT_EQ(Put({.key = "a", .estimate = 300}), 0);
  ASSERT_EQ(Put({.key = "b", .estimate = 500}), 0);
  // The estimates now come to 1,200, over the limit. Sending "b", the largest, brings them down to
  // 700, so the others stay.
  ASSERT_EQ(Put({.key = "c", .estimate = 400}), 0);
  ASSERT_EQ(Put({.key = "d", .estimate = 1}), 0);
  ASSERT_TRUE(cluster.log().WaitForCount(PutProc, 1));
  EXPECT_THAT(SentKeys(), ElementsAre("b"));
}

TEST_F(Puts, AStalledServerHoldsBackWhoeverPuts) {
  PUT_BUFFER_MEMORY_THRESHOLD = 250'000;
  MakeAndOpen();
  Rule stalled = cluster.On(PutProc).Hold();
  std::atomic<bool> released = false;
  std::thread putter([&] {
    for (int i = 0; i < 10; ++i) {
      // The first three puts may pass, with 300,000 bytes outstanding; the fourth has to wait for
      // the release.
      EXPECT_EQ(Put({.key = std::to_string(i), .estimate = 100'000}), 0);
      EXPECT_TRUE(i < 3 || released) << i;
    }
  });
  EXPECT_TRUE(stalled.WaitForHits(3));
  // Set before the release, or a putter let go at once could still read false.
  released = true;
  stalled.Release();
  putter.join();
  EXPECT_EQ(Flush(), 0);
  EXPECT_EQ(tables.Keys(kPath).size(), 10);
}

TEST_F(Puts, ThePeriodicFlusherSendsTheOldestBufferAtEachWake) {
  MakeAndOpen({"m"});
  PutAll({"x", "a"});
  for (const size_t sent : {1, 2}) {
    // In small steps, since the flusher may not have gone to sleep yet.
    const uint64_t start = Clock::NowSeconds();
    ASSERT_TRUE(WaitUntil([&] {
      clock.Advance(std::chrono::seconds(kFlushIntervalSeconds / 100));
      return tables.Keys(kPath).size() >= sent;
    }));
    // Only the first send is held to a full interval; the flusher's sleep towards the second may
    // have begun before `start` was read.
    EXPECT_TRUE(sent == 2 || Clock::NowSeconds() - start >= kFlushIntervalSeconds);
  }
  EXPECT_THAT(SentKeys(), ElementsAre("x", "a"));
}

TEST_F(Puts, ClosingAClientSendsWhatItsOpenTablesHold) {
  MakeAndOpen({"m"});
  PutAll({"a", "x"});
  // Gives up the reference without closing it, so that the table is still open when the client
  // goes.
  static_cast<void>(inode.release());
  client.reset();
  EXPECT_THAT(tables.Keys(kPath), ElementsAre("a", "x"));
}

TEST_F(Puts, EveryRowIsStoredOnceWhileTabletsSplitAndMerge) {
  constexpr int kThreads = 8;
  constexpr int kRows = 16'000;
  // Six digits in every key keep string order and row order the same, which the scan at the end
  // relies on.
  const auto keyOf = [](int row) { return std::to_string(100'000 + row); };
  TARGET_PUTBUFFER_SIZE = 512;
  cluster.log().Keep(standin::RequestLog::Detail::kNothing);
  MakeAndOpen({keyOf(4'000), keyOf(8'000), keyOf(12'000)});
  std::atomic<int> changes = 0;
  cluster.On(PutProc).Sometimes(0.3, /*seed=*/1).Before([&](const Call&) {
    const int change = ++changes;
    const std::string key = keyOf(change * 7'919 % kRows);
    if (change % 2 == 0) {
      tables.Split(kPath, key);
    } else {
      using Survivor = standin::Tables::Survivor;
      tables.Merge(kPath, key, change % 4 == 1 ? Survivor::kLeft : Survivor::kRight);
    }
  });

  std::vector<std::jthread> threads;
  for (int first = 0; first < kThreads; ++first) {
    threads.emplace_back([&, first] {
      // 4,001 has no factor in common with 16,000, so the threads together put each row exactly
      // once, in scattered order.
      for (int i = first; i < kRows; i += kThreads) ASSERT_EQ(Put({keyOf(i * 4'001 % kRows)}), 0);
    });
  }
  // Joins the putters; a flush before that could miss their last rows.
  threads.clear();
  ASSERT_EQ(Flush(), 0);
  EXPECT_GT(changes, 20);
  EXPECT_EQ(tables.Applied(kPath).size(), kRows);

  Scanner scanner;
  ASSERT_EQ(scanner.Init(client.get(), inode.get(), {}, {}, RowConstraint(), false), 0);
  ScannedRow row;
  size_t count = 0;
  for (int i = 0; i < kRows; ++i) {
    ASSERT_EQ(scanner.Next({&row, 1}, &count), 0);
    ASSERT_EQ(count == 1 ? KeyOf(row) : "the end", keyOf(i));
  }
}

// One writer thread, on a secure cluster, so that a send copies the session key there.
class AWriterThreadShortOfMemory : public Puts {
 protected:
  AWriterThreadShortOfMemory() : Puts(/*writerThreads=*/1, /*secure=*/true) { MakeAndOpen(); }
};

// Whichever allocation of the writer thread fails while it sends a buffer, the thread goes on, and
// the rows are stored once, or the buffer's puts complete with ENOMEM, which the next put reports
// too. A plain put, which the send would be done with first, goes with one that completes. The
// completion is called once, even when the allocation that fails is its own.
TEST_F(AWriterThreadShortOfMemory, StoresTheRowsOnceOrFailsTheirPuts) {
  constexpr uint64_t kMostSteps = 10'000;
  uint64_t n = 1;
  // Each round fails the next allocation in turn. A round in which none fails has gone past the
  // last one, and the loop stops.
  for (bool failed = true; failed && n < kMostSteps; ++n) {
    SCOPED_TRACE(n);
    const std::string plain = "a" + std::to_string(n);
    const std::string key = "k" + std::to_string(n);
    cluster.log().Clear();
    const size_t before = source.completions().size();
    const int calls = source.completeCalls;
    {
      const FailingAllocation failing(n, OnWriterThread);
      ASSERT_EQ(Put({plain}), 0);
      ASSERT_EQ(PutAndSend({.key = key, .async = true}, /*shouldBlock=*/false), 0);
      ASSERT_TRUE(
          WaitUntil([&] { return source.completeCalls > calls && source.liveHandles == 0; }));
      failed = failing.Failed();
    }
    EXPECT_EQ(source.completeCalls, calls + 1);
    const std::vector<Completion> completions = source.completions();
    ASSERT_LE(completions.size(), before + 1);
    // Unless the completion ran out of memory before it could record the call.
    if (completions.size() > before) {
      ASSERT_EQ(completions.back().keys, Strings{key});
    }
    if (const int status = source.lastStatus; status == 0) {
      EXPECT_EQ(Stored(plain), "v");
      EXPECT_EQ(Stored(key), "v");
      EXPECT_EQ(Calls(PutProc), 1);
    } else {
      EXPECT_EQ(status, ENOMEM);
      EXPECT_LE(Calls(PutProc), 1);
      // Takes the failure, so that the next round's first put succeeds.
      EXPECT_EQ(Put({"after"}), EIO);
    }
    EXPECT_EQ(source.liveHandles, 0);
    // Every page must come back, whichever step failed; the writer may return the last ones after
    // the completion.
    ASSERT_TRUE(WaitUntil([] { return RegularPagesInUse() == 0; }));
  }
  // The first check means that at least one allocation did fail, the second that the loop ended by
  // itself.
  EXPECT_GT(n, 2u);
  EXPECT_LT(n, kMostSteps);
}

// With one writer thread, nobody else can send what a completion waits for.
class Completions : public Puts, public testing::WithParamInterface<int> {
 protected:
  Completions() : Puts(/*writerThreads=*/GetParam()) { MakeAndOpen(); }
};
INSTANTIATE_TEST_SUITE_P(WriterThreads, Completions, testing::Values(1, 4));

TEST_P(Completions, MayWaitForPutsOfTheirOwnKey) {
  const auto done = [&] {
    // Runs inside the completion of "first", on a writer thread. The blocking put of "third" waits
    // for "second", which with one thread can only be sent by the very thread that waits.
    EXPECT_EQ(PutAndSend({.key = "k", .value = "second", .async = true}, /*shouldBlock=*/false), 0);
    EXPECT_EQ(PutAndSend({"k", "third"}, /*shouldBlock=*/true), 0);
    EXPECT_EQ(Stored("k"), "third");

    cluster.On(PutProc).Once().Status(ENOSPC);
    EXPECT_EQ(Put({"k", "lost"}), 0);
    EXPECT_EQ(table().puts().FlushRange("k"), ENOSPC);
    EXPECT_EQ(Put({"k"}), EIO);
  };
  ASSERT_EQ(PutAndSend({.key = "k", .value = "first", .async = true, .done = done}, true), 0);
  static_cast<void>(inode.Close());  // It may or may not still find the failed buffer.
  EXPECT_EQ(Calls(PutProc), 4);
  EXPECT_THAT(source.completions(), ElementsAre(Completion{{"k"}, 0}, Completion{{"k"}, 0}));
}

// A completion that runs out of memory has had its rows, and may have reported some of them: it is
// not called again, and the writer thread goes on. So too when the send found no memory either.
TEST_P(Completions, ThatRunOutOfMemoryAreNotCalledAgain) {
  const auto done = [] { throw std::bad_alloc(); };
  for (const bool sendFindsMemory : {true, false}) {
    SCOPED_TRACE(sendFindsMemory);
    const int calls = source.completeCalls;
    const TestPut put{
        .key = "k", .async = true, .encodingFindsNoMemory = !sendFindsMemory, .done = done};
    // Succeeds in the second round too, so the completion that threw in the first left no failure
    // behind; the EIO further down comes from the send without memory.
    ASSERT_EQ(PutAndSend(put, /*shouldBlock=*/false), 0);
    ASSERT_TRUE(WaitUntil([&] { return source.liveHandles == 0; }));
    EXPECT_EQ(source.completeCalls, calls + 1);
  }
  EXPECT_EQ(Stored("k"), "v");
  EXPECT_EQ(Put({"k"}), EIO);
  ASSERT_EQ(PutAndSend({.key = "after", .async = true}, /*shouldBlock=*/false), 0);
  ASSERT_TRUE(WaitUntil([&] { return !source.completions().empty(); }));
  EXPECT_THAT(source.completions(), ElementsAre(Completion{{"after"}, 0}));
}

TEST_P(Completions, MayAllFlushAtOnceAndAreNeverHeldBack) {
  constexpr int kRows = 40;
  // Every put is over this limit, so with one writer thread a completion that was held back would
  // wait for memory that only its own thread can free.
  PUT_BUFFER_MEMORY_THRESHOLD = 1;
  for (int i = 0; i < kRows; ++i) {
    const std::string key = std::to_string(i % 8);
    const auto done = [this, key] { EXPECT_EQ(Put({key + "'"}) | Flush(), 0); };
    ASSERT_EQ(Put({.key = key, .async = true, .estimate = 100'000, .done = done}), 0);
  }
  ASSERT_EQ(Flush(), 0);
  // One row for each put and one for each completion.
  EXPECT_EQ(tables.Applied(kPath).size(), 2 * kRows);
}

TEST_P(Completions, ThatGoOnPuttingAreOutlastedByTheLastClose) {
  Table& closing = table();
  int rows = 0;
  std::function<void()> putNext = [&] {
    // Five rows are put; the completion of the fifth, which runs despite its failure, stops here.
    if (++rows > 5) return;
    const TestPut put{.key = std::to_string(rows), .async = true, .done = putNext};
    EXPECT_EQ(source.PutRow(closing, put, nullptr), 0);
  };
  cluster.On(PutProc).Nth(5).Status(ENOSPC);
  putNext();
  EXPECT_NE(inode.Close(), 0) << "the last row's failure";
  EXPECT_THAT(tables.Keys(kPath), ElementsAre("1", "2", "3", "4"));
}

// Two, so that one can run a step while the other is held in a send.
class TwoWriterThreads : public Puts {
 protected:
  TwoWriterThreads() : Puts(/*writerThreads=*/2) { MakeAndOpen(); }
};

// A completion may put without waiting for memory, but only while it runs: the writer thread goes
// on with other buffers, and whatever puts there afterwards is held back like any other putter.
TEST_F(TwoWriterThreads, ThatHaveRunCompletionsHoldBackLaterPutsThere) {
  PUT_BUFFER_MEMORY_THRESHOLD = 1000;
  // One thread is held in the send of "a", so the other completes "b"; then both complete.
  Rule first = cluster.On(PutProc).Once().Hold();
  ASSERT_EQ(PutAndSend({.key = "a", .async = true}, /*shouldBlock=*/false), 0);
  // Keeps one thread in the send of "a", so that "b" has to complete on the other.
  ASSERT_TRUE(first.WaitForHits(1));
  ASSERT_EQ(PutAndSend({.key = "b", .async = true}, /*shouldBlock=*/false), 0);
  ASSERT_TRUE(WaitUntil([&] { return source.completions().size() == 1; }));
  first.Release();
  ASSERT_TRUE(WaitUntil([&] { return source.completions().size() == 2; }));

  Rule stalled = cluster.On(PutProc).Once().Hold();
  ASSERT_EQ(PutAndSend({.key = "c", .estimate = 100'000}, /*shouldBlock=*/false), 0);
  ASSERT_TRUE(stalled.WaitForHits(1));
  std::atomic<bool> started = false;
  std::atomic<bool> put = false;
  const std::function<void()> step = [&] {
    started = true;
    EXPECT_EQ(Put({"d"}), 0);
    put = true;
  };
  std::jthread other([&] { OnWriterThread(step); });
  EXPECT_TRUE(WaitUntil([&] { return started.load(); }));
  // Here the limit is meant to run out: the wait begins once the step has started, and the put
  // must still not be through after it.
  EXPECT_FALSE(WaitUntil([&] { return put.load(); }, std::chrono::milliseconds(200)))
      << "a put went ahead of the held send";
  stalled.Release();
  other.join();
  EXPECT_EQ(Flush(), 0);
  EXPECT_THAT(tables.Keys(kPath), ElementsAre("a", "b", "c", "d"));
}

TEST_F(SecureTableTest, APayloadIsSealedOnceForAllAttemptsAndAfreshForEachPart) {
  MakeAndOpen();
  cluster.log().Keep(standin::RequestLog::Detail::kMessagesAndData);
  const std::string value = SampleText(20'000, 1);
  // The first call fails as a whole and is repeated with the same bytes. The second stores "a" and
  // turns "b" away, so the third carries one row and is sealed anew.
  cluster.On(PutProc).Once().Status(ENAVAIL);
  cluster.On(PutProc).Nth(2).Answer(tables.RowStatuses({0, EAGAIN}));
  for (const char* key : {"a", "b"}) ASSERT_EQ(Put({key, value}), 0);
  ASSERT_EQ(Flush(), 0);

  const std::vector<Call> calls = cluster.log().Calls(PutProc);
  ASSERT_EQ(calls.size(), 3);
  EXPECT_EQ(calls[0].data, calls[1].data);
  EXPECT_EQ(calls[0].data.find(value.substr(0, 64)), std::string::npos);
  // 20,016 bytes for the one row left, and 32 that sealing adds.
  EXPECT_EQ(calls[2].As<PutRequest>().encryptedlength(), 20'016 + 32);
  EXPECT_EQ(Stored("a"), value);
  EXPECT_EQ(Stored("b"), value);
}

}  // namespace
}  // namespace vesk::test
