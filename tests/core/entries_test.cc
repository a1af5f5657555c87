// Creating, listing, renaming and removing.

#include <gmock/gmock.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <barrier>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/file_time.h"
#include "fs/client/fileclient/cc/core/path_ops.h"
#include "fs/common/base/clock.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/modules.h"
#include "tests/core/namespace_fixture.h"
#include "tests/support/standin_process.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;

class Creating : public NamespaceTest {
 protected:
  using NamespaceTest::NamespaceTest;

  // The result, and the directory if one is there.
  std::pair<int, std::string> Mkdir(const char* name) {
    // Starts as the root's id, so that a failing Mkdir which leaves the value untouched shows up
    // as a directory in the result.
    std::optional<FidMsg> child = root;
    const int err = client->Mkdir(root, name, WithMode(0755), &child);
    return {err, child ? Text(*child) : ""};
  }

  // Gives the new directory's id or the error as one string, so that a test compares both outcomes
  // the same way. The trail that the call leaves behind stays in the fixture.
  std::string MakeDirs(const std::string& parent, const char* child, bool intermediate = true) {
    FidMsg fid;
    const int err =
        client->TraverseAndCreateDirs(parent, child, WithMode(0755), intermediate, &fid, &trail);
    return err == 0 ? Text(fid) : Error(err);
  }

  // Two threads create the same names, one pair at a time; what each was told.
  template <int kRaces>
  std::array<std::array<int, 2>, kRaces> RaceTwoThreads() {
    std::array<std::array<int, 2>, kRaces> results = {};
    std::barrier start(2);
    const auto race = [&](int thread) {
      for (int i = 0; i < kRaces; ++i) {
        InodeRef file;
        // Both threads wait here before each name, so that their two requests overlap. Each writes
        // to its own column of the results, which needs no lock.
        start.arrive_and_wait();
        results[i][thread] =
            client->Create(root, std::to_string(i).c_str(), WithMode(0644), nullptr, &file);
      }
    };
    std::thread other(race, 1);
    race(0);
    other.join();
    return results;
  }

  InodeRef inode;
  std::string trail;
};

// One that never gives up, so that every create ends with the server's word.
struct CreatingHard : Creating {
  CreatingHard() : Creating(/*hardMount=*/true) {}
};

TEST_F(Creating, AFileIsTheThreadsUsersAndComesBackOpen) {
  ActAs(kAlice);
  VesClntFileAttr fattr = WithMode(0640);
  fattr.chunkSize = 1 << 20;
  ASSERT_EQ(client->Create(root, "plain", fattr, nullptr, &inode), 0);
  // The chunk size was set in the attributes but not flagged in the mask, so it must not be sent.
  // The container's size is not asked for either, as no nameSize was passed.
  auto request = LastRequest<CreateRequest>(CreateProc);
  EXPECT_FALSE(request.sattr().has_chunksize() || request.has_needcontainersize());

  fattr.mask = ChunkSizeBit;
  uint64_t nameSize = 0;
  cluster.On(CreateProc).EditReply<CreateResponse>([](auto& reply) {
    // 2^20 blocks come out as 8 GiB, that is 8192 bytes each, a product that does not fit in 32
    // bits.
    if (reply.has_containernumblocks()) reply.set_containernumblocks(1 << 20);
  });
  ASSERT_EQ(client->Create(root, "f", fattr, "/f", &inode, &nameSize), 0);
  const AttrMsg stored = files.Attr("/f");
  EXPECT_EQ(std::tuple(stored.uid(), stored.gid(), stored.mode()),
            std::tuple(kAlice, kAlice + 1000, 0640));
  EXPECT_EQ(Text(inode->primaryFid()), Stored("/f"));
  EXPECT_EQ(inode->chunkSize(), 1 << 20);
  EXPECT_EQ(nameSize, uint64_t{8} << 30);
  EXPECT_TRUE(IsCached("/f"));
}

TEST_F(Creating, ALostReplyIsNoFailureButSomebodyElsesFileIs) {
  // The server has made the file by the time its reply is lost. The second attempt finds it there,
  // and the client must recognise it as its own instead of reporting EEXIST.
  cluster.On(CreateProc).Once().BreakReply(standin::Break::kReset);
  EXPECT_EQ(client->Create(root, "f", WithMode(0644), nullptr, &inode), 0);
  EXPECT_EQ(Count(CreateProc), 2);

  InodeRef existing;
  // No attempt of this call was in doubt, so the same file now counts as existing. The caller
  // still gets it open, as the very inode that is already held.
  EXPECT_EQ(client->Create(root, "f", WithMode(0644), nullptr, &existing), EEXIST);
  EXPECT_EQ(existing.get(), inode.get());
}

// The server chooses the group of a file in a directory that passes its own group on.
TEST_F(Creating, ALostReplyIsNoFailureWhateverGroupTheServerGaveTheFile) {
  constexpr uint32_t kTeamGroup = 4242;
  ActAs(kAlice);
  // With the set-group-id bit the directory's group goes to the new file. The client asked for
  // another group, so it cannot use the group to tell whether the file is its own.
  const FidMsg team = files.MakeDir("/team", standin::Owned(0, kTeamGroup, S_ISGID | 0777));
  cluster.On(CreateProc).Once().BreakReply(standin::Break::kReset);
  EXPECT_EQ(client->Create(team, "f", WithMode(0644), nullptr, &inode), 0);
  EXPECT_EQ(Count(CreateProc), 2);
  EXPECT_NE(LastRequest<CreateRequest>(CreateProc).sattr().gid(), kTeamGroup);
  EXPECT_EQ(files.Attr("/team/f").gid(), kTeamGroup);
}

TEST_F(Creating, OfTwoThreadsThatCreateOnePathOnlyOneIsToldItMadeIt) {
  const auto results = RaceTwoThreads<50>();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_THAT(results[i], UnorderedElementsAre(0, EEXIST)) << i;
  }
}

TEST_F(CreatingHard, OfTwoThreadsThatCreateOnePathOnlyOneIsToldItMadeItAlsoWhenAskedAgain) {
  // Some requests are carried out and answered 119, so that both threads look for their own file.
  cluster.On(CreateProc).Sometimes(0.3, /*seed=*/7).EditReply<CreateResponse>([](auto& reply) {
    // The edit comes after the server has acted, so a file may exist although its maker was told
    // to ask again.
    reply.set_status(ENAVAIL);
  });
  constexpr int kRaces = 100;
  const auto results = RaceTwoThreads<kRaces>();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_THAT(results[i], UnorderedElementsAre(0, EEXIST)) << i;
  }
  EXPECT_GT(Count(CreateProc), 2 * kRaces);  // some were asked again
}

TEST_F(Creating, AFileWithTheRequestsStampIsItsOwnOnlyIfAnEarlierAttemptMayHaveMadeIt) {
  const std::vector<std::pair<std::function<void()>, int>> cases = {
      {[] {}, EEXIST},
      // A server that holds no master of the container has done nothing.
      {[&] { cluster.On(CreateProc).Once().Status(ESRCH); }, EEXIST},
      {[&] { cluster.On(CreateProc).Once().BreakRequest(standin::Break::kReset); }, 0},
      // An answer that does not parse is still an answer: the file was there before it.
      {[&] { cluster.On(CreateProc).Once().Status(EEXIST).Garble(); }, EEXIST},
  };
  // The file is there before each create and carries the stamp that the create will use. The cases
  // differ in what the first attempt leaves open: after a broken request the client cannot know
  // whether the server acted, so it takes the file for its own, whereas ESRCH or any answer of
  // EEXIST rules that out.
  for (size_t i = 0; i < cases.size(); ++i) {
    // Empty, and with the times that the next request carries, as if another process had made it in
    // the same tick. The clock has passed every stamp so far, so the next one is the clock's time.
    clock.Advance(1s);
    SetattrMsg times;
    *times.mutable_mtime() = *times.mutable_atime() = FileTimeFromMicros(Clock::NowMicros());
    const std::string name = std::to_string(i);
    const FidMsg other = files.MakeFile("/" + name, "", times);

    const auto& [firstAttempt, expected] = cases[i];
    // Comes after the file is made, so that the scripted failure meets the client's first attempt.
    firstAttempt();
    EXPECT_EQ(client->Create(root, name.c_str(), WithMode(0644), nullptr, &inode), expected) << i;
    EXPECT_EQ(Text(inode->primaryFid()), Text(other)) << i;
  }
}

TEST_F(Creating, AFileWithTheRequestsStampIsItsOwnAfterTheServerAskedForTheRequestAgain) {
  // The server carries out the request and answers 119 all the same.
  const auto askAgain = [this](int times) {
    // The edit replaces just the status, so the server has already made the file, or found one,
    // when the client is told to try again.
    cluster.On(CreateProc).Times(times).EditReply<CreateResponse>([](auto& reply) {
      reply.set_status(ENAVAIL);
    });
  };
  const struct {
    const char* what;
    std::function<void(const std::string& name)> script;
    int expected;
  } cases[] = {
      {"made", [&](auto&) { askAgain(1); }, 0},
      {"another caller's",
       [&](const std::string& name) {
         // Made without the times of the request, so its stamp tells the client that the file is
         // not its own, even though the server asked for a retry.
         files.MakeFile("/" + name);
         askAgain(1);
       },
       EEXIST},
      {"asked again twice", [&](auto&) { askAgain(2); }, 0},
      {"asked again, then the answer lost",
       [&](auto&) {
         askAgain(1);
         // The second attempt finds the file that the first one made, and its answer is lost as
         // well. The third must still remember that an earlier attempt may have made the file.
         cluster.On(CreateProc).Nth(2).BreakReply(standin::Break::kReset);
       },
       0},
      {"asked again, then an answer that does not parse",
       [&](auto&) {
         askAgain(1);
         cluster.On(CreateProc).Nth(2).Garble();
       },
       0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string name = "asked" + std::to_string(i);
    // Drops the rules of the case before, so that they cannot match the calls of this one.
    cluster.script().Clear();
    cases[i].script(name);
    EXPECT_EQ(client->Create(root, name.c_str(), WithMode(0644), nullptr, &inode),
              cases[i].expected);
    EXPECT_EQ(Text(inode->primaryFid()), Stored("/" + name));
  }
}

TEST_F(Creating, AnEntryWithTheRequestsStampIsOnlyItsOwnIfItIsAFileOfTheRequestsUser) {
  ActAs(kAlice);
  const struct {
    const char* what;
    std::function<FidMsg(const std::string& path, const SetattrMsg& times)> make;
  } cases[] = {
      {"another user's file",
       [&](const std::string& path, SetattrMsg attr) {
         // Adds owner and mode to the times. The group is the one of the requesting user, so that
         // of the owner and the group only the owner differs.
         attr.MergeFrom(standin::Owned(kBob, kAlice + 1000, 0644));
         return files.MakeFile(path, "", attr);
       }},
      {"a directory",
       [&](const std::string& path, SetattrMsg attr) {
         attr.MergeFrom(standin::Owned(kAlice, kAlice + 1000, 0755));
         return files.MakeDir(path, attr);
       }},
      {"a key-value store",
       [&](const std::string& path, SetattrMsg attr) {
         const FidMsg store = files.MakeStore(path, VarKey);
         attr.MergeFrom(standin::Owned(kAlice, kAlice + 1000, 0644));
         // The store is made without attributes, so the stamp and the owner are put on it
         // afterwards.
         files.SetAttr(path, attr);
         return store;
       }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    // With the times that the next request carries, as another process could have made it in the
    // same tick: the clock has passed every stamp so far, so the next one is the clock's time.
    clock.Advance(1s);
    SetattrMsg times;
    *times.mutable_mtime() = *times.mutable_atime() = FileTimeFromMicros(Clock::NowMicros());
    const std::string name = "other" + std::to_string(i);
    const FidMsg other = cases[i].make("/" + name, times);
    // The client must not be able to tell the entry from its own by the size, which would hide a
    // missing check of owner or type.
    ASSERT_EQ(files.Attr("/" + name).size(), 0);

    // Puts the client in doubt about its first attempt, the one state in which a file with the
    // right stamp would be taken for its own.
    cluster.On(CreateProc).Once().BreakRequest(standin::Break::kReset);
    EXPECT_EQ(client->Create(root, name.c_str(), WithMode(0644), nullptr, &inode), EEXIST);
    EXPECT_EQ(Text(inode->primaryFid()), Text(other));
  }
}

TEST_F(Creating, AFileOfAUserWithoutGroupsIsItsOwnInTheGroupThatTheServerChose) {
  // The request names no group, so the server gives the file one of its choice.
  constexpr uint32_t kChosenGid = kBob + 1000;
  SetThreadLocalUserWithoutGroups(kAlice);
  cluster.On(CreateProc).Once().BreakReply(standin::Break::kReset);
  // Runs between the two attempts: the first has made the file, and before the second looks at it
  // the group changes to one that the request never named.
  cluster.On(CreateProc).Nth(2).Before([&](const standin::Call&) {
    SetattrMsg group;
    group.set_gid(kChosenGid);
    files.SetAttr("/f", group);
  });
  EXPECT_EQ(client->Create(root, "f", WithMode(0644), nullptr, &inode), 0);
  EXPECT_EQ(Text(inode->primaryFid()), Stored("/f"));
  EXPECT_EQ(files.Attr("/f").gid(), kChosenGid);
}

TEST_F(Creating, AFileThatTheFirstPassOfACreateByPathMadeIsItsOwnAfterItsContainerWasLost) {
  // The first attempt makes the file and loses its answer; the next ends the pass with an error
  // that has the path resolved again.
  const struct {
    const char* what;
    std::function<void()> endPass;
  } cases[] = {
      {"no server of the container",
       [&] {
         // The second attempt is told that the server does not hold the container, and the lookup
         // for another server fails too, which ends the pass.
         cluster.On(CreateProc).Nth(2).Status(ESRCH);
         cluster.On(vize::ContainerLookupProc).Once().Status(ENOENT);
       }},
      {"a stale id", [&] { cluster.On(CreateProc).Nth(2).Status(ESTALE); }},
      {"no such directory", [&] { cluster.On(CreateProc).Nth(2).Status(ENOENT); }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string path = "/lost" + std::to_string(i);
    cluster.script().Clear();
    cluster.On(CreateProc).Once().BreakReply(standin::Break::kReset);
    cases[i].endPass();
    // Counts from here, so that the 3 calls below belong to this case alone.
    cluster.log().Clear();
    // The first call makes the file, the second fails in a way that ends the pass, and the third
    // comes after the path was resolved again. It finds the file, so the doubt left by the first
    // call has to be carried from one pass to the next; otherwise the result would be EEXIST.
    const PathResult result =
        PathOps(client.get(), Module::Client).Create(path.c_str(), WithMode(0644), false, &inode);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(Count(CreateProc), 3);
    EXPECT_EQ(Text(inode->primaryFid()), Stored(path));
  }
}

TEST_F(Creating, NeverReportsSuccessWithoutTheNewEntry) {
  // The reply for f lacks the id of the new file and the one for g its attributes. Without either
  // the client has no inode to hand out, so it reports EINVAL and leaves the reference empty.
  cluster.On(CreateProc).Nth(1).EditReply<CreateResponse>([](auto& r) { r.clear_child(); });
  cluster.On(CreateProc).Nth(2).EditReply<CreateResponse>([](auto& r) { r.clear_postchildattr(); });
  for (const char* name : {"f", "g"}) {
    EXPECT_EQ(client->Create(root, name, WithMode(0644), nullptr, &inode), EINVAL);
    EXPECT_FALSE(inode);
  }
  // The second time it exists.
  cluster.On(MkdirSUProc).EditReply<MkdirResponse>([](auto& reply) { reply.clear_child(); });
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Mkdir("d"), std::pair(EINVAL, std::string()));

  // A create of a plain file refuses attributes with a key type, and does so without leaving
  // anything on the server.
  VesClntFileAttr keyed;
  keyed.keytype = VarKey;
  EXPECT_EQ(client->Create(root, "h", keyed, nullptr, &inode), EINVAL);
  EXPECT_FALSE(files.Exists("/h"));
}

TEST_F(Creating, ADirectoryInPlaceOfSomethingElseIsFoundOnlyIfThatLeadsToOne) {
  const std::string dir = Text(files.MakeDir("/dir"));
  files.MakeFile("/file");
  files.MakeVolume("projects", "/volume");
  files.MakeSymlink("/toDir", "/dir");
  files.MakeSymlink("/toFile", "/file");
  files.MakeSymlink("/dangling", "/nowhere");
  files.MakeSymlink("/abroad", "/vesk/other/d");

  using testing::Pair;
  // A directory under the name itself is EEXIST and comes with its id, while a link or volume that
  // leads to a directory counts as success. A link into another cluster has its own error, and a
  // file or a dead link is EEXIST without an id.
  EXPECT_THAT(Mkdir("dir"), Pair(EEXIST, dir));
  EXPECT_THAT(Mkdir("toDir"), Pair(0, dir));
  EXPECT_THAT(Mkdir("volume"), Pair(0, Stored("/volume/")));
  EXPECT_THAT(Mkdir("abroad"), Pair(kErrCrossCluster, ""));
  for (const char* name : {"file", "toFile", "dangling"}) {
    EXPECT_THAT(Mkdir(name), Pair(EEXIST, "")) << name;
  }

  EXPECT_EQ(MakeDirs("", "file"), Error(EEXIST));
  EXPECT_EQ(MakeDirs("", "toDir"), dir);
  // Neither the name that failed nor the link may be cached as a directory's path.
  EXPECT_FALSE(IsCached("/file") || IsCached("/toDir"));
}

TEST_F(Creating, MissingDirectoriesAreMadeAndCachedUnderTheCallersPaths) {
  files.MakeVolume("projects", "/a/vol");
  // Without intermediate the missing x is an error and nothing is made on the way to z.
  EXPECT_EQ(MakeDirs("/a/vol/x/y", "z", /*intermediate=*/false), Error(ENOENT));
  const std::string made = MakeDirs("/a/vol/x/y", "z");
  EXPECT_EQ(made, Stored("/a/vol/x/y/z"));

  cluster.log().Clear();
  for (const char* path : {"/a/vol/x", "/a/vol/x/y", "/a/vol/x/y/z"}) {
    EXPECT_EQ(Lookup(path), Stored(path));
  }
  EXPECT_EQ(MakeDirs("/a/vol/x/y", "z"), made);
  // Covers the three lookups as well: they are answered from the cache, and making the path again
  // starts from its cached parent, so just the last name goes to a server.
  EXPECT_EQ(FileServerCalls(), 1);
}

TEST_F(Creating, DirectoriesMadeBehindALinkAreNotCachedUnderAGuessedPath) {
  files.MakeSymlink("/a/b/link", "/p/q");
  const std::string made = MakeDirs("/a/b/link/r", nullptr);
  EXPECT_EQ(made, Stored("/p/q/r"));
  EXPECT_EQ(Lookup("/a/b/link/r"), made);
  // The link leads to /p/q, so the new directories lie under /p. If the walk had cached its steps
  // relative to the place of the link, one of these paths would be found although it does not
  // exist.
  for (const char* path : {"/a/p", "/a/b/p", "/a/b/link/p"}) {
    EXPECT_EQ(Lookup(path), Error(ENOENT)) << path;
  }
}

TEST_F(Creating, AStaleParentIsFoundOrMadeAgain) {
  files.MakeDir("/d");
  ASSERT_EQ(Lookup("/d"), Stored("/d"));
  // Removed on the server, behind the client's back, so the id that the lookup cached for /d is
  // now stale. The client has to notice, make /d anew and put the child there.
  files.Remove("/d");
  const std::string made = MakeDirs("/d", "child");
  EXPECT_EQ(made, Stored("/d/child"));
}

TEST_F(Creating, TheTrailIntoAnotherClusterNamesTheLastDirectory) {
  files.MakeSymlink("/link", "/vesk/other/d");
  EXPECT_EQ(MakeDirs("/link/a", "b"), Error(kErrCrossCluster));
  // The link's target, then the rest of the parent's path and last the child, so a caller can go
  // on with this path in the other cluster.
  EXPECT_EQ(trail, "/vesk/other/d/a/b");
  EXPECT_EQ(MakeDirs("/", "link"), Error(kErrCrossCluster));
  EXPECT_EQ(trail, "/vesk/other/d");
}

TEST_F(Creating, APathOfDirectoriesHasAtMost4095Bytes) {
  // The parent, a separator and the name add up: 4094 + 1 + 1 = 4096 bytes is one too many and is
  // refused before any call, while 4093 gives exactly 4095. The run of slashes counts in full,
  // although it means just the root.
  EXPECT_EQ(MakeDirs(std::string(4094, '/'), "d"), Error(EINVAL));
  EXPECT_EQ(FileServerCalls(), 0);
  const std::string made = MakeDirs(std::string(4093, '/'), "d");
  EXPECT_EQ(made, Stored("/d"));
}

TEST_F(Creating, ALinkIsTheProcessUsersWhoeverMakesIt) {
  ActAs(kAlice);
  ASSERT_EQ(client->createSymlink(root, "some/where", "link"), 0);
  const auto request = LastRequest<SymlinkRequest>(SymlinkProc);
  EXPECT_EQ(request.creds().uid(), kAlice);
  // The request is made with the credentials of the thread's user, but the link belongs to the
  // user of the process, and its mode is 0777.
  EXPECT_EQ(std::tuple(request.sattr().uid(), request.sattr().mode()), std::tuple(getuid(), 0777));
  std::string target;
  ASSERT_EQ(client->Readlink(files.Fid("/link"), &target), 0);
  EXPECT_EQ(target, "some/where");
  EXPECT_EQ(client->createSymlink(root, "else/where", "link"), EEXIST);
}

// Two processes that create the same names, one pair at a time, and what each was told.
class CreatorsInTwoProcesses {
 public:
  static constexpr int kRaces = 50;

  CreatorsInTwoProcesses() {
    // An anonymous shared mapping stays the same memory after a fork, so the children can meet at
    // the barrier in it and the parent can read their results.
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("no shared memory");
    shared_ = new (memory) Shared;
    pthread_barrierattr_t attr;
    pthread_barrierattr_init(&attr);
    // By default a barrier works just between the threads of one process.
    pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(&shared_->start, &attr, 2);
    pthread_barrierattr_destroy(&attr);
  }
  ~CreatorsInTwoProcesses() {
    pthread_barrier_destroy(&shared_->start);
    munmap(shared_, sizeof(Shared));
  }

  // The library must not have been started in this process, which the creators copy.
  bool Race(const std::string& cluster) {
    std::array<pid_t, 2> children = {};
    for (int creator = 0; creator < 2; ++creator) {
      children[creator] = fork();
      if (children[creator] < 0) return false;
      // The child leaves through _exit, so that it does not go on with the parent's tests or run
      // the parent's exit handlers.
      if (children[creator] == 0) _exit(CreateAll(cluster, shared_->results[creator]));
    }
    bool allEnded = true;
    for (const pid_t child : children) {
      int status = -1;
      // The wait stands first in the condition, so both children are collected even when one has
      // failed. A child killed by its alarm did not exit normally and makes the race fail.
      allEnded &= waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                  WEXITSTATUS(status) == EXIT_SUCCESS;
    }
    return allEnded;
  }

  std::array<int, 2> Told(int race) const {
    return {shared_->results[0][race], shared_->results[1][race]};
  }

 private:
  static constexpr unsigned kHangSeconds = 60;

  struct Shared {
    pthread_barrier_t start;
    std::array<std::array<int, kRaces>, 2> results;
  };

  int CreateAll(const std::string& cluster, std::array<int, kRaces>& results) {
    alarm(kHangSeconds);  // So that a creator left waiting for the other does not wait forever.
    if (common_init() != 0 || hadoop_common_init({}) != 0) return EXIT_FAILURE;
    DisableHardMount(true);
    // Each child starts the library and attaches a client for itself, so the two share nothing but
    // the barrier and the results.
    const std::unique_ptr<VesClient> client = test::Attach(cluster);
    FidMsg root;
    if (client == nullptr || client->LookupFid("/", &root) != 0) return EXIT_FAILURE;
    // Both clocks stand at the same moment, so that each pair of requests carries one stamp, as
    // those of two processes often do.
    const test::HeldClock clock(std::chrono::seconds(1'700'000'000));
    for (int i = 0; i < kRaces; ++i) {
      InodeRef file;
      // Holds both processes until each has come to the same name; the file of the round before is
      // closed by then.
      pthread_barrier_wait(&shared_->start);
      results[i] = client->Create(root, std::to_string(i).c_str(), WithMode(0644), nullptr, &file);
    }
    return EXIT_SUCCESS;
  }

  Shared* shared_;
};

TEST(CreatingInTwoProcesses, OnlyOneOfTwoThatCreateOnePathIsToldItMadeIt) {
  // The server runs in a process of its own, so that both children can reach it under the same
  // name.
  const test::StandinProcess standin(STANDIN_PROGRAM, {"--name", "racing"});
  CreatorsInTwoProcesses creators;
  ASSERT_TRUE(creators.Race("racing"));
  for (int i = 0; i < CreatorsInTwoProcesses::kRaces; ++i) {
    EXPECT_THAT(creators.Told(i), UnorderedElementsAre(0, EEXIST)) << i;
  }
}

class Listing : public NamespaceTest {
 protected:
  std::vector<std::string> Names(const ListOptions& options = {}, int expected = 0) {
    // Emptied first because the tests list repeatedly into the same member, which they then
    // inspect along with the names.
    entries.clear();
    EXPECT_EQ(client->ReaddirPlus(dir, "/d", &entries, options), expected);
    std::vector<std::string> names;
    for (const VesClntFileAttr& entry : entries) names.push_back(entry.name);
    return names;
  }

  const FidMsg dir = files.MakeDir("/d");
  std::vector<VesClntFileAttr> entries;
};

TEST_F(Listing, GivesEachEntryOnceOverManyBatchesAndWithItsWholeName) {
  EXPECT_THAT(Names(), IsEmpty());
  // 51 entries in batches of at most 7 take at least 8 calls, so that the listing has to carry on
  // from where the last batch ended.
  cluster.switches().readdir_batch = 7;
  std::vector<std::string> names = {std::string(255, 'n')};
  for (int i = 0; i < 50; ++i) names.push_back(std::to_string(i));
  // Each file's content is its own name, so that the size of an entry shows below whether its
  // attributes belong to it.
  for (const std::string& name : names) files.MakeFile("/d/" + name, name);
  // Each batch has attempts of its own.
  for (int call : {2, 4, 6}) cluster.On(ReaddirProc).Nth(call).Status(ESRCH);

  EXPECT_THAT(Names(), UnorderedElementsAreArray(names));
  for (const VesClntFileAttr& entry : entries) {
    EXPECT_EQ(Text(entry.fid), Stored("/d/" + entry.name));
    EXPECT_EQ(entry.fileSize, entry.name.size());
  }
}

TEST_F(Listing, AnswersTheLookupsThatFollowUnlessToldNotTo) {
  files.MakeFile("/d/f");
  files.MakeVolume("projects", "/d/vol");
  Names({.dontCacheFids = true});
  EXPECT_FALSE(IsCached("/d/f"));
  Names();
  // Even a listing that caches does not do so for the path of a volume.
  EXPECT_FALSE(IsCached("/d/vol"));

  cluster.log().Clear();
  VesClntFileAttr fattr;
  // Both the id and the attributes come from the listing, without a call to a file server.
  EXPECT_EQ(Lookup("/d/f", {.fattr = &fattr}), Stored("/d/f"));
  EXPECT_EQ(FileServerCalls(), 0);
}

TEST_F(Listing, ShowsAVolumeLinkAsTheVolumesRootOrOnRequestAsALink) {
  files.MakeVolume("projects");
  const FidMsg link = files.MakeVolumeLink("/d/vol", "projects");
  // Left out of a listing unless showHidden asks for it.
  files.MakeVolumeLink("/d/hidden", "projects", VolLinkAttrTypeDefault, /*hidden=*/true);
  const InodeRef openedThroughTheLink = Open("/d/vol");

  ASSERT_THAT(Names(), ElementsAre("vol"));
  EXPECT_TRUE(entries[0].isDirectory());
  EXPECT_FALSE(entries[0].volAttr);
  // The trailing slash stands for the root of the volume, as opposed to the link that leads there.
  EXPECT_EQ(Text(entries[0].fid), Stored("/d/vol/"));

  ASSERT_THAT(Names({.showVols = true}), ElementsAre("vol"));
  EXPECT_TRUE(entries[0].isVolLink());
  EXPECT_EQ(entries[0].volAttr.value().volName, "projects");
  // With showVols the entry carries the number of the link itself, not that of the volume's root.
  EXPECT_EQ(entries[0].volAttr.value().cinum, link.cinum());
  EXPECT_THAT(Names({.showHidden = true}), UnorderedElementsAre("vol", "hidden"));
}

TEST_F(Listing, EndsWhateverTheServerAnswers) {
  cluster.switches().readdir_batch = 1;
  files.MakeFile("/d/a");
  // The link leads nowhere, so it is left out, and the listing goes on to the entries after it.
  files.MakeVolumeLink("/d/b", "no such volume");
  files.MakeFile("/d/c");
  EXPECT_THAT(Names(), UnorderedElementsAre("a", "c"));

  // Replies without entries that deny the end of the directory would keep a client asking. It must
  // give up with EIO while they last, keeping what it had read; otherwise c would turn up once the
  // five edited replies are used.
  cluster.On(ReaddirProc).Skip(3).Times(5).EditReply<ReaddirResponse>([](auto& reply) {
    reply.clear_ent();
    reply.set_eod(false);
  });
  EXPECT_THAT(Names({}, EIO), ElementsAre("a"));
}

using Removing = NamespaceTest;

TEST_F(Removing, ATreeGoesButNothingThatItsLinksLeadTo) {
  // The ten files do not fit in one batch, so the tree is emptied over several replies.
  cluster.switches().readdir_batch = 3;
  files.MakeFile("/kept/f");
  files.MakeFile("/tree/" + std::string(255, 'n'));
  for (int i = 0; i < 10; ++i) files.MakeFile("/tree/a/b/" + std::to_string(i));
  files.MakeDirInOtherContainer("/tree/far");
  files.MakeStore("/tree/far/store", VarKey);
  // The link itself goes with the tree, but its target and the file in it must stay.
  files.MakeSymlink("/tree/a/link", "/kept");
  files.MakeSymlink("/link", "/kept");

  EXPECT_EQ(client->Rmdirs(root, "link"), ENOTDIR);
  EXPECT_EQ(client->Rmdir(root, "tree"), ENOTEMPTY);
  EXPECT_EQ(client->Rmdirs(root, "tree"), 0);
  EXPECT_THAT(files.List("/"), ElementsAre("kept", "link"));
  EXPECT_THAT(files.List("/kept"), ElementsAre("f"));

  // Without a name the directory is emptied but not removed itself.
  EXPECT_EQ(client->Rmdirs(files.Fid("/kept"), nullptr), 0);
  EXPECT_THAT(files.List("/kept"), IsEmpty());
}

TEST_F(Removing, StopsAtTheFirstFailureButListsAStaleDirectoryOnceMore) {
  files.MakeFile("/tree/a/f");
  files.MakeFile("/tree/a/g");
  // The first unlink fails and must end the whole removal, so the second file is not tried and
  // both are still there.
  cluster.On(UnlinkProc).Once().Status(EACCES);
  EXPECT_EQ(client->Rmdirs(root, "tree"), EACCES);
  EXPECT_THAT(files.List("/tree/a"), ElementsAre("f", "g"));

  // The first removal meets ESTALE, lists once more, meets it again and gives up. The second uses
  // up the third one, lists again and succeeds.
  cluster.On(ReaddirProc).Times(3).Status(ESTALE);
  EXPECT_EQ(client->Rmdirs(root, "tree"), ESTALE);
  EXPECT_EQ(client->Rmdirs(root, "tree"), 0);
}

TEST_F(Removing, AVolumeLinkBackIntoTheTreeIsALoop) {
  files.MakeVolume("projects", "/tree/vol");
  // The volume now holds a link to its own root, so a walk that follows volumes would go round in
  // it for ever.
  files.MakeVolumeLink("/tree/vol/again", "projects");
  EXPECT_EQ(client->Rmdirs(root, "tree"), ELOOP);
}

TEST_F(Removing, ARenameGoesToTheDestinationsMasterAndUpdatesBothParents) {
  const FidMsg from = files.MakeDir("/from");
  const FidMsg to = files.MakeDirInOtherContainer("/to");
  const FidMsg file = files.MakeFile("/from/f");
  // The destination lies in another container, whose master is now server 2. The log below shows
  // that the rename went there.
  cluster.locations().MoveMaster(to.cid(), 2);
  ASSERT_EQ(Lookup("/to"), Text(to));
  // Without the destination's attributes in the reply the client cannot refresh what the lookup
  // has cached, so it must drop it. The source's attributes did come and stay cached.
  cluster.On(RenameProc).EditReply<RenameResponse>([](auto& r) { r.clear_postdstparentattr(); });

  ASSERT_EQ(client->Rename(from, to, "f", "g"), 0);
  EXPECT_EQ(Stored("/to/g"), Text(file));
  EXPECT_EQ(cluster.log().Calls(RenameProc).at(0).server, 2);
  EXPECT_TRUE(client->itab().FillFattrFromInodeCache(from, nullptr));
  EXPECT_FALSE(client->itab().FillFattrFromInodeCache(to, nullptr));
}

}  // namespace
}  // namespace vesk::fs
