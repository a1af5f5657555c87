#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "baseutils/src/cc/security_helper.h"
#include "baseutils/src/cc/server_key_retriever.h"
#include "fs/common/config/cluster_conf.h"
#include "fs/common/security/security.h"
#include "fs/common/security/security_log.h"
#include "fs/rpc/rpc_thr.h"
#include "tests/support/captured_output.h"
#include "tests/support/held_clock.h"
#include "tests/support/test_cluster.h"
#include "tests/support/wait_until.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using vize::GetServerKeyProc;

// A node that has the server tickets of two secure clusters, and no user ticket.
class ServerKeyRetrieval : public testing::Test {
 protected:
  ServerKeyRetrieval() {
    cluster_.InstallWith(other_);
    standin::WriteServerTickets(home_, {&cluster_, &other_}, node_);
    std::filesystem::remove(standin::UserTicketPath(home_));
    EXPECT_NE(ClusterConfParser().FindEntry("other"), nullptr);
    EXPECT_GE(RpcThr::Initialize(0, nullptr, 0), 0);
  }

  // A binding takes its ticket when it is made, so the tickets are loaded first.
  static std::vector<RpcBinding*> BindVizes(standin::Cluster& cluster) {
    EXPECT_EQ(SecurityHelper::LoadVeskServerTicketEntries(), 0);
    std::vector<RpcBinding*> bindings;
    for (int i = 0; i < cluster.vize_count(); ++i) {
      bindings.push_back(RpcBinding::GetBindingTo(cluster.vize(i).addresses(),
                                                  cluster.vize(i).port(), ListenPort, false,
                                                  cluster.name().c_str(), VizeKey));
    }
    return bindings;
  }

  static int Retrieve(standin::Cluster& cluster) {
    return SecurityHelper::PopulateVeskServerKeyAwait(BindVizes(cluster), cluster.name().c_str());
  }

  std::optional<TicketAndKey> TicketOf(const standin::Cluster& cluster,
                                       ServerKeyType type = ServerKey) {
    TicketAndKey ticket;
    if (security_.GetTicketAndKeyForCluster(type, cluster.name().c_str(), &ticket) != 0) return {};
    return ticket;
  }

  std::string ProcessKey(ServerKeyType type = ServerKey) {
    Key key;
    return security_.GetKey(type, &key) == 0 ? key.key() : "";
  }

  std::vector<int> VizesAsked() {
    std::vector<int> vizes;
    for (const auto& call : cluster_.log().Calls(GetServerKeyProc)) vizes.push_back(call.server);
    return vizes;
  }

  test::TestCluster cluster_{{.secure = true, .servers = 1, .vizes = 3}};
  standin::Cluster other_{{.name = "other", .secure = true, .servers = 1}};
  const std::string home_ = cluster_.home().path();
  const CredentialsMsg node_ = standin::User(500, {600, 601});
  Security& security_ = *Security::GetSecurityInstance();
};

TEST_F(ServerKeyRetrieval, PassesOverFailingVizesAndWaitsForOneThatIsBecomingMaster) {
  test::HeldClock clock;
  const test::CapturedStderr log;
  security_logLevel = 2;
  cluster_.vize(0).Stop();
  cluster_.On(GetServerKeyProc).At(1).Status(EROFS);
  cluster_.On(GetServerKeyProc).At(2).Times(2).Status(ESRCH);
  auto result = std::async(std::launch::async, [&] { return Retrieve(cluster_); });

  const auto pausesBegun = [&] {
    const auto lines = log.Lines();
    return std::count(lines.begin(), lines.end(), "Sleeping for 3 before retrying for server key");
  };
  const auto advance = [&](std::chrono::milliseconds step) {
    clock.Advance(step);
    RpcThr::RunOnRpcThread([] {});  // Makes it look at the clock.
  };
  for (int pause = 1; pause <= 2; ++pause) {
    EXPECT_TRUE(test::WaitUntil([&] { return pausesBegun() == pause; }));
    advance(2999ms);
    EXPECT_EQ(result.wait_for(10ms), std::future_status::timeout);
    EXPECT_EQ(cluster_.log().Count(GetServerKeyProc), 1 + pause);
    advance(2ms);
  }
  EXPECT_EQ(result.get(), 0);
  EXPECT_THAT(VizesAsked(), ElementsAre(1, 2, 2, 2));
}

TEST_F(ServerKeyRetrieval, InstallsTheKeyTheBlacklistAndATicketThatTheClusterAccepts) {
  cluster_.locations().EditSettings([](auto& settings) { settings.blacklist = {{77, 5000}}; });
  ASSERT_EQ(Retrieve(cluster_), 0);
  EXPECT_EQ(ProcessKey(), cluster_.authority().key(ServerKey));

  const auto opened = cluster_.authority().Open(TicketOf(cluster_).value().encryptedticket());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->key_type, ServerKey);
  EXPECT_EQ(opened->ticket.expirytime(), 922337203685477u);
  EXPECT_EQ(opened->ticket.usercreds().uid(), 500u);
  EXPECT_THAT(opened->ticket.usercreds().gids(), ElementsAre(600, 601));

  Ticket blacklisted;
  blacklisted.mutable_usercreds()->set_uid(77);
  blacklisted.set_isexternal(true);
  blacklisted.set_creationtimesec(4);
  EXPECT_TRUE(security_.IsTicketBlacklisted(&blacklisted));

  EXPECT_EQ(Retrieve(cluster_), 0);
  const auto requests = cluster_.log().Requests<vize::GetServerKeyRequest>(GetServerKeyProc);
  ASSERT_EQ(requests.size(), 1u) << "with a ticket there is nothing to ask";
  EXPECT_EQ(requests[0].creds().uid(), 500u);
}

TEST_F(ServerKeyRetrieval, AnotherClustersKeyDoesNotBecomeTheProcessKey) {
  EXPECT_EQ(Retrieve(other_), 0);
  EXPECT_TRUE(TicketOf(other_));
  EXPECT_EQ(ProcessKey(), "");
}

TEST_F(ServerKeyRetrieval, AFailureInstallsNothing) {
  const struct {
    void (*fault)(standin::Rule);
    int result;
    int requests;
  } cases[] = {{[](auto rule) { rule.Status(EPERM); }, EPERM, 1},
               {[](auto rule) { rule.Status(EIO); }, EIO, 1},
               {[](auto rule) { rule.Reject(); }, EROFS, 3},
               {[](standin::Rule rule) {
                  rule.EditReply<vize::GetServerKeyResponse>(
                      [](auto& reply) { reply.mutable_serverkey()->mutable_key()->resize(31); });
                },
                EINVAL, 1}};
  for (const auto& c : cases) {
    cluster_.script().Clear();
    cluster_.log().Clear();
    c.fault(cluster_.On(GetServerKeyProc));
    EXPECT_EQ(Retrieve(cluster_), c.result);
    EXPECT_EQ(cluster_.log().Count(GetServerKeyProc), c.requests);
  }
  EXPECT_FALSE(TicketOf(cluster_));
  EXPECT_EQ(ProcessKey(), "");
}

TEST_F(ServerKeyRetrieval, EndsWithoutARequestWhenThereIsNoNeedOrNoMeans) {
  EXPECT_EQ(SecurityHelper::PopulateVeskServerKeyAwait({}, "plain"), 0);
  EXPECT_EQ(SecurityHelper::PopulateVeskServerKeyAwait({}, "other"), EROFS);
  ASSERT_EQ(security_.SetClusterOption("unlisted", "secure", "true"), 0);
  EXPECT_EQ(SecurityHelper::PopulateVeskServerKeyAwait({}, "unlisted"), ENOENT);
}

TEST_F(ServerKeyRetrieval, TheAsynchronousFormCompletesOnTheCallersQueue) {
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS);
  ServerKeyReqToVIZEWA wa;
  for (standin::Cluster* cluster : {&other_, static_cast<standin::Cluster*>(&cluster_)}) {
    int result = -1;
    const auto done = [](void* arg, int err) {
      EXPECT_EQ(GlobalDispatch::GetMyQid(), GlobalDispatch::CpuQ_FS);
      *static_cast<int*>(arg) = err;
    };
    SecurityHelper::PopulateVeskServerKey(BindVizes(*cluster), cluster->name().c_str(), done,
                                          &result, &wa);
    ASSERT_TRUE(test::WaitUntil([&] {
      GlobalDispatch::Dispatch(/*forever=*/false);
      return result != -1;
    }));
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(TicketOf(*cluster));
  }
}

TEST_F(ServerKeyRetrieval, FindsTheServerTicketsOfAnInstallationWithALongPath) {
  std::string longHome = home_;
  while (longHome.size() < 300) longHome += "/.";
  const test::ScopedEnv home("VESK_HOME", longHome);
  EXPECT_EQ(SecurityHelper::AddNewVeskServerTicketEntries(), 0);
  EXPECT_TRUE(TicketOf(other_, VizeKey));
}

using UtilityTicket = ServerKeyRetrieval;

TEST_F(UtilityTicket, IsSealedWithTheKeyOfTheDefaultClustersServerTicket) {
  ASSERT_EQ(SecurityHelper::PopulateVskUtilsTicket(), 0);
  EXPECT_EQ(ProcessKey(VskUtilKey), TicketOf(cluster_, VizeKey).value().userkey().key());

  const std::string sealed = TicketOf(cluster_, VskUtilKey).value().encryptedticket();
  Ticket ticket;
  ASSERT_EQ(security_.DecryptTicket(reinterpret_cast<const uint8_t*>(sealed.data()),
                                    static_cast<int>(sealed.size()), &ticket),
            0);
  EXPECT_EQ(ticket.usercreds().uid(), 500u);
  EXPECT_EQ(ticket.expirytime(), Security::MAX_EXPIRY_TIME);
}

TEST_F(UtilityTicket, NeedsAServerTicketOfTheDefaultClusterWithAGroup) {
  EXPECT_EQ(SecurityHelper::PopulateVskUtilsTicket((home_ + "/absent").c_str()), -1);
  standin::WriteServerTickets(home_, {&other_}, node_);
  EXPECT_EQ(SecurityHelper::PopulateVskUtilsTicket(), -1);

  CredentialsMsg groupless;
  groupless.set_uid(500);
  standin::WriteServerTickets(home_, {&cluster_}, groupless);
  EXPECT_EQ(SecurityHelper::PopulateVskUtilsTicket(), -1);
  EXPECT_EQ(ProcessKey(VskUtilKey), "");
}

}  // namespace
}  // namespace vesk::fs
