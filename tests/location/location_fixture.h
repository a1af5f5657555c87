#pragma once

#include <gmock/gmock.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "fs/client/fileclient/cc/location/cid_cache.h"
#include "fs/client/fileclient/cc/location/settings.h"
#include "fs/common/config/cluster_conf.h"
#include "fs/proto/vize.pb.h"
#include "fs/rpc/peer.h"
#include "fs/rpc/rpc_thr.h"
#include "tests/support/held_clock.h"
#include "tests/support/test_cluster.h"
#include "tests/support/wait_until.h"

namespace vesk::fs {

// A cache, and a cluster whose three VIZEs it asks in their configured order. The clock is held.
class LocationTest : public testing::Test {
 protected:
  static constexpr uint32_t kUid = 4711;
  static constexpr int kNoServer = -1;

  struct Owner : CidCacheOwner {
    void AddVizeCredentials(CredentialsMsg* creds) override { creds->set_uid(kUid); }
  };

  explicit LocationTest(bool secure = false) : cluster_({.secure = secure, .vizes = 3}) {
    EXPECT_NE(ClusterConfParser().GetDefaultClusterName(), nullptr);
    EXPECT_GE(RpcThr::Initialize(0, nullptr, 0), 0);
    model_.EditSettings([](auto& settings) {
      settings.vizes.clear();
      settings.client_topology = "/dc/r1/c";
    });
    for (int i = 0; i < cluster_.vize_count(); ++i) {
      vizes_.push_back(PackPeer(cluster_.vize(i).address(), cluster_.vize(i).port()));
    }
  }

  int Init(bool dontCache = false) {
    cache_ = std::make_unique<CidCache>(cluster_.name().c_str());
    return cache_->Init(standin::kRootVolume, vizes_, &rootCid_, &owner_, dontCache);
  }

  // Begins again with a new cache, and no faults, requests or pauses so far.
  void Start(bool dontCache = false) {
    cluster_.script().Clear();
    EXPECT_EQ(Init(dontCache), 0);
    cluster_.log().Clear();
    clock_.ClearSleeps();
  }

  // A file server at 127.0.0.`host`, where nothing listens.
  int AddServer(uint32_t host, const char* topology = "", const char* hostname = "") {
    return model_.AddServer({.addresses = {standin::Loopback(host)},
                             .port = static_cast<uint16_t>(host),
                             .hostname = hostname,
                             .topology = topology});
  }

  // The first server is the master.
  uint32_t AddContainer(const std::vector<int>& servers) {
    return model_.AddContainer({.servers = servers, .master = servers.at(0)});
  }

  // These name servers by the `host` they were added with.
  int Locate(uint32_t cid, bool isUpdate) {
    int serverId = 0;
    const RpcBinding* binding = cache_->GetBinding(cid, isUpdate, &serverId);
    return binding != nullptr ? binding->port() : kNoServer;
  }
  int Reader(uint32_t cid) { return Locate(cid, false); }
  int Writer(uint32_t cid) { return Locate(cid, true); }
  std::vector<int> Servers(uint32_t cid) {
    std::vector<uint64_t> peers;
    EXPECT_EQ(cache_->GetIpPortsForCid(cid, &peers), 0);
    std::vector<int> hosts;
    for (const uint64_t peer : peers) {
      hosts.push_back(PeerPort(peer));
      EXPECT_EQ(PeerIp(peer), standin::Loopback(hosts.back()));
    }
    return hosts;
  }

  int ReportMaster(uint32_t cid) {
    int serverId = 0;
    RpcBinding* master = cache_->GetBinding(cid, true, &serverId);
    return cache_->ReportNodeFailure(cid, master, serverId);
  }

  // The root container, or 0 on failure.
  uint32_t Resolve(const char* volume, VolLinkAttributeType type = VolLinkAttrTypeDefault,
                   uint32_t parentCid = 0) {
    FidMsg parent;
    parent.set_cid(parentCid);
    uint32_t cid = 0;
    return cache_->GetCidForVolume(volume, type, &cid, &parent) == 0 ? cid : 0;
  }

  int Lookups() { return cluster_.log().Count(vize::ContainerLookupProc); }
  int RootLookups() { return cluster_.log().Count(vize::ContainerRootLookupProc); }

  std::vector<int> VizesAsked() {
    std::vector<int> vizes;
    for (const auto& call : cluster_.log().Calls(standin::Procedures(VizeProgramId))) {
      vizes.push_back(call.server);
    }
    return vizes;
  }

  std::vector<int> PausesInSeconds() {
    std::vector<int> seconds;
    for (const int64_t millis : clock_.SleepsMillis()) seconds.push_back(millis / 1000);
    return seconds;
  }

  // What `ask` gives each of `count` threads, when `held` keeps its reply back until all have
  // begun.
  template <typename Ask>
  static auto AskTogether(int count, standin::Rule held, Ask ask) {
    std::vector<decltype(ask())> results(count);
    std::atomic<int> begun = 0;
    std::vector<std::thread> threads;
    for (auto& result : results) {
      threads.emplace_back([&] {
        ++begun;
        result = ask();
      });
    }
    EXPECT_TRUE(held.WaitForHits(1) && test::WaitUntil([&] { return begun == count; }));
    held.Release();
    for (std::thread& thread : threads) thread.join();
    return results;
  }

  test::HeldClock clock_;
  test::TestCluster cluster_;
  standin::Locations& model_ = cluster_.locations();
  std::vector<uint64_t> vizes_;
  Owner owner_;
  std::unique_ptr<CidCache> cache_;
  uint32_t rootCid_ = 0;
};

}  // namespace vesk::fs
