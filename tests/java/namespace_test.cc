#include "standin/tables.h"
#include "tests/java/files_fixture.h"

namespace vesk::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using JavaNamespace = JavaOnCluster;

// UINT32_MAX has ten decimal digits, the most that a uint32_t can have, so these ids are as long
// as possible when written as text.
void MakeLongest(fs::FidMsg* fid) {
  fid->set_cid(UINT32_MAX);
  fid->set_cinum(UINT32_MAX);
  fid->set_uniq(UINT32_MAX);
}

TEST_F(JavaNamespace, ALargeListingIsWholeAndInOrder) {
  constexpr int kFiles = 2500;  // Several replies, and far more than checked JNI allows references.
  // Starting at 100000 gives every name six digits, 100000 to 102499, so that order by bytes is
  // also order by number.
  for (int i = 0; i < kFiles; ++i) files.MakeFile("/d/" + std::to_string(100000 + i));
  files.MakeSymlink("/d/link", "/target");
  // Once() limits the edit to the first reply, so long ids and ordinary ones occur in the same
  // listing.
  cluster.On(fs::ReaddirProc).Once().EditReply<fs::ReaddirResponse>([](auto& reply) {
    for (auto& entry : *reply.mutable_ent()) MakeLongest(entry.mutable_node());
  });
  cluster.On(standin::Mkdirs()).EditReply<fs::MkdirResponse>([](auto& reply) {
    MakeLongest(reply.mutable_child());
  });
  EXPECT_TRUE(RunJava("NamespaceCases.listsALargeDirectory", {{std::to_string(kFiles)}}));
}

TEST_F(JavaNamespace, AStatusDescribesEachKindOfEntry) {
  files.MakeDir("/d", standin::Layout{1 << 20, fs::FCT_LZ4});
  files.MakeFile("/d/f", "abc", standin::Owned(0, 54321, 0640));
  files.MakeSymlink("/d/link", "/d/f");
  files.MakeVolume("volume", "/mnt");
  cluster.tables().Make("/table");
  EXPECT_TRUE(RunJava("NamespaceCases.describesEntries"));
}

TEST_F(JavaNamespace, NamesGoOutInModifiedUtf8AndComeBackFromAnyEncoding) {
  // The first name holds a four-byte character and a three-byte one. The second has a byte that
  // UTF-8 never uses and ends in a truncated sequence, and the third is an overlong form of a
  // slash.
  for (const char* name : {"1\xF0\x9F\x98\x80\xE2\x82\xACz", "2\xFFz\xE2\x82", "3\xC0\xAF"}) {
    files.MakeFile(std::string("/c/") + name);
  }
  ASSERT_TRUE(RunJava("NamespaceCases.namesSurviveBothEncodings"));
  // Modified UTF-8 writes U+1F600 as two surrogates of three bytes each and the zero character as
  // C0 80. Only the last character, C3 A9, looks the same in standard UTF-8.
  EXPECT_THAT(files.List("/java"), ElementsAre("\xED\xA0\xBD\xED\xB8\x80\xC0\x80\xC3\xA9"));
}

TEST_F(JavaNamespace, BadArgumentsAreRefusedBeforeAnyRequest) {
  files.MakeDir("/d/sub");
  Jvm jvm("NamespaceCases.refusesBadPaths");
  ASSERT_TRUE(jvm.RunTo("attached"));
  // Attaching may send requests of its own. Clearing the log here makes the zero below speak for
  // the refused calls alone.
  cluster.log().Clear();
  ASSERT_TRUE(jvm.Finish());
  EXPECT_EQ(cluster.log().Count(), 0);
}

TEST_F(JavaNamespace, RemoveAndRenameFollowLinksOnlyToTheParent) {
  for (const char* path :
       {"/d/f", "/d/gone", "/d/sub/kept", "/d/sub/deep/a", "/tree/a/b", "/full/a/b"}) {
    files.MakeFile(path);
  }
  files.MakeSymlink("/link", "/d");
  ASSERT_TRUE(RunJava("NamespaceCases.removesAndRenames"));
  // The link itself is gone while the directory it named is still there, and /tree has vanished
  // with all it held.
  EXPECT_THAT(files.List("/"), ElementsAre("d", "full"));
  EXPECT_THAT(files.List("/d"), ElementsAre("sub"));
  EXPECT_THAT(files.List("/d/sub"), ElementsAre("g", "kept"));
  EXPECT_THAT(files.List("/full"), IsEmpty());
}

TEST_F(JavaNamespace, DirectoriesAndLinksAreMadeWhereTheyBelong) {
  files.MakeFile("/f");
  Jvm jvm("NamespaceCases.makesDirectoriesAndLinks");
  ASSERT_TRUE(jvm.RunTo("linked"));
  EXPECT_THAT(files.List("/"), ElementsAre("f", "new", "top", "x"));
  // From here on, replies to readlink carry no target at all. The rule comes after "linked", so it
  // cannot disturb the making of the links.
  cluster.On(fs::ReadlinkProc).EditReply<fs::ReadlinkResponse>([](auto& reply) {
    reply.clear_symname();
  });
  EXPECT_TRUE(jvm.Finish());
}

TEST_F(JavaNamespace, SetattrFollowsALinkOnlyForAMode) {
  files.MakeFile("/f");
  files.MakeDir("/d", standin::Layout{.compression = fs::FCT_LZ4});
  files.MakeSymlink("/link", "/f");
  ASSERT_TRUE(RunJava("NamespaceCases.changesAttributes"));
  const auto requests = cluster.log().Requests<fs::SetattrRequest>(standin::Setattrs());
  ASSERT_EQ(requests.size(), 3);
  EXPECT_FALSE(requests.back().sattr().has_setservermtime());
}

TEST_F(JavaNamespace, ALinkIntoAnotherClusterLeavesATrail) {
  files.MakeFile("/f");
  files.MakeSymlink("/lnk", "/vesk/other/d");
  EXPECT_TRUE(RunJava("NamespaceCases.reportsTrailsIntoAnotherCluster"));
}

TEST_F(JavaNamespace, AStalePathIsWalkedAgainOnce) {
  constexpr int kSteps = 8;
  files.MakeFile("/f");
  files.MakeDir("/d");
  Jvm jvm("NamespaceCases.survivesAStalePath");
  for (int step = 0; step < kSteps; ++step) {
    ASSERT_TRUE(jvm.RunTo("cached")) << step;
    // Replacing the directory under the same path makes whatever Java has cached for it stale.
    files.Remove("/d");
    files.MakeFile("/d/f");
  }
  ASSERT_TRUE(jvm.RunTo("done"));
  const standin::Rule always = cluster.On(fs::ReaddirProc).Status(ENOENT);
  ASSERT_TRUE(jvm.Finish());
  // One hit is the first attempt and the other is the single retry. A client that went on retrying
  // would be hit more often here.
  EXPECT_EQ(always.hits(), 2);
}

TEST_F(JavaNamespace, VolumesAreMountedLinkedSnapshottedAndUnmounted) {
  files.MakeDir("/d");
  const standin::Volume volume = files.MakeVolume("volume");
  ASSERT_TRUE(RunJava("NamespaceCases.managesVolumes",
                      {{std::to_string(volume.id), std::to_string(volume.root_container)}}));
  EXPECT_EQ(cluster.locations().snapshots().size(), 1);
  EXPECT_THAT(files.List("/d"), IsEmpty());
}

}  // namespace
}  // namespace vesk::test
