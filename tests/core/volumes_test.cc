#include <gmock/gmock.h>
#include <pwd.h>

#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/file_time.h"
#include "fs/common/base/clock.h"
#include "tests/core/namespace_fixture.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;

// Gives each test a volume called "projects" that is not mounted anywhere, and a short way to
// snapshot it.
class Volumes : public NamespaceTest {
 protected:
  int Snapshot(const char* name, bool mirror = false, const char* username = nullptr) {
    return client->createSnapshot("projects", volume.id, volume.root_container, name, mirror,
                                  username);
  }

  // Another caller's snapshot, with the verifier that the next call takes, as another process could
  // have made it in the same tick. The clock passes every stamp so far, so that verifier is the
  // clock's.
  standin::Snapshot MakeOthersSnapshot(const char* name, bool inProgress) {
    // Without this step an earlier stamp could be ahead of the clock, and the next call would take
    // that stamp plus one instead of the clock's time.
    clock.Advance(1s);
    const FileTimeMsg now = FileTimeFromMicros(Clock::NowMicros());
    // Seconds go above bit 31 and the 100-microsecond units below it. The units stay under 10,000,
    // so the two parts cannot overlap.
    standin::Snapshot other{name, volume.id, (uint64_t{now.sec()} << 31) + now.husec(), inProgress};
    EXPECT_TRUE(cluster.locations().AddSnapshot(&other));
    return other;
  }

  const standin::Volume volume = files.MakeVolume("projects");
  // Initialised from volume, so it has to be declared after it.
  const std::string volumeRoot = Text(VolumeRootFid(volume.root_container));
};

// The named user's uid has to appear twice in the request, as the caller's credentials and as the
// owner of the mount point.
TEST_F(Volumes, AreMountedForTheNamedUserAndForgottenWhenUnmounted) {
  ASSERT_EQ(client->MountVolume(root, "mnt", "/mnt", "projects", "nobody", 0750), 0);
  const auto request = LastRequest<VolMountRequest>(VolMountProc);
  const uid_t nobody = getpwnam("nobody")->pw_uid;
  EXPECT_EQ(std::tuple(request.creds().uid(), request.sattr().uid(), request.sattr().mode()),
            std::tuple(nobody, nobody, 0750));
  EXPECT_EQ(request.pathname(), "/mnt");
  EXPECT_EQ(Lookup("/mnt"), volumeRoot);

  ASSERT_EQ(client->UnmountVolume(root, "mnt", "projects", nullptr), 0);
  EXPECT_FALSE(files.Exists("/mnt"));
  files.MakeVolumeLink("/link", "projects");
  EXPECT_EQ(Lookup("/link"), volumeRoot);
  // One lookup for /mnt and one for /link. Had the unmount left the volume's root cached, the
  // second path would have been resolved without asking and the count would be 1.
  EXPECT_EQ(Count(vize::ContainerRootLookupProc), 2);
}

// The name has to be resolved before anything is sent. Failure shows as -1 from the calls that
// return a status and as an empty optional from GetMountPath.
TEST_F(Volumes, NothingIsSentForAnUnknownUser) {
  const char* stranger = "no such user";
  EXPECT_EQ(client->MountVolume(root, "mnt", "/mnt", "projects", stranger, 0755), -1);
  EXPECT_EQ(client->UnmountVolume(root, "mnt", "projects", stranger), -1);
  EXPECT_EQ(client->GetMountPath(root, stranger), std::nullopt);
  EXPECT_EQ(Snapshot("s", false, stranger), -1);
  EXPECT_EQ(Count({}), 0);
}

TEST_F(Volumes, ALinkKeepsItsKindAndIsTheProcessUsers) {
  // The links made below still belong to getuid(), so the user being acted for does not become
  // their owner.
  ActAs(kAlice);
  ASSERT_EQ(client->createVolLink("projects", root, "rw", /*writeable=*/true, /*hidden=*/false), 0);
  ASSERT_EQ(client->createVolLink("projects", root, "ro", /*writeable=*/false, /*hidden=*/true), 0);
  EXPECT_EQ(files.Attr("/rw").vollinkattr().type(), VolLinkAttrTypeWritable);
  const AttrMsg link = files.Attr("/ro");
  EXPECT_EQ(std::tuple(link.vollinkattr().type(), link.vollinkattr().hidden(), link.uid()),
            std::tuple(VolLinkAttrTypeMirror, true, getuid()));

  EXPECT_EQ(client->deleteVolLink(root, "rw"), 0);
  // The link is gone by now, so the same call reports ENOENT, as a positive number.
  EXPECT_EQ(client->deleteVolLink(root, "rw"), ENOENT);
}

// A path comes in pieces, one per volume: /c within inner, /b/inner within outer and /a/outer
// within the root volume. A volume that is mounted nowhere, such as "projects", has no path at
// all.
TEST_F(Volumes, ADirectorysPathIsJoinedFromEveryVolumeAboveIt) {
  files.MakeVolume("outer", "/a/outer");
  files.MakeVolume("inner", "/a/outer/b/inner");
  const FidMsg dir = files.MakeDir("/a/outer/b/inner/c");
  EXPECT_EQ(client->GetMountPath(dir, nullptr), "/a/outer/b/inner/c");
  EXPECT_EQ(client->GetMountPath(VolumeRootFid(volume.root_container), nullptr), std::nullopt);

  // The longest path accepted has 4095 characters, which with its terminating null fills Linux's
  // PATH_MAX of 4096.
  for (const size_t length : {4095, 4096}) {
    cluster.On(GetPathForFidProc).Once().EditReply<GetPathForFidResponse>([=](auto& reply) {
      reply.set_pathname(std::string(length, 'x'));
    });
    EXPECT_EQ(client->GetMountPath(root, nullptr).has_value(), length == 4095);
  }
}

TEST_F(Volumes, AContainersSizeIsInBytesAndZeroWhenUnknown) {
  cluster.On(ContainerStatProc).EditReply<ContainerStatResponse>([](auto& r) { r.set_nblocks(3); });
  uint64_t size = 0;
  EXPECT_EQ(client->GetNameContainerSize(root, &size), 0);
  EXPECT_EQ(size, 3 * 8192);
  // This error is negative, unlike those of the link and snapshot calls. The size still holds
  // 24576 from the call before, so the 0 below shows that a failure overwrites it.
  EXPECT_EQ(client->GetNameContainerSize(MakeFid(9999, 1, 1), &size), -ENOENT);
  EXPECT_EQ(size, 0);
}

// The first attempt makes the snapshot but its reply is lost. The second finds the name taken,
// sees its own verifier on the snapshot and reports success.
TEST_F(Volumes, ASnapshotIsRecognisedAsOursByItsVerifier) {
  // 700 microseconds are 7 units of 100, the 7 added to the verifier below.
  clock.Advance(700us);
  const uint64_t verifier = (Clock::NowSeconds() << 31) + 7;
  cluster.On(SnapVolumeV2Proc).Once().BreakReply(standin::Break::kReset);
  EXPECT_EQ(Snapshot("s"), 0);
  EXPECT_EQ(Count(SnapVolumeV2Proc), 2);
  EXPECT_EQ(cluster.locations().snapshots().at(0).verifier, verifier);
  EXPECT_FALSE(LastRequest<SnapVolumeV2Request>(SnapVolumeV2Proc).has_matchfeaturelist());

  // A new call carries a new verifier, so the snapshot that stands is no longer taken for its own.
  // A mirror request also sets matchfeaturelist, to false, where an ordinary one leaves it out.
  EXPECT_EQ(Snapshot("s", /*mirror=*/true), EEXIST);
  EXPECT_FALSE(LastRequest<SnapVolumeV2Request>(SnapVolumeV2Proc).matchfeaturelist());
}

// The clock stands still between the calls, but the second stamp is one unit higher than the
// first. Equal stamps would make the second call report success for the first one's snapshot. Two
// requests in all mean that neither call retried.
TEST_F(Volumes, ASecondSnapshotOfTheNameInTheSameTickIsRefused) {
  EXPECT_EQ(Snapshot("s"), 0);
  EXPECT_EQ(Snapshot("s"), EEXIST);
  EXPECT_EQ(Count(SnapVolumeV2Proc), 2);
}

// An equal verifier is not proof enough. It counts only when an earlier attempt went without an
// answer, since that attempt may have reached the server. A garbled reply or ESRCH does not open
// that possibility, so the snapshot is left alone and the call returns EEXIST.
TEST_F(Volumes, ASnapshotWithTheCallsVerifierIsItsOwnOnlyIfAnEarlierAttemptMayHaveMadeIt) {
  const struct {
    bool inProgress;
    bool firstReplyLost;
    int expected;
    int removals;
    bool firstReplyGarbled = false;  // an answer all the same
    int firstStatus = 0;             // one that leaves nothing done
  } cases[] = {
      {.inProgress = false, .firstReplyLost = false, .expected = EEXIST, .removals = 0},
      {.inProgress = true, .firstReplyLost = false, .expected = EEXIST, .removals = 0},
      {.inProgress = false, .firstReplyLost = true, .expected = 0, .removals = 0},
      {.inProgress = true, .firstReplyLost = true, .expected = 0, .removals = 1},
      {.inProgress = true,
       .firstReplyLost = false,
       .expected = EEXIST,
       .removals = 0,
       .firstReplyGarbled = true},
      // No master of the container there.
      {.inProgress = true,
       .firstReplyLost = false,
       .expected = EEXIST,
       .removals = 0,
       .firstStatus = ESRCH},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const std::string name = "s" + std::to_string(i);
    const standin::Snapshot other = MakeOthersSnapshot(name.c_str(), cases[i].inProgress);
    if (cases[i].firstReplyLost) {
      // The request is broken here, not the reply, so the server never acts on it. The client
      // cannot tell the difference, and takes the other caller's snapshot for its own: it accepts
      // a finished one and replaces a half-made one.
      cluster.On(SnapVolumeV2Proc).Once().BreakRequest(standin::Break::kReset);
    }
    if (cases[i].firstReplyGarbled) cluster.On(SnapVolumeV2Proc).Once().Garble();
    if (cases[i].firstStatus != 0) cluster.On(SnapVolumeV2Proc).Once().Status(cases[i].firstStatus);
    // Drops what was logged before the call, so that the removals counted are this case's.
    cluster.log().Clear();
    EXPECT_EQ(Snapshot(name.c_str()), cases[i].expected);
    EXPECT_EQ(Count(vize::SnapshotRemoveProc), cases[i].removals);
    // With no removal, the other caller's snapshot must still be there under the same id and in
    // the same state.
    if (cases[i].removals == 0) {
      EXPECT_THAT(cluster.locations().snapshots(),
                  testing::Contains(testing::AllOf(
                      testing::Field(&standin::Snapshot::id, other.id),
                      testing::Field(&standin::Snapshot::in_progress, other.in_progress))));
    }
  }
}

// ENAVAIL, 119 on Linux, asks for the request again without saying whether it was carried out. It
// therefore counts like a lost answer: a later attempt may claim a snapshot with the call's
// verifier. Answers that are lost or garbled after that do not take the claim away.
TEST_F(Volumes, ASnapshotWithTheCallsVerifierIsItsOwnAfterTheServerAskedForTheRequestAgain) {
  // The server carries out the request, making the snapshot half or whole, and answers 119 all the
  // same.
  const auto askAgain = [this](int times) {
    cluster.On(SnapVolumeV2Proc).Times(times).EditReply<SnapVolumeResponse>([](auto& reply) {
      reply.set_status(ENAVAIL);
    });
  };
  const auto leaveHalfMade = [this] { cluster.switches().leave_next_snapshot_in_progress = true; };
  const struct {
    const char* what;
    std::function<void(const std::string& name)> script;
    int expected;
    int removals;
    bool finished;  // whether the snapshot left under the name is
    bool ours = true;
  } cases[] = {
      {"done", [&](auto&) { askAgain(1); }, 0, 0, true},
      {"half made",
       [&](auto&) {
         leaveHalfMade();
         askAgain(1);
       },
       0, 1, true},
      {"another caller's",
       [&](const std::string& name) {
         // Verifier 1 differs from the call's stamp, so even after a request to ask again this
         // snapshot is neither removed nor accepted.
         standin::Snapshot other{name, volume.id, /*verifier=*/1, /*in_progress=*/true};
         // ASSERT_TRUE leaves only this lambda when it fails; the loop below goes on with the
         // case.
         ASSERT_TRUE(cluster.locations().AddSnapshot(&other));
         askAgain(1);
       },
       EEXIST, 0, false, false},
      {"half made, and its removal refused",
       [&](auto&) {
         leaveHalfMade();
         askAgain(1);
         // The half-made snapshot cannot be cleared away, so its name stays taken and the call
         // ends in EEXIST after one removal.
         cluster.On(vize::SnapshotRemoveProc).Status(EPERM);
       },
       EEXIST, 1, false},
      {"asked again twice", [&](auto&) { askAgain(2); }, 0, 0, true},
      {"asked again, then the answer lost",
       [&](auto&) {
         askAgain(1);
         cluster.On(SnapVolumeV2Proc).Nth(2).BreakReply(standin::Break::kReset);
       },
       0, 0, true},
      {"asked again, then an answer that does not parse",
       [&](auto&) {
         askAgain(1);
         cluster.On(SnapVolumeV2Proc).Nth(2).Garble();
       },
       0, 0, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string name = "s" + std::to_string(i);
    // Rules without a count, such as the EPERM above, would otherwise carry over into the cases
    // that follow.
    cluster.script().Clear();
    cases[i].script(name);
    cluster.log().Clear();
    EXPECT_EQ(Snapshot(name.c_str()), cases[i].expected);
    EXPECT_EQ(Count(vize::SnapshotRemoveProc), cases[i].removals);
    // Taken from the last request, so the check holds whether or not a snapshot made again gets a
    // new stamp.
    const uint64_t verifier = LastRequest<SnapVolumeV2Request>(SnapVolumeV2Proc).verifier();
    EXPECT_THAT(
        cluster.locations().snapshots(),
        testing::Contains(testing::AllOf(
            testing::Field(&standin::Snapshot::name, name),
            testing::Field(&standin::Snapshot::in_progress, !cases[i].finished),
            testing::Field(&standin::Snapshot::verifier, cases[i].ours ? verifier : uint64_t{1}))));
  }
}

TEST_F(Volumes, ASnapshotThatWeLeftHalfMadeIsRemovedAndMadeAgain) {
  // The server stops halfway and its reply is lost, so the retry finds a half-made snapshot with
  // the call's own verifier.
  const auto interruptNext = [this] {
    cluster.switches().leave_next_snapshot_in_progress = true;
    cluster.On(SnapVolumeV2Proc).Once().BreakReply(standin::Break::kReset);
  };
  interruptNext();
  EXPECT_EQ(Snapshot("s"), 0);
  // Exactly one snapshot may remain: the half-made one has to be gone, not merely joined by a
  // finished one.
  EXPECT_THAT(cluster.locations().snapshots(),
              testing::ElementsAre(testing::Field(&standin::Snapshot::in_progress, false)));

  interruptNext();
  // EPERM is final, unlike ENAVAIL: the removal is given up and the name stays taken.
  cluster.On(vize::SnapshotRemoveProc).Status(EPERM);
  EXPECT_EQ(Snapshot("t"), EEXIST);
}

// One removal is tried at most three times. Put off once or twice, it succeeds on the second or
// third try and the snapshot is made again. Put off 100 times, it fails on the third, and the call
// returns EEXIST with the half-made snapshot still there.
TEST_F(Volumes, TheRemovalOfAHalfMadeSnapshotOfOursIsAskedForAgainWhileTheVizePutsItOff) {
  // A soft-mounted client's VIZE call gives up at the first answer that asks for it later.
  const struct {
    int putOffs;
    int expected;
    int removals;
    bool finished;  // whether the snapshot left under the name is
  } cases[] = {
      {.putOffs = 1, .expected = 0, .removals = 2, .finished = true},
      {.putOffs = 2, .expected = 0, .removals = 3, .finished = true},
      {.putOffs = 100, .expected = EEXIST, .removals = 3, .finished = false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("put off " + std::to_string(cases[i].putOffs) + " times");
    const std::string name = "s" + std::to_string(i);
    cluster.script().Clear();
    cluster.switches().leave_next_snapshot_in_progress = true;
    cluster.On(SnapVolumeV2Proc).Once().BreakReply(standin::Break::kReset);
    cluster.On(vize::SnapshotRemoveProc).Times(cases[i].putOffs).Status(ENAVAIL);
    cluster.log().Clear();
    EXPECT_EQ(Snapshot(name.c_str()), cases[i].expected);
    EXPECT_EQ(Count(vize::SnapshotRemoveProc), cases[i].removals);
    EXPECT_THAT(cluster.locations().snapshots(),
                testing::Contains(testing::AllOf(
                    testing::Field(&standin::Snapshot::name, name),
                    testing::Field(&standin::Snapshot::in_progress, !cases[i].finished))));
  }
}

// A record without an id is not accepted even though the client's own attempt made the snapshot.
// Half made or whole, the result is EEXIST after the one retry, with no removal sent.
TEST_F(Volumes, ARecordOfTheNameThatNamesNoSnapshotIsNotTakenForOurs) {
  // The first attempt leaves the snapshot half made or whole and loses its answer; the server's
  // records of it never carry its id.
  for (const bool inProgress : {true, false}) {
    SCOPED_TRACE(inProgress ? "half made" : "finished");
    const std::string name = inProgress ? "half" : "whole";
    cluster.script().Clear();
    cluster.switches().leave_next_snapshot_in_progress = inProgress;
    cluster.On(SnapVolumeV2Proc).Once().BreakReply(standin::Break::kReset);
    cluster.On(SnapVolumeV2Proc).EditReply<SnapVolumeResponse>([](auto& reply) {
      reply.mutable_snapshotinfo()->clear_snapshotid();
    });
    cluster.log().Clear();
    EXPECT_EQ(Snapshot(name.c_str()), EEXIST);
    EXPECT_EQ(Count(vize::SnapshotRemoveProc), 0);
    EXPECT_EQ(Count(SnapVolumeV2Proc), 2);
    EXPECT_THAT(cluster.locations().snapshots(),
                testing::Contains(
                    testing::AllOf(testing::Field(&standin::Snapshot::name, name),
                                   testing::Field(&standin::Snapshot::in_progress, inProgress))));
  }
}

// ENOENT from a removal counts as success, since the snapshot is gone either way. Here it is not
// gone, so every new attempt finds it again. After 10 removals the client gives up with EEXIST;
// the rule allows 50, so the limit is the client's.
TEST_F(Volumes, AHalfMadeSnapshotOfOursIsRemovedAndMadeAgainOnlyABoundedNumberOfTimes) {
  // Each removal is answered as done, but the snapshot stays, half made, under its name.
  cluster.switches().leave_next_snapshot_in_progress = true;
  cluster.On(SnapVolumeV2Proc).Once().BreakReply(standin::Break::kReset);
  cluster.On(vize::SnapshotRemoveProc).Times(50).Status(ENOENT);
  EXPECT_EQ(Snapshot("s"), EEXIST);
  EXPECT_EQ(Count(vize::SnapshotRemoveProc), 10);
  EXPECT_THAT(cluster.locations().snapshots(),
              testing::ElementsAre(testing::Field(&standin::Snapshot::in_progress, true)));
}

// A removal without a clear answer is no refusal: the client has to carry on, because the snapshot
// may be gone. If the request never arrives, it stops after three tries and returns EEXIST.
TEST_F(Volumes, ARemovalOfAHalfMadeSnapshotOfOursWhoseAnswerIsLostMayHaveBeenDone) {
  // A soft-mounted client's VIZE call gives up at the first failure of the connection.
  const struct {
    const char* what;
    // Returns the rule so that the loop can read its hits after the call.
    std::function<standin::Rule()> script;  // the rule that loses the answers
    int expected;
    int answersLost;
    bool finished;  // whether the snapshot left under the name is
  } cases[] = {
      {"done, and its answer lost",
       [&] {
         return cluster.On(vize::SnapshotRemoveProc).Once().BreakReply(standin::Break::kReset);
       },
       0, 1, true},
      {"done, and answered with a request to ask again",
       [&] {
         return cluster.On(vize::SnapshotRemoveProc)
             .Once()
             .EditReply<vize::SnapshotRemoveResponse>(
                 [](auto& reply) { reply.set_status(ENAVAIL); });
       },
       0, 1, true},
      {"never done, and no answer ever comes",
       [&] { return cluster.On(vize::SnapshotRemoveProc).BreakRequest(standin::Break::kReset); },
       EEXIST, 3, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    const std::string name = "s" + std::to_string(i);
    cluster.script().Clear();
    cluster.switches().leave_next_snapshot_in_progress = true;
    cluster.On(SnapVolumeV2Proc).Once().BreakReply(standin::Break::kReset);
    const standin::Rule losing = cases[i].script();
    EXPECT_EQ(Snapshot(name.c_str()), cases[i].expected);
    EXPECT_EQ(losing.hits(), cases[i].answersLost);
    EXPECT_THAT(cluster.locations().snapshots(),
                testing::Contains(testing::AllOf(
                    testing::Field(&standin::Snapshot::name, name),
                    testing::Field(&standin::Snapshot::in_progress, !cases[i].finished))));
  }
}

// The ten requests are c c r c r c r c r c. The first c loses its reply and the second finds the
// half-made snapshot. Three removals are answered with ENOENT without effect, the fourth works,
// and the last c makes the snapshot.
TEST_F(Volumes, ASnapshotStillInTheMakingIsAskedForAgainOnlyAfterAPause) {
  std::mutex mutex;
  std::vector<std::pair<char, uint64_t>> asked;  // 'c' to create, 'r' to remove; and when
  const auto record = [&](char what) {
    // what is copied because it goes out of scope when record returns; mutex and asked live as
    // long as the test body.
    return [&, what](const standin::Call&) {
      const std::lock_guard lock(mutex);
      asked.emplace_back(what, Clock::NowMicros());
    };
  };
  cluster.On(SnapVolumeV2Proc).Before(record('c'));
  cluster.On(vize::SnapshotRemoveProc).Before(record('r'));
  cluster.switches().leave_next_snapshot_in_progress = true;
  cluster.On(SnapVolumeV2Proc).Once().BreakReply(standin::Break::kReset);
  // The half-made snapshot outlives three removals, whose answers tell the client it is gone.
  cluster.On(vize::SnapshotRemoveProc).Times(3).Status(ENOENT);

  ASSERT_EQ(Snapshot("s"), 0);
  const std::lock_guard lock(mutex);
  ASSERT_EQ(asked.size(), 10);
  for (size_t i = 1; i < asked.size(); ++i) {
    // Only the step from a removal to the next request needs the pause. The first retry, from c to
    // c, is not checked.
    if (asked[i - 1].first != 'r') continue;
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(asked[i].first, 'c');
    // Both times are in microseconds, so the pause has to last at least one second by the test's
    // clock.
    EXPECT_GE(asked[i].second - asked[i - 1].second, 1'000'000);
  }
}

}  // namespace
}  // namespace vesk::fs
