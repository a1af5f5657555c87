#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>

#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/client/fileclient/cc/libhdfs/namespace_ops.h"
#include "fs/common/base/errors.h"
#include "tests/libhdfs/api_fixture.h"
#include "tests/support/held_clock.h"
#include "tests/support/name_lookups/name_lookups.h"

namespace vesk::fs::libhdfs {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

using Names = Api;

TEST_F(Names, PathInformationDescribesTheEntryItself) {
  constexpr uint32_t kNameless = 54321;
  files.MakeFile("/d/f", "12345", standin::Owned(0, kNameless, 0640));
  files.MakeSymlink("/link", "/d");
  files.MakeSymlink("/dangling", "/nowhere");
  ASSERT_EQ(hdfsUtime(fs(), "/d/f", 100, 200), 0);
  // A time of 0 leaves that time alone: this call moves the modification time from 100 to 300, and
  // the access time stays 200, as the fields below expect.
  ASSERT_EQ(hdfsUtime(fs(), "/d/f", 300, 0), 0);

  const Info info = Stat("veskfs://ignored:1/d/f");
  EXPECT_THAT(*info,
              testing::FieldsAre('F', testing::StrEq("/d/f"), 300, 5, testing::_, 256 << 20,
                                 testing::StrEq("root"), testing::StrEq("54321"), 0640, 200));
  // The link leads to a directory, so a stat that followed it would not give 'F'.
  EXPECT_EQ(Stat("/link")->mKind, 'F');
  EXPECT_EQ(hdfsExists(fs(), "/dangling"), 0);
  EXPECT_EQ(readlink(Place{static_cast<VesClient*>(fs()), "/dangling"}), "/nowhere");
  EXPECT_EQ(ERRNO_OF(hdfsExists(fs(), "/nowhere")), kErrnoUnchanged);
  EXPECT_EQ(ERRNO_OF(hdfsGetPathInfo(fs(), "/nowhere")), kErrnoUnchanged);

  files.MakeDir("/vesk/c1/d");
  EXPECT_STREQ(Stat("/vesk/c1/d")->mName, "/vesk/c1/d");
}

// Hosts stat the same paths over and over, and the system's databases may be across a network.
TEST_F(Names, OwnersAreNamedFromTheProcesssCachesForHalfAMinute) {
  constexpr uint32_t kNameless = 54321;
  test::HeldClock clock;
  files.MakeFile("/d/f", "", standin::Owned(0, kNameless, 0640));
  files.MakeFile("/d/g", "", standin::Owned(0, kNameless, 0600));
  uint64_t asked = test::SystemNameLookups();
  // exchange() stores the present count and hands back the former one, so each call gives the
  // lookups made since the call before it.
  const auto askedSince = [&asked] {
    const uint64_t before = std::exchange(asked, test::SystemNameLookups());
    return asked - before;
  };

  EXPECT_STREQ(Stat("/d/f")->mGroup, "54321");
  EXPECT_GT(askedSince(), 0u);
  // Neither the repeated stat nor the listing may ask again. /d/g is new to the client, but it has
  // the owner and group of /d/f, and names are kept by id, not by path.
  Stat("/d/f");
  List("/d");
  EXPECT_STREQ(Stat("/d/g")->mOwner, "root");
  EXPECT_EQ(askedSince(), 0u);
  // The names are still kept 29 seconds after the lookup and are asked for again at 30, so the two
  // steps pin the limit from both sides.
  clock.Advance(std::chrono::seconds(29));
  Stat("/d/f");
  EXPECT_EQ(askedSince(), 0u);
  clock.Advance(std::chrono::seconds(1));
  Stat("/d/f");
  EXPECT_GT(askedSince(), 0u);
}

// A database that fails for a moment, as one across a network does, has given no answer to keep
// for long: its failure holds for a second, so that it is not asked at every call.
TEST_F(Names, AFailedLookupIsAskedAgainOnceTheDatabaseRecovers) {
  test::HeldClock clock;
  files.MakeFile("/f", "", standin::Owned(0, 0, 0640));
  (void)fs();                               // The first connect needs the process's user's name.
  clock.Advance(std::chrono::seconds(30));  // Past any name that setting up may have kept.
  {
    const test::FailingNameLookups failing(EIO);
    const Info info = Stat("/f");
    EXPECT_STREQ(info->mOwner, "0");
    EXPECT_STREQ(info->mGroup, "0");
  }
  // The database works again, but the clock has not moved, so the remembered failure still answers
  // and the id stands in for the name.
  EXPECT_STREQ(Stat("/f")->mOwner, "0");
  clock.Advance(std::chrono::seconds(1));
  const Info info = Stat("/f");
  EXPECT_STREQ(info->mOwner, "root");
  // Systems differ in what they call group 0, so the expected name is looked up instead of written
  // out.
  EXPECT_EQ(info->mGroup, GetGroupName(0));
}

TEST_F(Names, OnlyChmodFollowsAFinalLink) {
  files.MakeFile("/f");
  files.MakeSymlink("/link", "/f");
  const AttrMsg before = files.Attr("/f");
  ASSERT_EQ(hdfsChmod(fs(), "/link", 0600), 0);
  // Unlike the chmod before it, this changes the link: its time becomes 100 while that of /f stays
  // what it was.
  ASSERT_EQ(hdfsUtime(fs(), "/link", 100, 0), 0);
  EXPECT_EQ(files.Attr("/f").mode(), 0600u);
  EXPECT_EQ(files.Attr("/f").mtime().sec(), before.mtime().sec());
  EXPECT_EQ(files.Attr("/link").mtime().sec(), 100u);

  // Only root may give a file away, so it is the request that is looked at.
  cluster.log().Clear();
  // A null owner means no change of owner, so the request must carry a gid and no uid, and it must
  // name the link's own fid.
  hdfsChown(fs(), "/link", nullptr, GetGroupName(0).c_str());
  const auto requests = cluster.log().Requests<SetattrRequest>(standin::Setattrs());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(standin::SameFid(requests[0].node(), files.Fid("/link")));
  EXPECT_TRUE(requests[0].sattr().has_gid());
  EXPECT_FALSE(requests[0].sattr().has_uid());
}

TEST_F(Names, AListingIsCompleteAndHasFullNames) {
  const std::string deep = "/" + std::string(250, 'd');
  std::vector<std::string> expected;
  for (int i = 0; i < 2500; ++i) {  // Three batches.
    // The numbers 10000 to 12499 all have five digits, so sorting the listing as text gives the
    // order of creation.
    expected.push_back(deep + "/entry" + std::to_string(10000 + i));
    files.MakeFile(expected.back());
  }
  // The slash at the end must not show up doubled in the names that come back.
  std::vector<std::string> listed = List(deep + "/");
  std::ranges::sort(listed);
  EXPECT_TRUE(listed == expected);

  files.MakeDir("/empty");
  EXPECT_THAT(List("/empty"), IsEmpty());
  files.MakeFile("/d/f");
  files.MakeSymlink("/link", "/d");
  // A link to a directory is followed for a listing, but the names keep the path that was asked
  // for, not /d.
  EXPECT_THAT(List("/link"), ElementsAre("/link/f"));
  EXPECT_THAT(List("/"), testing::UnorderedElementsAre(deep, "/empty", "/d", "/link"));
  // Starts at -1, so that the 0 expected below can only come from the failed call.
  int count = -1;
  EXPECT_EQ(ERRNO_OF(hdfsListDirectory(fs(), "/missing", &count)), ENOENT);
  EXPECT_EQ(count, 0);
}

TEST_F(Names, DirectoriesAreMadeWithTheirParentsAndRemovedOnlyAsAsked) {
  // The first path makes /a and /a/b in one call. The other two exist by then, and creating an
  // existing directory succeeds, even the root.
  for (const char* path : {"/a/b//", "/a/b", "/"}) EXPECT_EQ(hdfsCreateDirectory(fs(), path), 0);
  EXPECT_EQ(files.Attr("/a/b").mode(), 0755u);
  files.MakeFile("/a/b/f");
  EXPECT_EQ(ERRNO_OF(hdfsCreateDirectory(fs(), "/a/b/f")), EEXIST);

  files.MakeSymlink("/link", "/a");
  // A link in the middle of a path is followed, so this removes /a/b/f.
  EXPECT_EQ(hdfsDelete(fs(), "/link/b/f", 0), 0);
  // A link at the end is not followed, even with a slash after it and a recursive delete: the link
  // goes and the tree behind it stays.
  EXPECT_EQ(hdfsDelete(fs(), "/link/", 1), 0);
  EXPECT_TRUE(files.Exists("/a/b"));
  EXPECT_EQ(ERRNO_OF(hdfsDelete(fs(), "/a", 0)), ENOTEMPTY);
  EXPECT_EQ(hdfsDelete(fs(), "/a//", 1), 0);
  EXPECT_THAT(files.List("/"), IsEmpty());
  EXPECT_EQ(hdfsExists(fs(), "/a/b"), -1);
  EXPECT_EQ(ERRNO_OF(hdfsDelete(fs(), "/a", 1)), ENOENT);
}

TEST_F(Names, RenameMovesToANameOrIntoADirectory) {
  files.MakeFile("/d/one");
  files.MakeDir("/e");
  files.MakeSymlink("/link", "/d");
  // The relative names below are resolved through the link, so they act on /d.
  ASSERT_EQ(hdfsSetWorkingDirectory(fs(), "/link"), 0);
  // Nothing is called two yet, so the target is a new name in spite of its slash.
  EXPECT_EQ(hdfsRename(fs(), "one", "two/"), 0);
  EXPECT_THAT(files.List("/d"), ElementsAre("two"));
  // /e is a directory, so the entry moves into it and keeps its name, which makes it /e/two. The
  // root works the same way in the next call.
  EXPECT_EQ(hdfsRename(fs(), "two//", "/e"), 0);
  EXPECT_EQ(hdfsRename(fs(), "/e/two", "/"), 0);
  EXPECT_TRUE(files.Exists("/two"));
  EXPECT_EQ(ERRNO_OF(hdfsRename(fs(), "veskfs:///two", "/three")), ENOENT);
}

TEST_F(Names, PathsThatAnotherClientHasReplacedAreWalkedAgain) {
  // With time standing still, a cached path cannot expire between the stat that caches it and the
  // call that uses it.
  const test::HeldClock keepsThePathsCached;
  files.MakeFile("/d/f");
  files.MakeFile("/top");
  // Leaves the client with cached entries for /d and /d/f that no longer exist, while new ones
  // stand under the same names. Each call after it has to notice this and succeed without the
  // caller's help. /d is emptied by its listing, because the calls tested in between leave other
  // entries there.
  const auto replaceCached = [&] {
    Stat("/d");
    Stat("/d/f");
    for (const std::string& name : files.List("/d")) files.Remove("/d/" + name);
    files.Remove("/d");
    files.MakeFile("/d/f");
  };

  replaceCached();
  EXPECT_EQ(hdfsChmod(fs(), "/d/f", 0600), 0);
  EXPECT_EQ(files.Attr("/d/f").mode(), 0600u);
  replaceCached();
  EXPECT_THAT(List("/d"), ElementsAre("/d/f"));
  replaceCached();
  Put("/d/new", "data");
  EXPECT_EQ(files.Contents("/d/new"), "data");
  replaceCached();
  EXPECT_EQ(hdfsCreateDirectory(fs(), "/d/sub"), 0);
  EXPECT_THAT(files.List("/d"), ElementsAre("f", "sub"));
  replaceCached();
  // Here it is the target directory that is stale; /top itself has not been replaced.
  EXPECT_EQ(hdfsRename(fs(), "/top", "/d"), 0);
  EXPECT_THAT(files.List("/d"), ElementsAre("f", "top"));
  replaceCached();
  EXPECT_EQ(hdfsDelete(fs(), "/d/f", 0), 0);
  EXPECT_THAT(files.List("/d"), IsEmpty());
}

TEST_F(Names, SpaceAndBlockSizesComeFromTheCluster) {
  cluster.locations().EditSettings([](standin::VizeSettings& settings) {
    // The settings are in units of 1048576 bytes, so 3 and 1 become the 3145728 and 1048576 bytes
    // expected below.
    settings.capacity_mb = 3;
    settings.used_mb = 1;
  });
  files.MakeDir("/d", standin::Layout{.chunk_size = 1 << 20});
  files.MakeFile("/d/f", "data");
  files.SetAttr("/", standin::Layout{.chunk_size = 2 << 20});
  EXPECT_EQ(hdfsGetCapacity(fs()), 3145728);
  EXPECT_EQ(hdfsGetUsed(fs()), 1048576);
  EXPECT_EQ(hdfsGetDefaultBlockSize(fs()), 268435456);
  // The path does not exist, so the answer comes from the directory above it that does, /d, with
  // its chunk size of 1 << 20. For /not/yet only the root is left, and its own 2 << 20 is not
  // used: the answer is the general default of 268435456.
  EXPECT_EQ(hdfsGetDefaultBlockSizeAtPath(fs(), "/d/not/yet"), 1 << 20);
  EXPECT_EQ(hdfsGetDefaultBlockSizeAtPath(fs(), "veskfs://host/not/yet"), 268435456);
  EXPECT_GT(hdfsGetNameContainerSizeBytes(fs(), "/d"), 0);
  // A missing path gives 0 here, not the -1 by which the capacity call reports an error.
  EXPECT_EQ(hdfsGetNameContainerSizeBytes(fs(), "/missing"), 0);

  cluster.On(vize::ClusterInfoProc).Status(EPERM);
  EXPECT_EQ(hdfsGetCapacity(fs()), -1);
}

TEST_F(Names, AContainerWithoutServersGivesAPositiveErrno) {
  // The error arises in finding the servers of the container, before any of them could be asked
  // about /away/f. It must still reach errno as the plain positive number.
  cluster.On(vize::ContainerLookupProc).Status(ENOENT);
  files.MakeDirInOtherContainer("/away");
  EXPECT_EQ(ERRNO_OF(hdfsChmod(fs(), "/away/f", 0600)), ENOENT);
  EXPECT_EQ(ERRNO_OF(hdfsDelete(fs(), "/away/f", 0)), ENOENT);
}

// One row of the table below: a call that must be refused, the errno it must leave, and a piece of
// what it must print to stderr. Rows name an errno only where it is not EINVAL.
struct Refusal {
  const char* text;  // Of the call.
  std::function<int()> call;
  const char* line;
  int error = EINVAL;
};
// Expands to the first two members of a Refusal, the source text and a function that makes the
// call. The function captures by reference, so the variables used in a row have to outlive the
// table.
#define CALL(call) #call, [&] { return ERRNO_OF(call); }
// For calls that return nothing, errno is the only sign of failure. It is cleared first, so that a
// value left by the previous row cannot pass for this one's.
#define VOID_CALL(call) #call, [&] { return errno = 0, call, errno; }

TEST_F(Names, BadArgumentsAreExplainedAndSendNothing) {
  files.MakeFile("/a/f");
  // Hides the method of the same name, so that the rows can say fs without making a call that
  // might connect.
  const hdfsFS fs = this->fs();
  const hdfsFile in = Open("/a/f");
  const hdfsFile out = Open("/a/f", O_WRONLY);
  // 2 + 4094 makes 4096 characters, one more than allowed. Collapsing the slashes would make it
  // short, so the test also fixes that the length is taken as given.
  const std::string tooLong = "/a" + std::string(4094, '/');
  // Short enough by itself with 4090 characters; it passes 4095 only once the working directory is
  // put before it.
  const std::string tooLongOnceJoined(4090, 'x');
  char buffer[1];
  hdfsFileInfo info = {};
  hdfsReadStatistics* stats = nullptr;
  const char* const noEntry = "cannot be the root or end in . or ..";

  const Refusal refusals[] = {
      {CALL(hdfsDisconnect(nullptr)), "NULL fs"},
      {CALL(hdfsConnect(nullptr, 0)), "NULL or Invalid host"},
      {CALL(hdfsBuilderConnect(nullptr)), "NULL builder"},
      {CALL(hdfsBuilderConfSetStr(nullptr, "k", "v")), "NULL builder"},
      {VOID_CALL(hdfsBuilderSetNameNode(nullptr, "h")), "NULL builder"},
      {CALL(hdfsGetWorkingDirectory(fs, nullptr, 1)), "NULL buffer"},
      {CALL(hdfsSetWorkingDirectory(fs, "")), "NULL or Invalid path"},
      {CALL(hdfsOpenFile(nullptr, nullptr, O_RDONLY, 0, 0, -1)), "NULL fs"},
      {CALL(hdfsOpenFile(fs, "", O_RDONLY, 0, 0, -1)), "NULL or Invalid path"},
      {CALL(hdfsOpenFile(fs, "x://", O_WRONLY, 0, 0, -1)), "blocksize cannot be negative"},
      {CALL(hdfsOpenFile(fs, "/n", O_WRONLY, 0, 0, 100000)), "a multiple of 65536"},
      {CALL(hdfsOpenFile(fs, "other://h/n", O_WRONLY, 0, 0, 0)), "Failed to parse uri"},
      {CALL(hdfsOpenFile(fs, "/n/", O_WRONLY, 0, 0, 0)), "cannot end in /"},
      {CALL(hdfsCloseFile(fs, nullptr)), "Invalid file object"},
      {CALL(hdfsCloseFile(nullptr, in)), "NULL fs"},
      {CALL(hdfsRead(fs, out, buffer, 1)),
       "For a read operation, file->type should be INPUT_STREAM"},
      {CALL(hdfsRead(fs, in, nullptr, 1)), "NULL buffer"},
      {CALL(hdfsPread(fs, in, -1, buffer, 1)), "position cannot be negative"},
      {CALL(hdfsWrite(fs, in, buffer, 1)),
       "For a write operation, file->type should be OUTPUT_STREAM"},
      {CALL(hdfsWrite(fs, out, buffer, -1)), "length cannot be negative"},
      {CALL(hdfsFlush(fs, in)), "For a flush operation, file->type should be OUTPUT_STREAM"},
      {CALL(hdfsSeek(fs, in, -1)), "desiredPos cannot be negative"},
      {CALL(hdfsFileGetReadStatistics(nullptr, &stats)), "Invalid file object"},
      {CALL(hdfsFileGetReadStatistics(in, nullptr)), "NULL stats"},
      {CALL(hdfsReadStatisticsGetRemoteBytesRead(nullptr)), "NULL stats"},
      {CALL(hdfsExists(fs, "veskfs://host")), "Failed to parse uri"},
      {VOID_CALL(hdfsFreeFileInfo(nullptr, 1)), "NULL hdfsInfo"},
      {VOID_CALL(hdfsFreeFileInfo(&info, -1)), "numEntries should be greater than 0"},
      {CALL(hdfsDelete(fs, "/", 1)), noEntry},
      {CALL(hdfsDelete(fs, "//", 1)), noEntry},
      {CALL(hdfsDelete(fs, "/a/../", 1)), noEntry},
      {CALL(hdfsDelete(fs, ".", 1)), noEntry},
      {CALL(hdfsRename(fs, "/a/.", "/b")), noEntry},
      {CALL(hdfsRename(fs, "/a", "")), "Either oldPath or newPath is invalid"},
      {CALL(hdfsDelete(fs, tooLong.c_str(), 1)), "longer than 4095", ENAMETOOLONG},
      {CALL(hdfsRename(fs, "/a", tooLongOnceJoined.c_str())), "longer than 4095", ENAMETOOLONG},
      {CALL(hdfsSetWorkingDirectory(fs, tooLong.c_str())), "longer than 4095", ENAMETOOLONG},
      {CALL(hdfsChown(fs, "/a", nullptr, nullptr)), ""},
      {CALL(hdfsChown(fs, "/a", "no such user", nullptr)), "no such user"},
      {CALL(hdfsChmod(fs, "/a", -1)), "mode cannot be -1"},
      {CALL(hdfsUtime(fs, "/a", 0, 0)), ""},
      {CALL(hdfsUtime(fs, "/a", 1, -1)), "time should be between"},
      {CALL(hdfsUtime(fs, "/a", tTime{1} << 32, 1)), "time should be between"},
      {CALL(hdfsGetDefaultBlockSizeAtPath(fs, nullptr)), "NULL path"},
      {CALL(hdfsGetHosts(fs, "/a/f", -1, 1)), "start offset cannot be negative"},
      {VOID_CALL(hdfsFreeHosts(nullptr)), "NULL blockHosts"},
      {CALL(hdfsSetReplication(fs, "/a/f", 2)), "to set replication on a volume", ENOTSUP},
      {CALL(hdfsMove(fs, "/a", fs, "/b")), "Please link with libhdfs", ENOTSUP},
      {CALL(hdfsCopy(fs, "/a", fs, "/b")), "Please link with libhdfs", ENOTSUP},
  };
  // Opening the files above has sent requests, which must not count in the final check.
  cluster.log().Clear();
  for (const Refusal& refusal : refusals) {
    // A new capture for each row keeps the message of one call from satisfying the next.
    const test::CapturedStderr log;
    EXPECT_EQ(refusal.call(), refusal.error) << refusal.text;
    EXPECT_THAT(log.FlushedText(), testing::HasSubstr(refusal.line)) << refusal.text;
  }
  hdfsFreeBuilder(nullptr);
  hdfsFileFreeReadStatistics(nullptr);
  EXPECT_EQ(cluster.log().Count(), 0);
  Close(in);
  Close(out);
}

// Both clusters are built the same way, so that a fid of one names another file on the other.
class TwoClusters : public Api {
 protected:
  TwoClusters() {
    cluster.InstallWith(other);
    files.MakeFile("/d/f", "on c1");
    far.MakeDir("/d");
    files.MakeSymlink("/lnk", "/vesk/c2/d");
  }

  standin::Cluster other{{.name = "c2"}};
  // Refers into other, so it has to be declared after it.
  standin::Files& far = other.files();
};

TEST_F(TwoClusters, AFileBehindALinkIsUsedOnItsOwnClusterOnly) {
  // The same path exists on c1, with the same fid. A client that took the fid to the wrong cluster
  // would succeed without an error and change c1's file, which is why its contents are checked at
  // the end.
  Put("/lnk/f", "on c2");
  ASSERT_TRUE(standin::SameFid(files.Fid("/d/f"), far.Fid("/d/f")));
  EXPECT_EQ(far.Contents("/d/f"), "on c2");
  const hdfsFile file = Open("/lnk/f");
  EXPECT_EQ(Read(file, 100), "on c2");
  Close(file);

  EXPECT_EQ(hdfsChmod(fs(), "/lnk/f", 0600), 0);
  EXPECT_EQ(Stat("/lnk/f")->mPermissions, 0600);
  EXPECT_EQ(hdfsCreateDirectory(fs(), "/lnk/x/y"), 0);
  EXPECT_THAT(List("/lnk/x"), ElementsAre("/lnk/x/y"));
  EXPECT_EQ(hdfsDelete(fs(), "/lnk/f", 0), 0);
  EXPECT_THAT(far.List("/d"), ElementsAre("x"));
  EXPECT_THAT(far.List("/"), ElementsAre("d"));
  EXPECT_EQ(files.Contents("/d/f"), "on c1");
}

TEST_F(TwoClusters, ALinkMayNameItsClusterInAnyOfTheWays) {
  const std::string vize = "127.0.0.1:" + std::to_string(other.vize().port());
  // The space, the percent sign, the bracket and the letter outside ASCII must arrive unchanged: a
  // path behind a link is not decoded as a URI would be.
  far.MakeFile("/d/a b%[é", "far");
  far.MakeSymlink("/back", "veskfs:///d/f");
  const std::pair<std::string, std::string> cases[] = {{"/vesk/C2", "/d/a b%[é"},
                                                       {"veskfs:///vesk/c2/d", "/a b%[é"},
                                                       {"veskfs://" + vize, "/d/a b%[é"}};
  for (const auto& [target, rest] : cases) {
    // The targets differ in length, 8 and 19 characters and then more than 19, so each link gets a
    // name of its own.
    const std::string link = "/link" + std::to_string(target.size());
    files.MakeSymlink(link, target);
    EXPECT_EQ(Stat(link + rest)->mSize, 3) << target;
  }
  // The way leads from c1 to /back on c2, whose target names no host. That means the client's own
  // cluster, not the one holding the link, so the data ends up in /d/f on c1.
  files.MakeSymlink("/there", "/vesk/c2/back");
  Put("/there", "via c2");
  EXPECT_EQ(files.Contents("/d/f"), "via c2");
}

TEST_F(TwoClusters, LinksThatLeadNowhereEndInAnError) {
  // "/hopN" is N hops from a file.
  files.MakeFile("/hop0");
  far.MakeFile("/hop0");
  // Each link points to the other cluster, so the hops have to be counted across clusters. 31 of
  // them still open the file, and the 32nd gives ELOOP.
  for (int n = 1; n <= 32; ++n) {
    files.MakeSymlink("/hop" + std::to_string(n), "/vesk/c2/hop" + std::to_string(n - 1));
    far.MakeSymlink("/hop" + std::to_string(n), "/vesk/c1/hop" + std::to_string(n - 1));
  }
  Close(Open("/hop31"));
  EXPECT_EQ(ERRNO_OF(hdfsOpenFile(fs(), "/hop32", O_RDONLY, 0, 0, 0)), ELOOP);

  files.MakeSymlink("/unknown", "/vesk/c3/d");
  // Cut to 16 bits, this port would be the real one of c2. The target must be refused instead of
  // leading there.
  files.MakeSymlink("/wrapped",
                    "veskfs://127.0.0.1:" + std::to_string(65536 + other.vize().port()));
  EXPECT_EQ(ERRNO_OF(hdfsDelete(fs(), "/unknown/f", 0)), kErrCrossCluster);
  EXPECT_EQ(ERRNO_OF(hdfsDelete(fs(), "/wrapped/d", 0)), kErrCrossCluster);
}

TEST_F(TwoClusters, RenameWorksWithinEitherClusterButNotBetweenThem) {
  far.MakeFile("/d/sub/one");
  files.MakeSymlink("/sublnk", "/vesk/c2/d/sub");
  // Two different links lead to the two names, but both end on c2, and that is what decides.
  EXPECT_EQ(hdfsRename(fs(), "/sublnk/one", "/lnk/sub/two"), 0);
  // /lnk leads to the directory /d, so the file moves into it as /d/two.
  EXPECT_EQ(hdfsRename(fs(), "/sublnk/two", "/lnk"), 0);
  EXPECT_THAT(far.List("/d"), ElementsAre("sub", "two"));

  EXPECT_EQ(ERRNO_OF(hdfsRename(fs(), "/lnk/two", "/d/g")), EXDEV);
  EXPECT_EQ(ERRNO_OF(hdfsRename(fs(), "/d/f", "/lnk/g")), EXDEV);
  // Even the bare link counts as the directory behind it when it is the target, so this too would
  // cross clusters.
  EXPECT_EQ(ERRNO_OF(hdfsRename(fs(), "/d/f", "/lnk")), EXDEV);
  // As the source, a final link is not followed: the link itself gets the new name, and its target
  // stays as it was.
  EXPECT_EQ(hdfsRename(fs(), "/lnk", "/moved"), 0);
  EXPECT_EQ(files.SymlinkTarget("/moved"), "/vesk/c2/d");
}

}  // namespace
}  // namespace vesk::fs::libhdfs
