/*
 * Tests the cache that maps a container id to the servers holding it, and the tables beneath it. A
 * miss asks the VIZE, puts the servers in order of nearness and keeps the record; readers then get
 * the nearest server and writers the master, until the record expires, is displaced or is dropped
 * after a failure. The fixture's tests go through cache_ and count lookups to tell hits from
 * misses, while the last tests drive ContainerTable and ServerTable directly. Servers are named by
 * number, which is both their loopback host and their port.
 */
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <future>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "fs/client/fileclient/cc/location/container_table.h"
#include "fs/client/fileclient/cc/location/server_table.h"
#include "fs/common/config/topology.h"
#include "fs/common/trace/trace.h"
#include "tests/location/location_fixture.h"
#include "tests/support/allocations/allocations.h"
#include "tests/support/captured_output.h"

namespace vesk::fs {
namespace {

using namespace std::chrono_literals;
using testing::Each;
using testing::ElementsAre;
using vize::ContainerLookupProc;
using vize::ContainerLookupResponse;
using vize::ContainerOnFileServerFailProc;

// The number of containers that fit at once; some tests fill the cache to exactly this point.
constexpr int kEntries = ContainerTable::NumCacheEntries;

class Containers : public LocationTest {
 protected:
  // The members below are initialized before this body runs, so the model already has its servers
  // and container when the cache starts.
  Containers() { Start(); }

  // Caches a container without asking the VIZE.
  void Seed(uint32_t cid) { cache_->AddEntryForCid(cid, standin::Loopback(9), 9, nullptr, false); }

  // Caches so many other containers, whose ids the cluster does not use.
  void SeedOthers(int count) {
    for (int i = 0; i < count; ++i) Seed(nextOther_++);
  }

  // Does what a caller does whose request to a server has failed: it gets a binding and then gives
  // back that binding with its index. Getting the binding looks the container up again if it is
  // not cached, so a Drop() can also start from an empty entry.
  void Drop(uint32_t cid, bool chosenForUpdate, bool isUpdate) {
    int serverId = 0;
    RpcBinding* binding = cache_->GetBinding(cid, chosenForUpdate, &serverId);
    cache_->RemoveServer(cid, binding, isUpdate, serverId);
  }

  const int far_ = AddServer(2, "/dc/r2/a", "far");
  const int near_ = AddServer(3, "/dc/r1/b");
  // The server listed first is the master. Without further changes, a writer therefore gets 2, and
  // a reader gets 3, the nearer one.
  const uint32_t cid_ = AddContainer({far_, near_});
  uint32_t nextOther_ = 1'000'000;
};

TEST_F(Containers, ReadsGoToThisHostThenTheNearestAndUpdatesToTheMaster) {
  // Server 1 shares no part of its topology with the others, yet it comes first because it is on
  // this host.
  const uint32_t cid = AddContainer({far_, near_, AddServer(1, "/x/y")});
  EXPECT_THAT(Servers(cid), ElementsAre(1, 3, 2));
  EXPECT_EQ(Reader(cid), 1);
  EXPECT_EQ(Writer(cid), 2);
  // Container 0 is refused without asking, as the single lookup counted below shows.
  EXPECT_EQ(Reader(0), kNoServer);

  vize::ContainerLookupRequest expected;
  expected.add_containerid(cid);
  expected.mutable_creds()->set_uid(kUid);
  ASSERT_EQ(Lookups(), 1);
  EXPECT_EQ(cluster_.log().Calls(ContainerLookupProc)[0].message, expected.SerializeAsString());
}

TEST_F(Containers, AHitAllocatesNothing) {
  // Fills the entry outside the measured part, since only a hit has to do without allocations.
  ASSERT_EQ(Reader(cid_), 3);
  const auto hit = [&] {
    EXPECT_EQ(Reader(cid_), 3);
    EXPECT_EQ(Writer(cid_), 2);
  };
  EXPECT_EQ(test::AllocationsIn(hit), 0u);
}

TEST_F(Containers, OnlyTheSevenNearestServersCountAndOnlyIfTheyHaveAnAddress) {
  const int nowhere = model_.AddServer({});
  std::vector<int> servers;
  for (int host = 10; host < 18; ++host) servers.push_back(AddServer(host));
  servers.push_back(near_);
  // Nine servers with near_ listed last: it moves to the front, and only six of the others are
  // kept. Neither 10, the first listed, nor 17 is among them.
  EXPECT_THAT(Servers(AddContainer(servers)), ElementsAre(3, 11, 12, 13, 14, 15, 16));
  EXPECT_THAT(Servers(AddContainer({servers[0], nowhere, servers[1]})), ElementsAre(10, 11));

  // Seven servers without an address must not use up the seven places, or the eighth, the only
  // usable one, would be lost.
  std::vector<int> lastOnly(7, nowhere);
  lastOnly.push_back(servers[0]);
  EXPECT_THAT(Servers(AddContainer(lastOnly)), ElementsAre(10));
}

TEST_F(Containers, ServersPastTheSortedOnesAreIgnoredHoweverNearTheyAre) {
  constexpr int kBound = Topology::kMaxSortedServers;
  const auto serverAt = [](uint32_t host, const char* topology) {
    Server server;
    IPAddress* address = server.add_ips();
    address->set_host(standin::Loopback(host));
    address->set_port(static_cast<uint16_t>(host));
    if (topology != nullptr) server.set_topology(topology);
    return server;
  };
  // Some 2.4 MB, of which the only server in the client's rack comes just past the bound.
  const uint32_t cid = nextOther_++;
  vize::ContainerInfo huge;
  // Server 4 goes to index 1023, the last one that is sorted, and comes out first because its
  // topology is known. Server 5 goes to index 1024 and would come before it if it counted. The
  // remaining places go to copies of server 6, which has no topology.
  for (int i = 0; i < 100'000; ++i) *huge.add_aservers() = serverAt(6, nullptr);
  *huge.mutable_aservers(kBound - 1) = serverAt(4, "/dc/r2/h");
  *huge.mutable_aservers(kBound) = serverAt(5, "/dc/r1/h");
  const test::CapturedStderr log;
  ASSERT_EQ(GT.Initialize(kDefaultTraceBufferSize, GTraceMode::DEFAULT, true, nullptr, 0, 1), 0);
  ASSERT_NE(cache_->AddContainerInfo(cid, huge, false, nullptr), nullptr);
  EXPECT_THAT(Servers(cid), ElementsAre(4, 6, 6, 6, 6, 6, 6));
  EXPECT_TRUE(log.Contains("100000 servers, ignoring all after the first 1024")) << log.Text();

  // Nor is a record whose only server with an address comes too late placed at all.
  const uint32_t addressless = nextOther_++;
  vize::ContainerInfo lateAddress;
  // Fills all the sorted places with servers that have no address, so that the usable one lands at
  // index 1024.
  for (int i = 0; i < kBound; ++i) lateAddress.add_aservers();
  *lateAddress.add_aservers() = serverAt(4, nullptr);
  EXPECT_EQ(cache_->AddContainerInfo(addressless, lateAddress, false, nullptr), nullptr);
  EXPECT_EQ(cache_->NumFileServers(addressless), 0);
}

TEST_F(Containers, AnUnusableReplyFailsTheFillAndCachesNothing) {
  // Replies with no container, with no master, with no servers, and with servers that have no
  // address.
  void (*const edits[])(ContainerLookupResponse&) = {
      [](auto& reply) { reply.clear_containers(); },
      [](auto& reply) { reply.mutable_containers(0)->clear_mserver(); },
      [](auto& reply) { reply.mutable_containers(0)->clear_aservers(); },
      [](auto& reply) {
        for (Server& server : *reply.mutable_containers(0)->mutable_aservers()) server.clear_ips();
      }};
  for (const auto edit : edits) {
    // Changes one reply only. Each round must therefore ask anew, and the unchanged reply at the
    // end shows that no failure was remembered.
    cluster_.On(ContainerLookupProc).Once().EditReply<ContainerLookupResponse>(edit);
    EXPECT_EQ(Writer(cid_), kNoServer);
    EXPECT_EQ(cache_->NumFileServers(cid_), 0);
  }
  EXPECT_EQ(Writer(cid_), 2);

  vize::ContainerInfo addressless;
  addressless.add_aservers();
  // A useless record that is handed in directly is refused, too, and does not displace the good
  // one already cached.
  EXPECT_EQ(cache_->AddContainerInfo(cid_, addressless, false, nullptr), nullptr);
  EXPECT_EQ(cache_->NumFileServers(cid_), 2);
}

TEST_F(Containers, TheKeyIsTheIdAskedForAndAMirrorIsToldByPresenceAlone) {
  cluster_.On(ContainerLookupProc).EditReply<ContainerLookupResponse>([](auto& reply) {
    reply.mutable_containers(0)->set_containerid(77);
    // The field is set, though to 0. That it is there makes the container a mirror, whatever its
    // value.
    reply.mutable_containers(0)->set_mirrorcontainer(0);
  });
  EXPECT_EQ(Reader(cid_), 3);
  EXPECT_TRUE(cache_->IsSnapOrMirror(cid_));
  EXPECT_EQ(cache_->NumFileServers(77), 0);
  EXPECT_FALSE(cache_->IsSnapOrMirror(rootCid_));
}

TEST_F(Containers, ThreadsThatMissTogetherShareOneLookup) {
  // The held reply keeps the entry in the state of being filled while the other threads arrive, so
  // they have to wait for it instead of finding it ready.
  const auto held = cluster_.On(ContainerLookupProc).Once().Hold();
  EXPECT_THAT(AskTogether(32, held, [&] { return Reader(cid_); }), Each(3));
  EXPECT_EQ(Lookups(), 1);
}

TEST_F(Containers, AFailedFillFailsOnlyItsOwnThread) {
  cluster_.On(ContainerLookupProc).Once().Status(ENOENT);
  const auto held = cluster_.On(ContainerLookupProc).Once().Hold();
  const auto results = AskTogether(32, held, [&] { return Reader(cid_); });
  // The thread whose own lookup failed gets no server. One of those waiting then asks again, and
  // its answer serves all 31, which makes two lookups.
  EXPECT_EQ(std::count(results.begin(), results.end(), kNoServer), 1);
  EXPECT_EQ(std::count(results.begin(), results.end(), 3), 31);
  EXPECT_EQ(Lookups(), 2);
}

TEST_F(Containers, AnUpdateAsksAgainForAContainerThatWasCachedWithoutMaster) {
  const uint32_t cid = model_.AddContainer({.servers = {far_}});
  const uint32_t pinned = model_.AddContainer({.servers = {far_}});
  const uint32_t snapshot = model_.AddContainer({.servers = {far_}, .is_snapshot = true});
  for (const uint32_t each : {cid, pinned, snapshot}) {
    EXPECT_EQ(Reader(each), 2);
    // The VIZE now knows a master that the cached records lack, so what a writer gets tells
    // whether it asked again.
    model_.MoveMaster(each, near_);
  }
  cache_->setNoDelete(pinned, true);

  EXPECT_EQ(Writer(cid), 3);
  EXPECT_EQ(Writer(pinned), kNoServer);
  EXPECT_EQ(Writer(snapshot), kNoServer);
  EXPECT_TRUE(cache_->IsSnapOrMirror(snapshot));
  // Three lookups for the reads and one more for the writer of cid. The pinned container and the
  // snapshot are refused without asking.
  EXPECT_EQ(Lookups(), 4);
}

TEST_F(Containers, ALocationExpiresTheSecondAfterItsLifetimeUnlessPinned) {
  SetExpireCidCacheInSecs(10);
  const uint32_t pinned = AddContainer({far_});
  Reader(cid_);
  Reader(pinned);
  cache_->setNoDelete(pinned, true);

  // At an age of exactly 10 seconds the location still answers; one second later it is looked up
  // again, but the pinned one is not.
  clock_.Advance(10s);
  Reader(cid_);
  EXPECT_EQ(Lookups(), 2);
  clock_.Advance(1s);
  Reader(cid_);
  Reader(pinned);
  EXPECT_EQ(Lookups(), 3);
  // The root container has expired as well, and counting servers does not look it up again.
  EXPECT_EQ(cache_->NumFileServers(rootCid_), 0);

  clock_.Advance(20s);
  // Both values mean that nothing expires. By now the record of cid_ is 20 seconds old and would
  // be gone after 10, but it counts again as soon as the limit is lifted.
  for (const unsigned endless : {0u, UINT_MAX}) {
    SetExpireCidCacheInSecs(endless);
    EXPECT_EQ(cache_->NumFileServers(cid_), 2) << endless;
  }
}

TEST_F(Containers, TheLeastRecentlyUsedLocationMakesRoomEvenIfPinned) {
  Reader(cid_);
  cache_->setNoDelete(cid_, true);
  for (int round = 0; round < 2; ++round) {
    // With cid_ this makes exactly as many containers as fit. Reading cid_ after each round makes
    // it the latest used, so the next round displaces the others and not it.
    SeedOthers(kEntries - 1);
    Reader(cid_);
  }
  EXPECT_EQ(Lookups(), 1);

  // One container more than fit alongside cid_, which is now the least recently used, so it goes
  // in spite of its pin and the next read needs a second lookup.
  SeedOthers(kEntries);
  EXPECT_EQ(Reader(nextOther_ - 1), 9);
  EXPECT_EQ(Reader(cid_), 3);
  EXPECT_EQ(Lookups(), 2);
}

TEST_F(Containers, AnEntryBeingFilledDoesNotAnswerForItsFormerContainer) {
  const uint32_t snapshot = model_.AddContainer({.servers = {far_}, .is_snapshot = true});
  Reader(snapshot);
  cache_->RemoveEntryForCid(snapshot);  // So its entry is the next to be used.

  auto held = cluster_.On(ContainerLookupProc).Hold();
  // The read cannot return before the reply is released, so it runs in a thread of its own.
  auto reader = std::async(std::launch::async, [&] { return Reader(cid_); });
  // Only once the lookup has reached the VIZE is the reused entry certain to be in the middle of
  // its fill. Its former snapshot flag and server must not show through then.
  EXPECT_TRUE(held.WaitForHits(1));
  EXPECT_FALSE(cache_->IsSnapOrMirror(cid_));
  EXPECT_EQ(cache_->NumFileServers(cid_), 0);
  held.Release();
  EXPECT_EQ(reader.get(), 3);
}

TEST_F(Containers, AContainerIsForgottenWithItsLastServerOrWithItsMasterInAnUpdate) {
  // A failed read takes out just the server concerned, even if it is the master; server 3 stays.
  Drop(cid_, /*chosenForUpdate=*/true, /*isUpdate=*/false);
  EXPECT_THAT(Servers(cid_), ElementsAre(3));
  Drop(cid_, false, false);
  EXPECT_EQ(cache_->NumFileServers(cid_), 0);

  // Looks the forgotten container up again and then drops server 3. That is not the master, so
  // even as an update this removes only the one server.
  Drop(cid_, false, true);
  EXPECT_THAT(Servers(cid_), ElementsAre(2));
  cache_->RemoveEntryForCid(cid_);
  // When an update fails at the master, the whole record goes, although server 3 would be left.
  Drop(cid_, true, true);
  EXPECT_EQ(cache_->NumFileServers(cid_), 0);
}

TEST_F(Containers, APinnedLocationIgnoresRemovalsButNotANewRecord) {
  Reader(cid_);
  cache_->setNoDelete(cid_, true);
  Drop(cid_, true, true);
  cache_->RemoveEntryForCid(cid_);
  EXPECT_EQ(cache_->NumFileServers(cid_), 2);

  const uint32_t ips[] = {standin::Loopback(5), standin::Loopback(1)};
  const uint16_t ports[] = {5, 1};
  // The new record replaces both servers despite the pin. The binding returned is that of the
  // first address given, 5, while readers get this host, 1, before it.
  EXPECT_EQ(cache_->AddEntriesForCid(cid_, 2, ips, ports, true)->port(), 5);
  EXPECT_THAT(Servers(cid_), ElementsAre(1, 5));
}

TEST_F(Containers, CachesThatShareBindingsKeepTheirOwnServerIndexes) {
  EXPECT_EQ(Writer(cid_), 2);
  CidCache other(nullptr);
  // The second cache stores an index of its own for server 2, whose binding both caches share. The
  // first cache must go on finding its own index, the same for both of its containers.
  other.AddEntryForCid(1, standin::Loopback(2), 2, nullptr, false);

  const uint32_t second = AddContainer({far_});
  int firstId = 0, secondId = 0;
  const RpcBinding* binding = cache_->GetBinding(cid_, true, &firstId);
  EXPECT_EQ(cache_->GetBinding(second, true, &secondId), binding);
  EXPECT_EQ(firstId, secondId);
}

TEST_F(Containers, HostNamesAreListedWhereKnownAndOutliveTheirReplacement) {
  // Starts with an entry to show that the call appends and does not clear the list.
  std::vector<std::string> names{"kept"};
  std::vector<uint16_t> ports;
  const char* master = nullptr;
  uint16_t masterPort = 0;
  Seed(7);
  ASSERT_EQ(cache_->GetHostsPortsForCid(7, &names, &ports, &master, &masterPort), 0);
  EXPECT_EQ(master, nullptr);
  EXPECT_EQ(masterPort, 9);

  ASSERT_EQ(cache_->GetHostsPortsForCid(cid_, &names, &ports, &master, &masterPort), 0);
  // Server 3 was added without a host name, so neither a name nor a port is listed for it.
  EXPECT_THAT(names, ElementsAre("kept", "far"));
  EXPECT_THAT(ports, ElementsAre(2));

  // Gives server 2 a new name by way of another container. The pointer handed out earlier must
  // still read "far", while a new call for cid_ finds the new name.
  cache_->AddEntryForCid(8, standin::Loopback(2), 2, "renamed", false);
  EXPECT_STREQ(master, "far");
  ASSERT_EQ(cache_->GetHostsPortsForCid(cid_, nullptr, nullptr, &master, nullptr), 0);
  EXPECT_STREQ(master, "renamed");

  std::vector<uint64_t> peers;
  EXPECT_EQ(cache_->GetIpPortsForCid(999, &peers), -1);
  EXPECT_EQ(cache_->GetHostsPortsForCid(999, &names, &ports, nullptr, nullptr), -1);
}

TEST_F(Containers, AReportOfTheMasterBringsItsSuccessorWithoutALookup) {
  EXPECT_EQ(ReportMaster(cid_), 0);
  EXPECT_EQ(Writer(cid_), 3);
  // The only lookup is the one that first placed the container: the successor, server 3, came with
  // the reply to the report.
  EXPECT_EQ(Lookups(), 1);

  vize::ContainerOnFileServerFailRequest expected;
  expected.set_containerid(cid_);
  expected.mutable_fileserver()->set_host(standin::Loopback(2));
  expected.mutable_fileserver()->set_port(2);
  expected.mutable_creds()->set_uid(kUid);
  EXPECT_EQ(cluster_.log().Calls(ContainerOnFileServerFailProc).at(0).message,
            expected.SerializeAsString());
}

TEST_F(Containers, AReportNamesTheNewMasterEvenIfItsRecordIsOfNoUse) {
  // The trace level is global to the process, so it is saved here and put back for the tests that
  // follow.
  const uint8_t level = ModuleInfo[Module::Cidcache].level;
  ModuleInfo[Module::Cidcache].SetLevel(TraceLevel::Debug);
  const test::CapturedStderr log;
  ASSERT_EQ(GT.Initialize(kDefaultTraceBufferSize, GTraceMode::CONTINUOUS, true, nullptr, 0, 1), 0);
  GT.SetMode(GTraceMode::CONTINUOUS);
  // Without servers the record in the reply cannot be cached, and the container ends up unknown.
  // The report still succeeds, and the trace still names the new master, server 3.
  cluster_.On(ContainerOnFileServerFailProc)
      .Once()
      .EditReply<vize::ContainerOnFileServerFailResponse>(
          [](auto& reply) { reply.mutable_container()->clear_aservers(); });

  EXPECT_EQ(ReportMaster(cid_), 0);
  EXPECT_EQ(cache_->NumFileServers(cid_), 0);
  ModuleInfo[Module::Cidcache].SetLevel(level);
  EXPECT_TRUE(log.Contains("allocated new master: 127.0.0.3:3")) << log.Text();
}

TEST_F(Containers, AReportKeepsTheServerOnlyIfTheVizeSaysToTryItAgain) {
  // EAGAIN counts as success and leaves both servers in place. With any other status, such as the
  // EPERM below, the error is returned and the container is forgotten.
  cluster_.On(ContainerOnFileServerFailProc).Once().Status(EAGAIN);
  EXPECT_EQ(ReportMaster(cid_), 0);
  EXPECT_EQ(cache_->NumFileServers(cid_), 2);

  cluster_.On(ContainerOnFileServerFailProc).Once().Status(EPERM);
  EXPECT_EQ(ReportMaster(cid_), EPERM);
  EXPECT_EQ(cache_->NumFileServers(cid_), 0);
}

TEST_F(Containers, DirectModeKnowsItsRootAndFailsAtOnceForTheRest) {
  DisableHardMount(true);
  cache_ = std::make_unique<CidCache>(nullptr);
  // The root container and its server are given here, so writing to 77 needs no lookup.
  ASSERT_EQ(cache_->Init(77, standin::Loopback(5), 5, nullptr, &rootCid_, &owner_, false), 0);
  EXPECT_EQ(rootCid_, 77u);
  EXPECT_TRUE(cache_->isHardMount());
  EXPECT_EQ(Writer(77), 5);

  EXPECT_EQ(Reader(78), kNoServer);
  EXPECT_EQ(cache_->GetCidForVolume("v", VolLinkAttrTypeDefault, &rootCid_, nullptr), ECONNRESET);
  EXPECT_EQ(ReportMaster(77), ECONNRESET);
  EXPECT_EQ(cache_->NumFileServers(77), 0);
  // The failures above must come at once, without the pauses of a retry.
  EXPECT_THAT(PausesInSeconds(), ElementsAre());
}

TEST_F(Containers, ManyThreadsMayMixAllOperationsOnMoreContainersThanFit) {
  std::vector<uint32_t> cids(5000);
  for (uint32_t& cid : cids) cid = AddContainer({far_, near_});
  const uint32_t volumeRoot = model_.AddVolume("v").root_container;
  // Starts the threads on a cache that is already full, so that they displace entries from the
  // beginning.
  for (const uint32_t cid : cids) Seed(cid);

  const auto work = [&](unsigned seed) {
    std::minstd_rand random(seed);
    for (int step = 0; step < 100; ++step) {
      // Even steps pick among just three containers, so that threads meet on the same entry; odd
      // steps pick among all 5000, so that entries are displaced meanwhile.
      const uint32_t cid = cids[random() % (step % 2 == 0 ? 3 : cids.size())];
      // Two of the six values fall to the default, so about a third of the steps are reads. The
      // order of the threads is open, so each operation is checked only for succeeding, not for
      // which server it finds.
      switch (random() % 6) {
        case 0:
          cache_->RemoveEntryForCid(step % 4 == 0 ? volumeRoot : cid);
          break;
        case 1:
          Drop(cid, true, true);
          break;
        case 2:
          EXPECT_EQ(ReportMaster(cid), 0);
          break;
        case 3:
          EXPECT_EQ(Resolve("v"), volumeRoot);
          break;
        default:
          EXPECT_NE(Reader(cid), kNoServer);
      }
    }
  };
  // The threads are joined when this goes out of scope, before the variables that work refers to.
  std::vector<std::jthread> threads;
  for (unsigned seed = 1; seed <= 16; ++seed) threads.emplace_back(work, seed);
}

TEST(ContainerTable, IdsThatShareAResidueOfTheChainCountSpreadOverTheChains) {
  // The chain depends on a secret. Of 10^8 random secrets, one put 12 of these ids in one chain,
  // and none more.
  constexpr int kMostInOneChain = 11;
  std::map<uint32_t, int> chains;
  // All these ids are multiples of the chain count, so taking the remainder would put every one of
  // them in chain 0.
  for (uint32_t i = 0; i < kEntries; ++i)
    ++chains[ContainerTable::CidBucket(i * ContainerTable::CidTabSz)];
  for (const auto& [chain, cids] : chains) EXPECT_LE(cids, kMostInOneChain) << chain;
}

TEST(ContainerTable, AMissWaitsForRoomWhileEveryEntryIsBeingFilled) {
  const ClusterBinder binder(nullptr);
  std::unique_ptr<ContainerTable> table;
  std::future<bool> latecomer;
  // Each fill starts the next, so one thread ties up all the entries.
  const auto fetch = [&](uint32_t cid, bool, vize::ContainerInfo* cinfo) {
    // Asking for 1 fetches 1, which asks for 2, and so on up to kEntries. At that depth no fill
    // has finished and every entry is taken.
    if (cid < kEntries) {
      EXPECT_TRUE(table->GetLocation(cid + 1));
    } else if (cid == kEntries) {
      // The wait must happen in another thread: this one holds all the entries, so it would be
      // waiting for itself.
      latecomer = std::async(std::launch::async,
                             [&] { return table->GetLocation(kEntries + 1).has_value(); });
      EXPECT_EQ(latecomer.wait_for(20ms), std::future_status::timeout);
    }
    cinfo->add_aservers()->add_ips()->set_host(standin::Loopback(2));
    return true;
  };
  table = std::make_unique<ContainerTable>(binder, fetch);
  EXPECT_TRUE(table->GetLocation(1));
  // The nested fills have finished by now, so the latecomer has found room.
  EXPECT_TRUE(latecomer.get());
}

// How the thread that fills an entry may leave before it has an answer: by an allocation that
// fails, or by the unwinding of its exit inside the lookup, as a cancellation there unwinds it.
enum class CutShort { kByBadAlloc, kByThreadExit };

// PrintToString() uses this for the names of the test instances, which may contain only letters,
// digits and underscores.
void PrintTo(CutShort how, std::ostream* out) {
  *out << (how == CutShort::kByBadAlloc ? "ByBadAlloc" : "ByThreadExit");
}

// The parameter selects how the first fetch ends; everything after it must go the same way for
// both.
class CutShortFills : public testing::TestWithParam<CutShort> {};

// The entry is no longer taken for one being filled, so that the next caller asks again.
TEST_P(CutShortFills, LeaveTheContainerToBeLookedUpByTheNextCaller) {
  constexpr uint32_t kCid = 7;
  const ClusterBinder binder(nullptr);
  std::atomic<int> fetches = 0;
  const auto fetch = [&](uint32_t, bool, vize::ContainerInfo* cinfo) {
    // Only the first fetch is cut short, so the second caller gets a proper answer if it is
    // allowed to ask.
    if (fetches++ == 0) {
      if (GetParam() == CutShort::kByBadAlloc) throw std::bad_alloc();
      pthread_exit(nullptr);
    }
    cinfo->add_aservers()->add_ips()->set_host(standin::Loopback(2));
    return true;
  };
  // Shared with the later caller, which is left behind if it never returns.
  const auto table = std::make_shared<ContainerTable>(binder, fetch);
  // pthread_exit() ends the thread that calls it, so the first fill needs a thread of its own.
  // Only bad_alloc is caught: with glibc, a handler for everything that did not rethrow would stop
  // the unwinding of the exit and abort the process.
  std::thread([&table] {
    try {
      (void)table->GetLocation(kCid);
    } catch (const std::bad_alloc&) {
    }
  }).join();
  ASSERT_EQ(fetches.load(), 1);

  std::promise<bool> found;
  // Has to be taken before the promise moves into the thread.
  std::future<bool> later = found.get_future();
  // Detached, because joining a thread whose call never returns would hang the test instead of
  // failing it.
  std::thread([table, found = std::move(found)]() mutable {
    found.set_value(table->GetLocation(kCid).has_value());
  }).detach();
  // Must be an ASSERT, since get() would otherwise wait without limit for an answer that is not
  // coming.
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(later.get());
  EXPECT_EQ(fetches.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(ContainerTable, CutShortFills,
                         testing::Values(CutShort::kByBadAlloc, CutShort::kByThreadExit),
                         [](const testing::TestParamInfo<CutShort>& info) {
                           return testing::PrintToString(info.param);
                         });

// As many servers as only a faulty VIZE would name.
TEST(ServerTable, AServerPastThe65536thIsKnownByTheIndexItRemembers) {
  // Four more than 16 bits can count, so an index cut to that width would come out wrong for the
  // last servers.
  constexpr int kServers = 65'536 + 4;
  const ClusterBinder binder(nullptr);
  ServerTable table;
  std::vector<RpcBinding*> bindings;
  for (int i = 0; i < kServers; ++i) {
    bindings.push_back(binder.GetBindingTo(standin::Loopback(2) + i, 7));
    ASSERT_EQ(table.AddServer(bindings.back(), Server()), i + 1);
  }
  // These eight have the indexes 65533 to 65540 and so lie on both sides of 65536. Adding a known
  // server again must return its old index.
  for (int i = kServers - 8; i < kServers; ++i) {
    EXPECT_EQ(bindings[i]->serverIdx, i + 1);
    EXPECT_EQ(table.Find(bindings[i]), i + 1);
    EXPECT_EQ(table.AddServer(bindings[i], Server()), i + 1);
  }
}

TEST(ServerTable, TablesThatShareBindingsEachKeepTheirOwnIndexes) {
  constexpr int kServers = 100;
  const ClusterBinder binder(nullptr);
  ServerTable forward, backward;
  std::vector<RpcBinding*> bindings;
  for (int i = 0; i < kServers; ++i) {
    bindings.push_back(binder.GetBindingTo(standin::Loopback(2) + i, 8));
  }
  for (int i = 0; i < kServers; ++i) {
    EXPECT_EQ(forward.AddServer(bindings[i], Server()), i + 1);
    // The second table gets the bindings in reverse: the first binding has index 1 in forward and
    // 100 in backward. A binding remembers a single index, so a table cannot simply believe the
    // one it finds there.
    EXPECT_EQ(backward.AddServer(bindings[kServers - 1 - i], Server()), i + 1);
  }
  for (int i = 0; i < kServers; ++i) {
    EXPECT_EQ(forward.Find(bindings[i]), i + 1);
    EXPECT_EQ(backward.Find(bindings[i]), kServers - i);
    EXPECT_EQ(forward.AddServer(bindings[i], Server()), i + 1);
  }
  // One address past those added: a server that neither table has seen must not be found.
  EXPECT_EQ(forward.Find(binder.GetBindingTo(standin::Loopback(2) + kServers, 8)),
            ServerTable::kNoServer);
}

}  // namespace
}  // namespace vesk::fs
