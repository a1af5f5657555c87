/*
 * Resolves paths through the client and checks the id or error that comes back, along with the
 * names and the number of requests sent. A walk sends several names at once and starts again where
 * it meets another container, a volume link or a symbolic link. Other tests look at what the path
 * cache may answer, for which user and after how much time, using a clock that moves only when
 * told to. The rest try the limits on links and path length and replies that contradict their
 * request.
 */
#include <gmock/gmock.h>

#include "fs/common/base/errors.h"
#include "tests/core/namespace_fixture.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

class Walking : public NamespaceTest {
 protected:
  // Looks at the latest walk only, so a lookup answered from the cache would leave the names of an
  // earlier one here.
  std::vector<std::string> NamesLastSent() {
    const auto request = LastRequest<PathWalkPlusRequest>(PathWalkPlusProc);
    return {request.pathcomponents().begin(), request.pathcomponents().end()};
  }
};

TEST_F(Walking, CrossesAContainerAVolumeLinkAndASymbolicLink) {
  files.MakeDirInOtherContainer("/far");
  files.MakeVolume("projects", "/far/vol");
  files.MakeSymlink("/far/vol/link", "/target");
  const FidMsg file = files.MakeFile("/target/f", "12345");

  VesClntFileAttr fattr;
  EXPECT_EQ(Lookup("/far/vol/link/f", {.fattr = &fattr}), Text(file));
  EXPECT_TRUE(fattr.valid && fattr.isRegular());
  EXPECT_EQ(fattr.fileSize, 5);
  EXPECT_FALSE(fattr.volAttr);
  // Each of the three crossings ends one walk, and the fourth goes from the root to the target
  // file.
  EXPECT_EQ(Count(PathWalkPlusProc), 4);
  EXPECT_EQ(Lookup("/far"), Stored("/far"));
}

TEST_F(Walking, SendsOnlyRealNamesAndADotForNone) {
  files.MakeDir("/a/b");
  EXPECT_EQ(Lookup("a//b/"), Stored("/a/b"));
  EXPECT_THAT(NamesLastSent(), ElementsAre("a", "b"));
  // The entry is found although it was stored for a path with a trailing slash.
  EXPECT_TRUE(IsCached("a//b"));
  for (const char* path : {"", "/"}) {
    EXPECT_EQ(Lookup(path), Text(root));
    EXPECT_THAT(NamesLastSent(), ElementsAre("."));
  }
}

TEST_F(Walking, AVolumeLinkAsTheLastNameIsDescribedAlsoBehindASymbolicLink) {
  files.MakeVolume("projects");
  const FidMsg link = files.MakeVolumeLink("/deep/down/vol", "projects", VolLinkAttrTypeWritable);
  files.MakeSymlink("/short", "/deep/down");
  files.MakeDir("/deep/down/vol/d");

  VesClntFileAttr fattr;
  // The id returned is that of the directory behind the link, while the volume attributes carry
  // the id of the link itself.
  EXPECT_EQ(Lookup("/short/vol", {.fattr = &fattr}), Stored("/deep/down/vol/"));
  EXPECT_TRUE(fattr.isDirectory());
  ASSERT_TRUE(fattr.volAttr);
  EXPECT_EQ(fattr.volAttr->volName, "projects");
  EXPECT_EQ(fattr.volAttr->volLinkAttrType, VolLinkAttrTypeWritable);
  EXPECT_EQ(Text(MakeFid(fattr.volAttr->cid, fattr.volAttr->cinum, fattr.volAttr->uniq)),
            Text(link));

  EXPECT_EQ(Lookup("/short/vol/d", {.fattr = &fattr}), Stored("/deep/down/vol/d"));
  // The same structure is used again, so the link's description has to be removed when the path
  // goes on beyond the link.
  EXPECT_FALSE(fattr.volAttr);
}

TEST_F(Walking, PassesThirtyOneLinksOfEachKindAndNoMore) {
  const FidMsg file = files.MakeFile("/0");
  files.MakeVolumeLink("/v", standin::kRootVolume);
  std::string volumeLinks;
  // Link n leads to n - 1, so "/31" passes 31 symbolic links and "/32" one too many. The volume
  // link leads back to the root volume, which lets "/v" be repeated 31 times in a row.
  for (int i = 1; i <= 32; ++i) {
    files.MakeSymlink("/" + std::to_string(i), "/" + std::to_string(i - 1));
    if (i < 32) volumeLinks += "/v";
  }
  // These are 62 links in one path, so the two kinds are counted apart.
  EXPECT_EQ(Follow(volumeLinks + "/31"), Text(file));
  EXPECT_EQ(Follow("/32"), Error(ELOOP));
  EXPECT_EQ(Follow(volumeLinks + "/v/0"), Error(ELOOP));
}

TEST_F(Walking, ALinksTargetStartsAtTheRootOfTheClusterThatItNames) {
  struct Case {
    std::string target, result, trail;
  };
  files.MakeDir("/b");
  files.MakeDir("/d/b");
  // A target "d" taken relative to the link's own directory would end here instead of at /d/b.
  files.MakeDir("/a/d/b");
  // The name prod2 begins with the name of this cluster, so a comparison of prefixes alone would
  // wrongly stay here.
  const std::string elsewhere = Error(kErrCrossCluster);
  int number = 0;
  for (const Case& c :
       {Case{"d", Stored("/d/b"), ""}, Case{"/vesk/prod/d", Stored("/d/b"), ""},
        Case{"/vesk/prod", Stored("/b"), ""}, Case{"/vesk/prod2/d", elsewhere, "/vesk/prod2/d/b"},
        Case{"veskfs://prod/d", elsewhere, "veskfs://prod/d/b"}}) {
    SCOPED_TRACE(c.target);
    const std::string link = "/a/link" + std::to_string(++number);
    files.MakeSymlink(link, c.target);
    std::string trail;
    // For another cluster the trail receives the target with the names still to be walked, such as
    // "/vesk/prod2/d" and "/b". Within this cluster it stays empty.
    EXPECT_EQ(Lookup(link + "/b", {.trailpath = &trail}), c.result);
    EXPECT_EQ(trail, c.trail);
  }
}

TEST_F(Walking, ALinkAndItsTargetAreNeverMistakenForEachOther) {
  const std::string target = Text(files.MakeFile("/target"));
  const FidMsg dir = files.MakeDir("/d");
  const std::string link = Text(files.MakeSymlink("/d/link", "/target"));
  std::vector<VesClntFileAttr> entries;
  InodeRef inode;
  // Each use leaves the client with knowledge of the link or its target. Nothing is cleared
  // between the rounds, so later ones also run on what the earlier ones left.
  const std::vector<std::function<void()>> earlierUses = {
      [&] { Lookup("/d/link"); },
      [&] { Follow("/d/link"); },
      [&] { EXPECT_EQ(client->ReaddirPlus(dir, "/d", &entries), 0); },
      [&] { EXPECT_EQ(client->Create(dir, "link", {}, "/d/link", &inode), EEXIST); },
      [&] {
        // With the directory known, the open asks for the link by its last name alone.
        Lookup("/d");
        inode = Open("/d/link");
      },
  };
  for (const auto& use : earlierUses) {
    use();
    EXPECT_EQ(Lookup("/d/link"), link);
    EXPECT_EQ(Follow("/d/link"), target);
  }
}

TEST_F(Walking, ARecentPathCostsNoRequestAndAStaleOneIsWalkedAgain) {
  const FidMsg first = files.MakeFile("/f");
  VesClntFileAttr fattr;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Lookup("/f", {.fattr = &fattr}), Text(first));
  EXPECT_EQ(FileServerCalls(), 1);

  files.Remove("/f");
  const FidMsg second = files.MakeFile("/f");
  clock.Advance(2s);
  // The name now belongs to another file, but the client has not asked again and still gives the
  // old id after 2 seconds. After 4 seconds, with attributes wanted too, it has to find the new
  // one.
  EXPECT_EQ(Lookup("/f"), Text(first));
  clock.Advance(2s);
  EXPECT_EQ(Lookup("/f", {.fattr = &fattr}), Text(second));
}

TEST_F(Walking, OneUsersWalkNeitherAdmitsAnotherNorSuffersFromTheirs) {
  files.MakeDir("/private", standin::Owned(kAlice, kAlice, 0700));
  files.MakeFile("/private/f");
  ActAs(kAlice);
  const InodeRef open = Open("/private/f");

  // The name given in the options counts, not the thread's user, who has just opened this very
  // path.
  EXPECT_EQ(Lookup("/private/f", {.username = "nobody"}), Error(EACCES));
  ActAs(kBob);
  EXPECT_EQ(Lookup("/private/f"), Error(EACCES));
  // The refusal concerns one user's walk and must not invalidate what another user has open.
  EXPECT_TRUE(open->Valid());

  cluster.log().Clear();
  EXPECT_EQ(Lookup("/", {.username = "no such user"}), Error(-1));
  EXPECT_EQ(FileServerCalls(), 0);
}

TEST_F(Walking, NoPathMayReach4096Bytes) {
  files.MakeDir("/d");
  // Gives a path of exactly `length` bytes that still means "/d", since repeated slashes are
  // skipped.
  const auto padded = [](size_t length) { return std::string(length - 1, '/') + "d"; };
  files.MakeSymlink("/fits", padded(4093));
  files.MakeSymlink("/long", "/d");

  EXPECT_EQ(Lookup(padded(4095)), Stored("/d"));
  EXPECT_EQ(Lookup(padded(4096)), Error(ENAMETOOLONG));
  // The target's 4093 bytes and "/." make 4095, the longest that passes; "/.." makes 4096.
  EXPECT_EQ(Lookup("/fits/."), Stored("/d"));
  EXPECT_EQ(Lookup("/fits/.."), Error(ENAMETOOLONG));
  cluster.On(ReadlinkProc).EditReply<ReadlinkResponse>([&](auto& reply) {
    // The cluster prefix counts as well: 10 and 4090 bytes make 4100, although what is left
    // without the prefix would fit.
    reply.set_symname("/vesk/prod" + padded(4090));
  });
  EXPECT_EQ(Follow("/long"), Error(ENAMETOOLONG));
}

TEST_F(Walking, AReplyThatDoesNotFitItsRequestIsRefused) {
  using Reply = PathWalkPlusResponse;
  files.MakeDir("/a/b");
  // Two names were sent, so two results with ids are due. The faults give none, one or three,
  // leave out an id, or report a walk cut short although both results are there.
  const std::vector<std::function<void(Reply&)>> faults = {
      [](Reply& reply) { reply.clear_presult(); },
      [](Reply& reply) { reply.mutable_presult()->RemoveLast(); },
      [](Reply& reply) { *reply.add_presult() = reply.presult(0); },
      [](Reply& reply) { reply.mutable_presult(1)->clear_node(); },
      [](Reply& reply) { reply.set_pstatus(WalkAbortedOnError); },
      [](Reply& reply) { reply.set_pstatus(WalkAbortedAtContainer); },
  };
  for (const auto& fault : faults) {
    standin::Rule rule = cluster.On(PathWalkPlusProc).Times(5).EditReply<Reply>(fault);
    EXPECT_EQ(Lookup("/a/b"), Error(EINVAL));
    // A rule that has not been used up would otherwise spoil the replies meant for the next fault.
    rule.Cancel();
  }

  files.MakeSymlink("/link", "/a/b");
  cluster.On(ReadlinkProc).EditReply<ReadlinkResponse>([](auto& reply) { reply.clear_symname(); });
  EXPECT_EQ(Follow("/link"), Error(EINVAL));
}

TEST_F(Walking, AContainerNamesItsRootDirectory) {
  FidMsg fid;
  // Only the container is given; the call fills in the rest of the id.
  fid.set_cid(root.cid());
  ASSERT_EQ(client->GetRootInfo(&fid), 0);
  EXPECT_EQ(Text(fid), Text(root));
}

}  // namespace
}  // namespace vesk::fs
