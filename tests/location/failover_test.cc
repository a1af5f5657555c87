#include <filesystem>

#include "fs/client/fileclient/cc/location/backoff.h"
#include "fs/client/fileclient/cc/location/vize_channel.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "tests/location/location_fixture.h"
#include "tests/support/captured_output.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using Ints = std::vector<int>;

enum Request { kFill, kList, kReport, kRoot, kMountPoint, kClusterInfo, kSnapshot };
const std::vector kAllRequests{kFill, kList, kReport, kRoot, kMountPoint, kClusterInfo, kSnapshot};

// A fault is a status, or this: a call that the peer's transport rejects.
constexpr int kRejected = ENOSYS;
constexpr int kAlways = 1000;

struct Scenario {
  std::vector<Request> requests;
  Ints faults;
  int faultCount;
  Ints vizesAsked;
  Ints pauses;
  bool succeeds;
  int repeats = 1;  // How often the request is made.
};

class Failover : public LocationTest {
 protected:
  explicit Failover(bool secure = false) : LocationTest(secure) {}

  // A fill has no error number to give, and gives `failure`.
  int Send(Request request, int failure) {
    vize::ContainerLookupResponse containers;
    vize::ClusterInfoResponse info;
    FidMsg fid;
    bool isRoot = false;
    uint32_t root = 0;
    standin::Snapshot snapshot{.name = "s"};
    const CredentialsMsg user = standin::ThisUser();
    switch (request) {
      case kFill:
        return Reader(cid_) != kNoServer ? 0 : failure;
      case kList:
        return cache_->getContainerInfo(&cid_, 1, &containers);
      case kReport:
        cache_->AddEntryForCid(cid_, standin::Loopback(2), 2, nullptr, true);
        return ReportMaster(cid_);
      case kRoot:
        return cache_->GetCidForVolume(standin::kRootVolume, VolLinkAttrTypeWritable, &root, &fid);
      case kMountPoint:
        return cache_->GetVolumeMountPoint(model_.FindVolume(standin::kRootVolume)->id, &fid,
                                           &isRoot);
      case kClusterInfo:
        return cache_->getClusterInfo(&info);
      case kSnapshot:
        model_.AddSnapshot(&snapshot);
        return cache_->DeleteSnapshot(snapshot.id, &user);
    }
    return -1;
  }

  void Check(const Scenario& scenario) {
    for (const Request request : scenario.requests) {
      for (const int fault : scenario.faults) Check(scenario, request, fault);
    }
  }

  void Check(const Scenario& scenario, Request request, int fault) {
    SCOPED_TRACE(testing::Message() << "request " << request << ", fault " << fault);
    Start();
    auto rule = cluster_.On(standin::Procedures(VizeProgramId)).Times(scenario.faultCount);
    fault == kRejected ? rule.Reject() : rule.Status(fault);
    for (int i = 0; i < scenario.repeats; ++i) {
      EXPECT_EQ(Send(request, fault), scenario.succeeds ? 0 : fault);
    }
    EXPECT_EQ(VizesAsked(), scenario.vizesAsked);
    EXPECT_EQ(PausesInSeconds(), scenario.pauses);
  }

  const uint32_t cid_ = AddContainer({AddServer(2)});
};

TEST_F(Failover, AHardMountOutlastsWhateverMayPass) {
  const Scenario scenarios[] = {
      {kAllRequests, {kRejected, EROFS}, 5, {0, 1, 2, 0, 1, 2}, {1, 1, 3, 4, 5}, true},
      {{kFill, kList, kReport, kSnapshot}, {ESRCH}, 3, {0, 0, 0, 0}, {1, 2, 3}, true},
      {{kRoot, kMountPoint, kClusterInfo}, {ESRCH}, 3, {0, 1, 2, 0}, {1, 1, 3}, true},
      {{kList, kSnapshot}, {ENAVAIL}, 2, {0, 0, 0}, {1, 2}, true},
      {{kFill, kReport, kRoot, kMountPoint, kClusterInfo}, {ENAVAIL}, 1, {0}, {}, false},
      {kAllRequests, {EPERM}, 1, {0}, {}, false}};
  for (const Scenario& scenario : scenarios) Check(scenario);
}

TEST_F(Failover, ASoftMountAsksEachVizeAtMostOnce) {
  DisableHardMount(true);
  const Scenario scenarios[] = {
      {{kFill, kReport, kClusterInfo}, {kRejected, EROFS}, kAlways, {0, 1, 2}, {1, 1}, false, 3},
      {{kList, kSnapshot}, {kRejected, EROFS}, kAlways, {0, 1, 2}, {1, 1, 1}, false, 3},
      {{kRoot, kMountPoint}, {kRejected, EROFS}, kAlways, {0, 1, 2}, {}, false},
      {{kFill, kList, kReport, kSnapshot}, {ESRCH}, kAlways, {0, 0}, {1, 1}, false, 2},
      {{kRoot, kMountPoint}, {ESRCH}, kAlways, {0, 1, 2}, {1, 1}, false},
      {{kClusterInfo}, {ESRCH}, kAlways, {0, 1, 2}, {1, 1}, false, 3},
      {{kList, kSnapshot}, {ENAVAIL}, kAlways, {0}, {1}, false}};
  for (const Scenario& scenario : scenarios) Check(scenario);
}

TEST_F(Failover, AFillOutlastsLostConnectionsAndGarbageAndStaysWithTheVizeThatAnswered) {
  Start();
  cluster_.vize(0).Stop();
  cluster_.On(vize::ContainerLookupProc).At(1).Once().BreakReply(standin::Break::kClose);
  cluster_.On(vize::ContainerLookupProc).At(2).Once().Garble();
  EXPECT_EQ(Reader(cid_), 2);
  EXPECT_EQ(Send(kClusterInfo, 0), 0);
  EXPECT_THAT(VizesAsked(), ElementsAre(1, 2, 1, 1));
  EXPECT_THAT(PausesInSeconds(), ElementsAre(1, 1, 3, 4));
}

TEST_F(Failover, AVizeThatIsBecomingMasterMakesASoftMountHard) {
  DisableHardMount(true);
  Start();
  DisableHardMount(false);
  cluster_.On(vize::ContainerLookupProc).Once().Status(ESRCH);
  EXPECT_EQ(Reader(cid_), 2);
  EXPECT_TRUE(cache_->isHardMount());
}

TEST_F(Failover, PausesFollowTheirSchedules) {
  for (const int tries : {90, 200}) VizeBackoff(tries, true);
  for (const int tries : {1, 2, 3, 25}) VizeBackoffDecreasing(tries, true);
  VizeBackoff(7, false);
  VizeBackoffDecreasing(1, false);
  EXPECT_THAT(PausesInSeconds(), ElementsAre(90, 90, 15, 5, 3, 3, 1, 1));
}

TEST_F(Failover, RequestsThatFailAtTheSameVizeMoveOnOnlyOnce) {
  VizeChannel channel;
  channel.SetVizes(std::vector(3, ClusterBinder(nullptr).GetBindingTo(standin::Loopback(2), 2)));
  int mine = 0, theirs = 0;
  EXPECT_FALSE(channel.MoveToNextVize(&mine));
  EXPECT_FALSE(channel.MoveToNextVize(&theirs));
  EXPECT_EQ(theirs, 1);
  EXPECT_FALSE(channel.MoveToNextVize(&mine));
  EXPECT_TRUE(channel.MoveToNextVize(&mine));

  // Only a success at another VIZE makes the others count as untried again.
  channel.SetLastGoodVIZE(0);
  EXPECT_TRUE(channel.MoveToNextVize(&mine));
  channel.SetLastGoodVIZE(1);
  EXPECT_FALSE(channel.MoveToNextVize(&mine));
}

TEST_F(Failover, RotationWithoutAnyVizePausesInsteadOfSpinning) {
  int slot = 0;
  EXPECT_TRUE(VizeChannel().MoveToNextVize(&slot));
  EXPECT_THAT(PausesInSeconds(), ElementsAre(5));
}

class SecureFailover : public Failover {
 protected:
  SecureFailover() : Failover(/*secure=*/true) {}
};

TEST_F(SecureFailover, WithoutATicketTheStartFailsAtOnceAndSaysWhatToDo) {
  std::filesystem::remove(standin::UserTicketPath(cluster_.home().path()));
  const test::CapturedStderr log;
  ASSERT_EQ(GT.Initialize(kDefaultTraceBufferSize, GTraceMode::DEFAULT, true, nullptr, 0, 1), 0);
  EXPECT_EQ(Init(), kErrNoTicket);
  EXPECT_EQ(cluster_.log().Count(), 0);
  EXPECT_THAT(log.Text(),
              testing::HasSubstr("Lookup of volume vesk.cluster.root failed since there "
                                 "is no ticket to reach VIZE. Use vesklogin to obtain a "
                                 "ticket and retry"));
}

TEST_F(SecureFailover, ARejectedTicketEndsEvenAHardMountedRequest) {
  Start();
  cluster_.On(vize::ClusterInfoProc).At(0).Status(EROFS);
  cluster_.On(standin::Handshakes()).At(1).Reject(standin::kTicketRefused);
  EXPECT_EQ(Send(kClusterInfo, 0), kErrInvalidTicket);
  EXPECT_THAT(PausesInSeconds(), ElementsAre(1));
}

}  // namespace
}  // namespace vesk::fs
