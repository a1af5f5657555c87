/*
 * Runs methods of the Java class DataCases, each in a JVM of its own, against a cluster that the
 * test holds. A test prepares files or faults on the cluster, lets Java run, and then judges the
 * outcome from the server's side through file contents, attributes and the request log. Where the
 * cluster must be looked at or changed midway, the test keeps the Jvm object and uses its pauses.
 * Tests whose checks lie wholly in Java only ask that the method finished.
 */
#include "tests/java/files_fixture.h"

namespace vesk::test {
namespace {

using standin::Layout;
using testing::ElementsAre;

using JavaData = JavaOnCluster;

TEST(JavaReads, SeeUnflushedWritesAndTouchOnlyTheValidRanges) {
  constexpr uint64_t kChunk = 256 << 10;
  // Covers a plain layout and a compressed one with wire security. Each round builds its own
  // cluster, which is why this test does without the fixture.
  for (const Layout layout : {Layout{kChunk}, Layout{kChunk, fs::FCT_LZ4, true}}) {
    TestCluster cluster({.secure = layout.wire_security, .layout = layout});
    // Only data that crosses a socket is sealed.
    ASSERT_TRUE(
        RunJava("DataCases.readsItsOwnWrites", {{layout.wire_security ? "remote" : "any"}}));
    EXPECT_EQ(cluster.files().Attr("/d/f").size(), (1 << 20) + 100);
    // The last byte of the first chunk, so this looks at how that chunk was stored.
    EXPECT_EQ(cluster.files().CompressionAt("/d/f", kChunk - 1), layout.compression);
  }
}

TEST_F(JavaData, AdjacentPagesMakeOneRequestAndAGapStartsAnother) {
  Jvm jvm("DataCases.runsEndAtGaps");
  ASSERT_TRUE(jvm.RunTo("flushed"));
  // Checked during the pause, so the flush alone must have brought the data to the server. The "d"
  // lies at offset 3 + 8190 = 8193, and the gap before it reads as zeros.
  EXPECT_EQ(files.Contents("/f"), "abc" + std::string(8190, '\0') + "d");
  ASSERT_TRUE(jvm.Finish());
  EXPECT_EQ(cluster.log().Count(standin::Reads()), 2);
  EXPECT_EQ(cluster.log().Count(fs::AdviseFileProc), 1);
}

TEST_F(JavaData, BadPagesAndHandlesReachNoServer) {
  files.MakeFile("/f", "contents");
  ASSERT_TRUE(RunJava("DataCases.refusesBadPagesAndHandles"));
  // Bad arguments have to be refused on the client's side; a server that turned them down would
  // have logged a request.
  EXPECT_EQ(cluster.log().Count(standin::Reads()) + cluster.log().Count(standin::Writes()), 0);
}

TEST_F(JavaData, PagesComeFromTheHeapOnceTheSharedPoolIsEmpty) {
  EXPECT_TRUE(RunJava("DataCases.pagesOutlastTheSharedPool"));
}

TEST_F(JavaData, OnlyAPageThatJavaHoldsGoesBackToAPool) {
  EXPECT_TRUE(RunJava("DataCases.takesBackOnlyPagesThatAreOut"));
}

TEST_F(JavaData, FlushAndCloseReportAFailedWrite) {
  // Without Once() the fault stays in force, so a repeated write fails as well.
  cluster.On(standin::Writes()).Status(ENOSPC);
  EXPECT_TRUE(RunJava("DataCases.reportsFailedWrites"));
}

TEST_F(JavaData, CreateTakesOverAnExistingFileOnlyWhenAskedAndAble) {
  files.MakeFile("/d/f", "old");
  files.MakeSymlink("/lnk", "/vesk/other/d");
  // Only the first such request is refused; later ones succeed, and so the file can still end up
  // empty.
  cluster.On(standin::Setattrs()).Once().Status(EACCES);
  ASSERT_TRUE(RunJava("DataCases.createMeetsWhatExists"));
  EXPECT_EQ(files.Contents("/d/f"), "");
}

TEST_F(JavaData, FilesAreMadeAndOpenedBelowAFid) {
  files.MakeFile("/d/f", "old");
  files.MakeDir("/d/old");
  ASSERT_TRUE(RunJava("DataCases.opensAndCreatesByFid"));
  EXPECT_EQ(files.Contents("/d/old/new/f"), "x");
  // The list must match exactly, so a file created in the wrong directory would show up here.
  EXPECT_THAT(files.List("/d"), ElementsAre("f", "old", "only"));
}

TEST_F(JavaData, AReadByNameFindsEveryChunkAndHandsOverTheFile) {
  EXPECT_TRUE(RunJava("DataCases.readsByName"));
}

TEST_F(JavaData, AReadByNameClosesTheFileWhenJavaCannotBeGivenItsHandle) {
  // A file that stays open keeps the attributes with which it was opened.
  constexpr uint64_t kLength = 70'000;
  files.MakeFile("/d/f", std::string(kLength, 'a'));
  Jvm jvm("DataCases.readsByNameWithoutKeepingWhatItCannotHandOver",
          {.arguments = {std::to_string(kLength + 4)}});
  ASSERT_TRUE(jvm.RunTo("read"));
  // The file grows from 70,000 to 70,004 bytes while Java is paused, and Java was told to expect
  // the larger size. A file left open would still report the old one.
  files.Write("/d/f", kLength, "more");
  EXPECT_TRUE(jvm.Finish());
}

TEST_F(JavaData, AReadByIdHandsOverTheFileItOpenedEvenWithASizeThatReadsAsNegative) {
  // Past the first 64 KiB the read must open the file to learn its chunks.
  constexpr uint64_t kLength = 70'000;
  const fs::FidMsg fid = files.MakeFile("/f", std::string(kLength, 'a'));
  const std::string text = std::to_string(fid.cid()) + "." + std::to_string(fid.cinum()) + "." +
                           std::to_string(fid.uniq());
  cluster.On(fs::GetattrProc).EditReply<fs::GetattrResponse>([](auto& reply) {
    // 2^63 does not fit in Java's signed long and reads there as the most negative value.
    reply.mutable_attr()->set_size(uint64_t{1} << 63);
  });
  EXPECT_TRUE(RunJava("DataCases.handsOverTheFileOfAReadByIdWhateverItsSize",
                      {.arguments = {text, std::to_string(kLength)}}));
  // Makes sure that the edited attributes were really asked for; otherwise the test could pass
  // without the odd size ever reaching the client.
  EXPECT_GE(cluster.log().Count(fs::GetattrProc), 1);
}

}  // namespace
}  // namespace vesk::test
