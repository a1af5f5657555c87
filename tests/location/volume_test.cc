#include <algorithm>
#include <cstdlib>
#include <future>

#include "fs/client/fileclient/cc/location/vize_channel.h"
#include "fs/client/fileclient/cc/location/volume_name_table.h"
#include "tests/location/location_fixture.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using vize::ContainerRootLookupProc;
using RootRequest = vize::ContainerRootLookupRequest;
using RootReply = vize::ContainerRootLookupResponse;

class Volumes : public LocationTest {
 protected:
  RootRequest LastRequest() {
    const auto requests = cluster_.log().Requests<RootRequest>(ContainerRootLookupProc);
    return requests.at(requests.size() - 1);
  }

  standin::ServerRecord VizeRecord(int i) {
    return {.addresses = {cluster_.vize(i).address()}, .port = cluster_.vize(i).port()};
  }

  const uint32_t root_ = model_.AddVolume("v").root_container;
};

using StartUp = Volumes;

TEST_F(StartUp, PassesOverFailingVizesWithoutAPauseAndLearnsTheCluster) {
  cluster_.vize(0).Stop();
  cluster_.On(ContainerRootLookupProc).At(1).Status(EROFS);
  ASSERT_EQ(Init(), 0);
  EXPECT_THAT(VizesAsked(), ElementsAre(1, 2));
  EXPECT_THAT(PausesInSeconds(), ElementsAre());

  const RootRequest request = LastRequest();
  EXPECT_TRUE(request.wantmirror() && request.needzkinfo() && request.wantclienttopo() &&
              request.wantvizeips());
  EXPECT_EQ(request.creds().uid(), kUid);
  EXPECT_EQ(rootCid_, cluster_.root_container());
  EXPECT_GT(cache_->NumFileServers(rootCid_), 0);
  EXPECT_EQ(owner_.zkConnectString(), model_.settings().connect_string);
  EXPECT_TRUE(cache_->isHardMount());
}

TEST_F(StartUp, FailsWhenNoneOfTheFirstSevenVizesAnswers) {
  cluster_.vize(0).Stop();
  vizes_.insert(vizes_.begin(), 6, vizes_.front());
  EXPECT_NE(Init(), 0);
  EXPECT_FALSE(cache_->isHardMount());
  EXPECT_THAT(VizesAsked(), ElementsAre());

  vizes_.clear();
  EXPECT_EQ(Init(), EAGAIN);
}

TEST_F(StartUp, WaitsForAVizeThatIsBecomingMasterEvenWithoutHardMount) {
  DisableHardMount(true);
  cluster_.On(ContainerRootLookupProc).Times(4).Status(ESRCH);
  EXPECT_EQ(Init(), 0);
  EXPECT_THAT(VizesAsked(), ElementsAre(0, 0, 0, 0, 0));
  EXPECT_THAT(PausesInSeconds(), ElementsAre(1, 2, 3, 4));
  EXPECT_FALSE(cache_->isHardMount());
}

TEST_F(StartUp, TurnsToTheReportedVizesThatHaveAnAddress) {
  std::vector<standin::ServerRecord> reported(7);
  model_.EditSettings([&](auto& settings) { settings.vizes = reported; });
  Start();
  Resolve("v");
  EXPECT_THAT(VizesAsked(), ElementsAre(0));

  reported.push_back(VizeRecord(2));
  model_.EditSettings([&](auto& settings) { settings.vizes = reported; });
  Start();
  cluster_.On(ContainerRootLookupProc).Once().Status(EROFS);
  Resolve("v");
  EXPECT_THAT(VizesAsked(), ElementsAre(2, 2));
}

TEST_F(StartUp, ShufflesTheVizesAsRandWouldWithoutUsingIt) {
  const ClusterBinder binder(nullptr);
  std::vector<RpcBinding*> reported;
  for (uint16_t port = 1; port <= 9; ++port) {
    reported.push_back(binder.GetBindingTo(standin::Loopback(2), port));
    clock_.Advance(1s);
    const unsigned seed = CacheTimeNow();
    srand(seed);
    const int hostsFirstDraw = rand();

    std::vector expected(reported.begin(), reported.begin() + std::min<int>(port, 7));
    srand(seed);
    for (size_t m = expected.size() - 1; m >= 2; --m) {
      std::swap(expected[m], expected[rand() % (m - 1)]);
    }
    if (port > 1 && rand() % 2 == 0) std::swap(expected[0], expected[1]);
    expected.resize(8);

    VizeChannel channel;
    srand(seed);
    channel.SetVizesShuffled(reported);
    for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(channel.BindingAt(slot), expected[slot]);
    EXPECT_EQ(rand(), hostsFirstDraw);
  }
}

TEST_F(Volumes, AMirrorLinkLeadsToTheNearestFreshMirrorAndIsCachedApart) {
  const int server = AddServer(2);
  const uint32_t first = AddContainer({server}), second = AddContainer({server}),
                 third = AddContainer({server});
  model_.EditVolume("v", [&](auto& volume) {
    volume.mirrors = {
        {first, 10'000'000, "/x"}, {second, 9'000'000, "/dc/r2"}, {third, 5'000'000, "/dc/r1"}};
  });
  Start();
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Resolve("v", VolLinkAttrTypeMirror), second);
    EXPECT_EQ(Resolve("v", VolLinkAttrTypeWritable), root_);
    EXPECT_EQ(Resolve("v", VolLinkAttrTypeDefault), root_);
  }
  EXPECT_EQ(RootLookups(), 2);

  RootRequest expected;
  expected.set_rootpath("v");
  expected.set_wantmirror(false);
  expected.mutable_creds()->set_uid(kUid);
  EXPECT_EQ(LastRequest().SerializeAsString(), expected.SerializeAsString());
}

TEST_F(Volumes, ALinkInsideAMirrorAsksForAMirrorOfTheSameSourceUnlessWritable) {
  model_.AddVolume("copy");
  model_.EditVolume("copy", [](auto& volume) { volume.source_cluster = "west"; });
  Start();
  const uint32_t copy = Resolve("copy", VolLinkAttrTypeMirror);

  Resolve("v", VolLinkAttrTypeDefault, copy);
  EXPECT_EQ(LastRequest().srcclustername(), "west");
  EXPECT_TRUE(LastRequest().wantmirror());

  Resolve("v", VolLinkAttrTypeWritable, copy);
  EXPECT_FALSE(LastRequest().has_srcclustername() || LastRequest().wantmirror());
}

TEST_F(Volumes, ANameIsAskedForAgainAfterWhateverMakesItDoubtful) {
  SetExpireCidCacheInSecs(10);
  const auto lookUpUnknownRoot = [&] {
    cache_->AddVolumeEntry("v", 999);
    EXPECT_EQ(Resolve("v"), 999u);
    Reader(999);
  };
  const auto removePinnedRoot = [&] {
    cache_->setNoDelete(root_, true);
    cache_->RemoveEntryForCid(root_);
  };
  const struct {
    std::function<void()> event;
    bool forgets;
  } cases[] = {{[&] { cache_->RemoveVolume("v"); }, true},
               {[&] { cache_->RemoveVolume("w"); }, false},
               {[&] { cache_->RemoveEntryForCid(root_); }, true},
               {[&] { cache_->RemoveEntryForCid(rootCid_); }, false},
               {removePinnedRoot, false},
               {lookUpUnknownRoot, true},
               {[&] { clock_.Advance(10s); }, false},
               {[&] { clock_.Advance(11s); }, true}};
  for (const auto& c : cases) {
    Start();
    Resolve("v");
    c.event();
    EXPECT_EQ(Resolve("v"), root_);
    EXPECT_EQ(RootLookups(), c.forgets ? 2 : 1) << "case " << &c - cases;
  }
  EXPECT_TRUE(LastRequest().wantclienttopo()) << "the topology expires too";
}

TEST_F(Volumes, DontCacheAsksEveryTime) {
  Start(/*dontCache=*/true);
  EXPECT_EQ(Resolve("v"), root_);
  EXPECT_EQ(Resolve("v"), root_);
  EXPECT_EQ(RootLookups(), 2);
}

TEST_F(Volumes, ThreadsShareOneLookupAndAFailedOneFailsOnlyItsOwnThread) {
  Start();
  cluster_.On(ContainerRootLookupProc).Once().Status(ENOENT);
  const auto held = cluster_.On(ContainerRootLookupProc).Once().Hold();
  const auto results = AskTogether(8, held, [&] { return Resolve("v"); });
  EXPECT_EQ(std::count(results.begin(), results.end(), root_), 7);
  EXPECT_EQ(RootLookups(), 2);
}

// For ThreadSanitizer: each reply replaces the connect string and stamps bindings that are shared.
TEST_F(Volumes, CachesMayResolveAtOnceWhileTheConnectStringIsRead) {
  const std::string replaced(100, 'z');
  Start(/*dontCache=*/true);
  const std::unique_ptr<CidCache> first = std::move(cache_);
  Start(/*dontCache=*/true);
  cluster_.On(ContainerRootLookupProc).EditReply<RootReply>([&](auto& reply) {
    reply.set_zkconnectstring(replaced);
  });

  const auto work = [&](CidCache* cache, uint16_t ownPort) {
    for (int round = 0; round < 20; ++round) {
      uint32_t cid = 0;
      EXPECT_EQ(cache->GetCidForVolume("v", VolLinkAttrTypeDefault, &cid, nullptr), 0);
      EXPECT_EQ(owner_.zkConnectString(), replaced);
      // In opposite orders, so that the two caches give each server a different index.
      const uint16_t port = round % 2 == 0 ? ownPort : 3 - ownPort;
      EXPECT_EQ(cache->AddEntryForCid(7, standin::Loopback(2), port, nullptr, true)->port(), port);
    }
  };
  const std::jthread one(work, first.get(), 1), two(work, cache_.get(), 2);
}

TEST_F(Volumes, RemovalsLeaveALookupInFlightAlone) {
  Start();
  auto held = cluster_.On(ContainerRootLookupProc).Hold();
  auto resolver = std::async(std::launch::async, [&] { return Resolve("v"); });
  EXPECT_TRUE(held.WaitForHits(1));
  cache_->RemoveVolume("v");
  cache_->RemoveVolumeEntryForCid(0);
  held.Release();
  EXPECT_EQ(resolver.get(), root_);
  EXPECT_EQ(Resolve("v"), root_);
  EXPECT_EQ(RootLookups(), 1);
}

TEST_F(Volumes, FailedResolutionsDoNotBlockLaterOnes) {
  Start();
  uint32_t cid = 0;
  EXPECT_EQ(cache_->GetCidForVolume("v", static_cast<VolLinkAttributeType>(3), &cid, nullptr),
            ENOENT);
  EXPECT_EQ(RootLookups(), 0);
  EXPECT_EQ(Resolve(""), 0u);

  cluster_.On(ContainerRootLookupProc).Once().EditReply<RootReply>([](auto& reply) {
    reply.clear_container();
  });
  EXPECT_EQ(cache_->GetCidForVolume("v", VolLinkAttrTypeDefault, &cid, nullptr), EPROTO);

  cluster_.On(ContainerRootLookupProc).Once().EditReply<RootReply>([](auto& reply) {
    reply.mutable_container()->clear_aservers();
  });
  EXPECT_EQ(Resolve("v"), root_) << "a record without servers still names the root";
}

// Names as clusters give them: alike at the start, for a long way, or at the end.
TEST(VolumeNameTable, NamesThatLookAlikeDoNotShareAChain) {
  constexpr int kNames = 8000;
  // A hash over the whole name under a secret, in a table that grows with the names, fills the
  // chains as at random: more than 14 in one of about 8000, in any of the 3 tables, comes about
  // twice in 10^8 runs.
  constexpr size_t kShortChain = 14;
  const struct {
    std::string prefix, suffix;
  } shapes[] = {{"users.", ""}, {std::string(300, 'v'), ""}, {"", ".home"}};
  for (const auto& [prefix, suffix] : shapes) {
    VolumeNameTable table;
    const auto key = [&](int i) {
      return VolumeKey{prefix + std::to_string(i) + suffix, std::nullopt};
    };
    for (int i = 0; i < kNames; ++i) {
      ASSERT_EQ(table.FindOrClaim(key(i)), std::nullopt);
      table.Settle(key(i), i + 1);
    }
    EXPECT_LE(table.LongestChain(), kShortChain) << prefix.size() << suffix;
    for (int i = 0; i < kNames; ++i) ASSERT_EQ(table.FindOrClaim(key(i)), i + 1) << key(i).volname;
  }
}

// The names are found by their container, so what they resolve to must be kept up to date.
TEST(VolumeNameTable, ForgettingAContainerForgetsTheNamesThatNowResolveToIt) {
  VolumeNameTable table;
  const auto resolve = [&](const VolumeKey& key, uint32_t cid) {
    ASSERT_EQ(table.FindOrClaim(key), std::nullopt) << key.volname;
    table.Settle(key, cid);
  };
  const VolumeKey a{"a", std::nullopt}, aWest{"a", "west"}, b{"b", std::nullopt},
      moved{"m", std::nullopt}, pending{"p", std::nullopt};
  resolve(a, 7);
  resolve(aWest, 7);
  resolve(b, 8);
  resolve(moved, 7);
  table.AddVolumeEntry("m", 9);
  ASSERT_EQ(table.FindOrClaim(pending), std::nullopt);

  table.RemoveVolumeEntryForCid(7);
  table.RemoveVolumeEntryForCid(0);
  EXPECT_EQ(table.FindOrClaim(b), 8u);
  EXPECT_EQ(table.FindOrClaim(moved), 9u);
  table.Settle(pending, 5);  // Still there, since it was being resolved.
  EXPECT_EQ(table.FindOrClaim(pending), 5u);
  resolve(a, 10);
  resolve(aWest, 11);

  table.RemoveVolumeEntryForCid(9);
  resolve(moved, 12);
  table.RemoveVolume("a");
  table.RemoveVolumeEntryForCid(10);
  table.RemoveVolumeEntryForCid(11);
  resolve(a, 13);
  EXPECT_EQ(table.FindOrClaim(b), 8u);
  EXPECT_EQ(table.FindOrClaim(moved), 12u);
}

}  // namespace
}  // namespace vesk::fs
