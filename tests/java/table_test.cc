// The rows of a table, from Java. The cases are in TableCases.java.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/proto/dbserver.pb.h"
#include "standin/tables.h"
#include "tests/java/harness/jvm.h"
#include "tests/support/test_cluster.h"

namespace vesk::test {
namespace {

using namespace fs;
using testing::ElementsAre;
using testing::HasSubstr;

// Gives each test a cluster of its own but no table: most tests call Make first, and roundTrip
// runs without it.
class JavaTable : public testing::Test {
 protected:
  // Runs even when an ASSERT has ended the test early, so breaches that the cluster noted are
  // reported in any case.
  void TearDown() override { EXPECT_THAT(cluster.violations(), testing::IsEmpty()); }

  void Make(std::vector<std::string> splitKeys = {}) {
    // Each split key adds a tablet: none gives one tablet, and {"3", "6"} gives three.
    tables.Make("/t", {.families = {"f", "g"}, .split_keys = std::move(splitKeys)});
  }

  // A row for each letter, with that as its key and its value.
  void StoreLetters(const std::string& letters) {
    for (const char letter : letters) {
      tables.Put("/t", {letter}, {{.family = 1, .column = "q", .value = {letter}}});
    }
  }

  // Has TableCases.getsInBatches get such rows. Gives its result, and the keys of each request.
  std::string Get(Jvm& jvm, const std::string& letters) {
    // Java must already be waiting at "ready", so callers run to it once before the first Get. The
    // log is cleared before Java resumes, and thus holds the requests of this batch only. "0: ab
    // x" means result 0, one request for a and b, and another for x.
    cluster.log().Clear();
    jvm.Resume(letters);
    EXPECT_TRUE(jvm.RunTo("ready"));
    std::string outcome = jvm.said() + ":";
    for (const GetRequest& request : cluster.log().Requests<GetRequest>(GetProc)) {
      outcome += ' ';
      for (const auto& row : request.keys()) outcome += row.key();
    }
    return outcome;
  }

  TestCluster cluster;
  // Refers into the cluster, which has to be declared before it.
  standin::Tables& tables = cluster.tables();
};

TEST_F(JavaTable, GetsAndScansReturnWhatWasPut) {
  ASSERT_TRUE(RunJava("TableCases.roundTrip"));
  EXPECT_EQ(tables.Tablets("/t").size(), 4);
  // The length is needed because the key contains a zero byte, where a plain C string would end.
  // Its six bytes are 2, 5, 5, 0, 0xFF and the digit 1.
  EXPECT_EQ(tables.Value("/t", std::string("255\0\3771", 6), 1, "a"), "a2");
}

TEST_F(JavaTable, EachKindOfDeleteRemovesExactlyItsTarget) {
  Make();
  EXPECT_TRUE(RunJava("TableCases.deletes"));
}

TEST_F(JavaTable, AResultIsOffsetsIntoTheRowAsItCame) {
  Make();
  EXPECT_TRUE(RunJava("TableCases.layout"));
  EXPECT_EQ(tables.Applied("/t").size(), 1);
}

TEST_F(JavaTable, ConstraintsAndFiltersReachTheServer) {
  Make();
  ASSERT_TRUE(RunJava("TableCases.constraints"));
  const auto gets = cluster.log().Requests<GetRequest>(GetProc);
  const RowConstraint& unbounded = gets.at(0).keys(0).constraint();
  // Without a time range in Java the fields are absent, not sent as zero.
  EXPECT_FALSE(unbounded.has_mintimestamp() || unbounded.has_maxtimestamp());
  EXPECT_EQ(gets.at(1).keys(0).constraint().mintimestamp(), 1);
  EXPECT_EQ(gets.at(1).keys(0).filter().id(), "id");
  EXPECT_EQ(cluster.log().Requests<ScanRequest>(ScanProc).at(0).filter().id(), "id");
}

TEST_F(JavaTable, EveryAsynchronousPutCompletesOnceAndIsLetGo) {
  Make({"3", "6"});
  Jvm jvm("TableCases.callbacks");
  EXPECT_TRUE(jvm.Finish());
  // An exception from a callback shows up in the output, and yet the JVM finishes successfully.
  EXPECT_THAT(jvm.output(), HasSubstr("thrown by done()"));
}

TEST_F(JavaTable, APutThatIsQueuedAgainCompletesEachTimeAndCutsNoOtherOff) {
  Make();
  EXPECT_TRUE(RunJava("TableCases.putQueuedAgain"));
}

TEST_F(JavaTable, WriterThreadsThatTheCApiStartedReachJava) {
  Make();
  EXPECT_TRUE(RunJava("TableCases.deletes", {.flags = {"-agentpath:" C_HOST}}));
}

TEST_F(JavaTable, AFailedPutReachesItsCallerAndOneLaterCall) {
  Make();
  // The first put is answered with a failed row, and the second with a reply that lacks its row
  // statuses. Later on the whole call fails with EIO instead.
  cluster.On(PutProc).Once().Answer(tables.RowStatuses({EACCES}));
  cluster.On(PutProc).Nth(2).EditReply<PutResponse>([](auto& reply) { reply.clear_row_status(); });
  Jvm jvm("TableCases.failedPuts");
  ASSERT_TRUE(jvm.RunTo("puts fail"));
  cluster.On(PutProc).Status(EIO);
  EXPECT_TRUE(jvm.Finish());
  // An increment behind a failed put is not sent at all.
  EXPECT_EQ(cluster.log().Count(IncrementProc), 0);
}

TEST_F(JavaTable, EachRowReachesItsOwnGetHoweverTheyAreBatched) {
  Make({"m"});
  StoreLetters("abcx");
  Jvm jvm("TableCases.getsInBatches");
  ASSERT_TRUE(jvm.RunTo("ready"));
  // The split at "m" puts a and b into one tablet and x into the other. A change of tablet ends
  // the batch, so b does not join a again once x stands between them.
  EXPECT_EQ(Get(jvm, "axb"), "0: a x b");
  EXPECT_EQ(Get(jvm, "abx"), "0: ab x");
  // Only b gets EFBIG, so only b is asked for a second time, in a request of its own.
  cluster.On(GetProc).Once().Answer(tables.RowStatuses({0, EFBIG, 0}));
  EXPECT_EQ(Get(jvm, "abc"), "0: abc b");
  // Java still takes a, b and c for one tablet and asks for them together. After the split c lives
  // elsewhere and is fetched again alone.
  tables.Split("/t", "c");
  EXPECT_EQ(Get(jvm, "cab"), "0: cab c");
  EXPECT_TRUE(jvm.Finish());
}

TEST_F(JavaTable, AFailedGetLeavesJavaNoFreedMemory) {
  Make({"m"});
  StoreLetters("abx");
  Jvm jvm("TableCases.getsInBatches");
  ASSERT_TRUE(jvm.RunTo("ready"));
  // Row a has arrived by the time the request for x fails, so the batch fails with some of its
  // memory already filled.
  cluster.On(GetProc).Nth(2).Status(EACCES);
  EXPECT_EQ(Get(jvm, "ax"), "13: a x");
  cluster.On(GetProc).Once().EditReply<GetResponse>(
      [](auto& reply) { reply.mutable_rows(1)->set_offset(UINT32_MAX); });
  EXPECT_EQ(Get(jvm, "ab"), "-22: ab");
  cluster.On(GetProc).Nth(2).EditData([](std::string& data) { data[0] = 0; });
  EXPECT_EQ(Get(jvm, "ax"), "-22: a x");
  // Row a is too big for the batch and, asked for alone, too big again, which gives -27, the
  // negative of EFBIG. The other error on b leads to no request.
  cluster.On(GetProc).Once().Answer(tables.RowStatuses({EFBIG, ERANGE}));
  cluster.On(GetProc).Nth(2).Answer(tables.RowStatuses({EFBIG}));
  EXPECT_EQ(Get(jvm, "ab"), "-27: ab a");
  EXPECT_TRUE(jvm.Finish());
}

TEST_F(JavaTable, MalformedPutsAreRefusedUnsent) {
  Make();
  EXPECT_TRUE(RunJava("TableCases.badPuts"));
  EXPECT_THAT(tables.Keys("/t"), ElementsAre("before"));
  // The single request is the good put of "before". Refused puts, appends and conditional puts
  // have added nothing.
  EXPECT_EQ(cluster.log().Count(standin::Procedures(PutProc).Or(AppendProc).Or(CheckAndPutProc)),
            1);
}

TEST_F(JavaTable, MalformedReadsAndWrongHandlesAreRefusedUnsent) {
  Make();
  EXPECT_TRUE(RunJava("TableCases.badReads"));
  EXPECT_EQ(cluster.log().Count(standin::Procedures(GetProc).Or(ScanProc).Or(IncrementProc)), 0);
}

TEST_F(JavaTable, AScanNeverGoesOnBehindRowsThatWereLost) {
  Make();
  StoreLetters("abcd");
  Jvm jvm("TableCases.scanLosesRows");
  ASSERT_TRUE(jvm.RunTo("rows are malformed"));
  // Damages the row data from here on, after the scans that were meant to succeed.
  cluster.On(ScanProc).EditData([](std::string& data) { data[1] = 0; });
  EXPECT_TRUE(jvm.Finish());
}

TEST_F(JavaTable, RowUpdatesSeeQueuedPutsAndHandBackTheirResults) {
  Make();
  ASSERT_TRUE(RunJava("TableCases.updates"));
  const auto increments = cluster.log().Requests<IncrementRequest>(IncrementProc);
  EXPECT_FALSE(increments.at(0).constraint().has_maxversions());
  // The fourth conditional put names no column and no value, and the fields must be missing, not
  // empty.
  const CheckAndPutRequest bare = cluster.log().Requests<CheckAndPutRequest>(CheckAndPutProc).at(3);
  EXPECT_FALSE(bare.has_family() || bare.has_qualifier() || bare.has_value());
}

}  // namespace
}  // namespace vesk::test
