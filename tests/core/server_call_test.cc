/*
 * Sends single requests through the client's call layer under faults set by the test, and checks
 * the result, the servers asked and the pauses in between. Reads may move on to another replica,
 * while updates keep to the master and report it when it cannot be reached, which can bring a new
 * master. Two rules cut across this: a request marked as at most once is not repeated after a lost
 * answer, and a hard mount goes on where a normal call gives up. The clock is simulated, so pauses
 * are recorded and not waited for.
 */
#include "fs/client/fileclient/cc/core/server_call.h"

#include <gmock/gmock.h>

#include <functional>
#include <set>
#include <tuple>
#include <vector>

#include "fs/rpc/binding.h"
#include "tests/core/namespace_fixture.h"
#include "tests/support/captured_output.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// Statuses that the client handles itself before the caller sees an error; the table of cases
// below gives the schedule of each. The constant standin::kNoMaster, used further down for a
// container's master, is a different one.
constexpr int kNoMaster = 3;
constexpr int kNotOnNode = 19;
constexpr int kTryLater = 119;

// The root container is on servers 0 to 2; 0 is its master, and the nearest.
class Retrying : public NamespaceTest {
 protected:
  using NamespaceTest::NamespaceTest;

  // A request that any server answers, sent in the manner of `options`.
  int Call(CallOptions options, const FidMsg& fid, bool* mayHaveLeftWork = nullptr) {
    GetattrRequest request;
    *request.mutable_node() = fid;
    AddCredentials(request.mutable_creds());
    GetattrResponse reply;
    // Getattr is used for updates too, because the retry rules under test follow the access in the
    // options.
    options.procedure = GetattrProc;
    return ServerCall(client.get(), fid, options).Exchange(request, reply, mayHaveLeftWork);
  }
  int Call(Access access) { return Call({.access = access}, root); }

  // Repeats are kept, in the order of the calls. A server that was stopped does not appear, since
  // no request reached it.
  std::vector<int> ServersAsked() {
    std::vector<int> servers;
    for (const standin::Call& call : cluster.log().Calls(GetattrProc)) {
      servers.push_back(call.server);
    }
    return servers;
  }

  void StartAfresh() {
    cluster.script().Clear();
    // A new client has none of the locations that the old one had learned. The log and the pauses
    // are cleared after it is made, so they hold only what the test does. Changes to the container
    // locations remain.
    client = NewClient();
    cluster.log().Clear();
    clock.ClearSleeps();
  }
};

struct RetryingHard : Retrying {
  RetryingHard() : Retrying(/*hardMount=*/true) {}
};

TEST_F(Retrying, AStatusThatPersistsEndsTheCallAfterItsOwnSchedule) {
  struct Case {
    int status;
    Access access;
    int result;
    size_t requests;
    size_t serversTried;
    std::vector<int64_t> pauses;
  };
  // With three servers, a read that moves on shows 3 servers tried, while an update shows 1
  // however often it is sent. Three attempts leave at most two pauses between them, and kNotOnNode
  // costs a read only one. Errors such as ENOENT are final at once.
  const std::vector<Case> cases = {
      {kNoMaster, Access::kUpdate, EAGAIN, 3, 1, {1000, 1000}},
      {kNotOnNode, Access::kRead, EAGAIN, 3, 3, {1000}},
      {kNotOnNode, Access::kUpdate, EAGAIN, 1, 1, {}},
      {kTryLater, Access::kRead, EAGAIN, 3, 3, {1000, 1000}},
      {kTryLater, Access::kUpdate, EAGAIN, 3, 1, {1000, 1000}},
      {ENOENT, Access::kRead, ENOENT, 1, 1, {}},
      {ENOSYS, Access::kUpdate, ENOSYS, 1, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " for " << static_cast<int>(c.access));
    StartAfresh();
    cluster.On(GetattrProc).Status(c.status);
    EXPECT_EQ(Call(c.access), c.result);
    const std::vector<int> servers = ServersAsked();
    EXPECT_EQ(servers.size(), c.requests);
    EXPECT_EQ(std::set(servers.begin(), servers.end()).size(), c.serversTried);
    EXPECT_THAT(clock.SleepsMillis(), ElementsAreArray(c.pauses));
  }
}

TEST_F(Retrying, AContainerWithoutAMasterIsLocatedAgain) {
  // Lets the client learn that server 0 is the master, so that its knowledge is out of date after
  // the move.
  ASSERT_EQ(Call(Access::kUpdate), 0);
  cluster.locations().MoveMaster(root.cid(), 2);
  cluster.On(GetattrProc).Once().Status(kNoMaster);
  EXPECT_EQ(Call(Access::kUpdate), 0);
  // The second request still goes to the old master, whose status makes the client look up the
  // container and find server 2.
  EXPECT_THAT(ServersAsked(), ElementsAre(0, 0, 2));
}

TEST_F(Retrying, AReadTriesEachReplicaAndComplainsOnce) {
  const test::CapturedStderr log;
  cluster.On(GetattrProc).BreakReply(standin::Break::kReset);
  EXPECT_EQ(Call(Access::kRead), EAGAIN);
  EXPECT_THAT(ServersAsked(), testing::UnorderedElementsAre(0, 1, 2));
  EXPECT_THAT(clock.SleepsMillis(), ElementsAre(1000, 1000));
  // A read has other replicas to turn to and does not report the server, even though all three
  // failed.
  EXPECT_EQ(Count(vize::ContainerOnFileServerFailProc), 0);
  EXPECT_THAT(log.Lines(), testing::Contains(testing::HasSubstr("rpc err ")).Times(1));
}

TEST_F(Retrying, AnUpdateReportsItsDeadMasterAndGoesToTheNewOne) {
  cluster.server(0).Stop();
  EXPECT_EQ(Call(Access::kUpdate), 0);
  EXPECT_EQ(Count(vize::ContainerOnFileServerFailProc), 1);
  // The report has made another server the master, so the location is read after the call. The
  // refused connection to server 0 left no entry in the log.
  EXPECT_THAT(ServersAsked(), ElementsAre(cluster.locations().GetContainer(root.cid()).master));
}

TEST_F(Retrying, AnUpdateEndsWithItsOwnErrorWhenTheReportIsRefused) {
  cluster.server(0).Stop();
  cluster.On(vize::ContainerOnFileServerFailProc).Status(EPERM);
  // The caller gets the error of the file server and not the EPERM of the report. Without a new
  // master to hope for, there is no pause either.
  EXPECT_EQ(Call(Access::kUpdate), ECONNREFUSED);
  EXPECT_THAT(clock.SleepsMillis(), IsEmpty());
}

TEST_F(Retrying, AnUpdateWhoseReportReachesNoVizeEndsWithThat) {
  const test::CapturedStderr log;
  cluster.server(0).Stop();
  cluster.On(vize::ContainerOnFileServerFailProc).Reset();
  // Here the error of the report replaces the ECONNREFUSED that the file server gave.
  EXPECT_EQ(Call(Access::kUpdate), ECONNRESET);
  EXPECT_THAT(log.Lines(), testing::Contains(testing::HasSubstr("VIZE not reachable")).Times(1));
}

TEST_F(Retrying, ARequestThatMayHaveBeenAppliedIsNotSentTwiceIfItMustNotBe) {
  const CallOptions once = {.access = Access::kUpdate, .atMostOnce = true};
  // Being told to come later is an answer, so even this request is sent a second time. When the
  // second answer is lost, the call ends with the connection's error instead of a third attempt.
  cluster.On(GetattrProc).Once().Status(kTryLater);
  cluster.On(GetattrProc).Nth(2).BreakReply(standin::Break::kReset);
  EXPECT_EQ(Call(once, root), ECONNRESET);
  EXPECT_THAT(ServersAsked(), ElementsAre(0, 0));

  // The master was replaced all the same, and a refused connection has carried nothing.
  const int master = cluster.locations().GetContainer(root.cid()).master;
  // A changed master shows that the failure was reported although the call itself was given up.
  ASSERT_NE(master, 0);
  cluster.server(master).Stop();
  EXPECT_EQ(Call(once, root), 0);
}

TEST_F(Retrying, AnAttemptMayHaveLeftWorkOnlyIfItHadNoAnswerOrWasAskedToComeAgain) {
  const std::vector<std::tuple<const char*, std::function<void()>, bool>> cases = {
      {"answered", [] {}, false},
      {"answer lost", [&] { cluster.On(GetattrProc).Once().BreakReply(standin::Break::kReset); },
       true},
      {"answer that does not parse", [&] { cluster.On(GetattrProc).Once().Garble(); }, false},
      {"asked to come again", [&] { cluster.On(GetattrProc).Once().Status(kTryLater); }, true},
      {"no master there", [&] { cluster.On(GetattrProc).Once().Status(kNoMaster); }, false},
      {"container not there", [&] { cluster.On(GetattrProc).Once().Status(kNotOnNode); }, false},
      {"refused", [&] { cluster.On(GetattrProc).Once().Status(EEXIST); }, false},
  };
  // The fault strikes the first attempt only. The flag must still tell of it when a later attempt
  // was answered, as after kTryLater.
  for (const auto& [what, firstAttempt, leftWork] : cases) {
    SCOPED_TRACE(what);
    StartAfresh();
    firstAttempt();
    bool mayHaveLeftWork = false;
    (void)Call({.access = Access::kUpdate}, root, &mayHaveLeftWork);
    EXPECT_EQ(mayHaveLeftWork, leftWork);
  }
}

TEST_F(Retrying, OnlyACallThatAllowsItSettlesForAReplicaOfASnapshot) {
  cluster.locations().EditContainer(root.cid(), [](standin::Container& container) {
    container.master = standin::kNoMaster;
    container.is_snapshot = true;
  });
  // The old client may remember server 0 as master, which would hide the change made above.
  StartAfresh();
  EXPECT_EQ(Call(Access::kUpdate), kNoServer);
  EXPECT_EQ(Call(Access::kUpdateOrReplica), 0);
}

TEST_F(Retrying, NothingIsSentWithoutAServerOrWhenTheRequestIsTooLong) {
  const test::CapturedStderr log;
  EXPECT_EQ(Call({}, MakeFid(9999, 1, 1)), kNoServer);
  EXPECT_TRUE(log.Contains("Rpc failed, 28.1, no server found for cid 9999"));

  // The target alone is as long as a whole message may be, so the other fields take the request
  // over the limit.
  const std::string target(RpcBinding::kMaxEncryptedMsgLen, 'x');
  EXPECT_EQ(client->createSymlink(root, target.c_str(), "link"), E2BIG);
  EXPECT_EQ(FileServerCalls(), 0);
  // A request that was never sent says nothing about the server, so none is reported.
  EXPECT_EQ(Count(vize::ContainerOnFileServerFailProc), 0);
}

TEST_F(Retrying, ARejectedNewerProcedureIsReplacedAtOnceAndForGood) {
  cluster.On(MkdirSUProc).Reject();
  std::optional<FidMsg> child;
  EXPECT_EQ(client->Mkdir(root, "d", WithMode(0755), &child), 0);
  VesClntFileAttr change = WithMode(0700);
  change.mask = ModeBit;
  EXPECT_EQ(client->SetAttr(child.value(), change), 0);

  std::vector<int> procedures;
  for (const auto& call : cluster.log().Calls(standin::Procedures(FileServerProgramId))) {
    procedures.push_back(call.procedure());
  }
  // Mkdir is repeated at once in its older form. The attribute change then starts with the older
  // procedure, without trying the newer one, although only MkdirSUProc had been rejected.
  EXPECT_THAT(procedures, ElementsAre(MkdirSUProc, MkdirProc, SetattrProc));
  EXPECT_THAT(clock.SleepsMillis(), IsEmpty());
}

TEST(ProcedureFallback, TriesTheNewerReadAgainAfter8192Calls) {
  ProcedureFallback procedures;
  // Falling back from the newer write makes the newer read unavailable for a while too.
  ASSERT_TRUE(procedures.FallBackFrom(FileWriteMCProc));
  int olderCalls = 0;
  // The bound ends the loop should the newer procedure never come back. 8192 rounds get the older
  // one, and the next gets the newer.
  for (; olderCalls < 10000; ++olderCalls) {
    procedures.CheckIfNewRpcsEnabled();
    if (procedures.Choose(FileReadMCProc) == FileReadMCProc) break;
  }
  EXPECT_EQ(olderCalls, 8192);
}

TEST_F(RetryingHard, PausesGrowToNineSecondsAndTheCallOutlastsTheOutage) {
  // Eleven failures give eleven pauses, each a second longer until they stay at nine, and the
  // twelfth request succeeds. Without a hard mount a call ends after three attempts.
  cluster.On(GetattrProc).Times(11).Status(kNoMaster);
  EXPECT_EQ(Call(Access::kRead), 0);
  EXPECT_THAT(clock.SleepsMillis(),
              ElementsAre(1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 9000, 9000));
}

TEST_F(RetryingHard, AFailingMasterIsGivenLessTimeAfterEachReport) {
  cluster.On(GetattrProc).Times(4).BreakReply(standin::Break::kReset);
  EXPECT_EQ(Call(Access::kUpdate), 0);
  // The pauses shrink from 15 to 5 seconds and then stay at 3, one after each of the four reports.
  EXPECT_THAT(clock.SleepsMillis(), ElementsAre(15000, 5000, 3000, 3000));
  EXPECT_EQ(Count(vize::ContainerOnFileServerFailProc), 4);
}

}  // namespace
}  // namespace vesk::fs
