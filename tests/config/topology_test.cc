/*
 * Checks how Topology measures the distance between two paths, orders servers by it, and prunes
 * and orders the mirrors in a lookup reply. Expected orders are exact, so even the way ties fall
 * is pinned down. The shuffle of the nearest servers is predicted by seeding the host's generator
 * with the second at which the clock is held. The mirror tests go through one helper, which
 * numbers containers and volumes alike so that the ids show where each pair went.
 */
#include "fs/common/config/topology.h"

#include <gmock/gmock.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fs/proto/vize.pb.h"
#include "tests/support/held_clock.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;

TEST(Topology, DistanceIsTheClimbToACommonAncestor) {
  // The distance counts the levels climbed from the first path: /a/b/c to /a/x/y meets at /a, two
  // levels up. Names compare whole, so /a/b and /a/bc share just /a. A path without a leading
  // slash gives 1000.
  const struct {
    const char* from;
    const char* to;
    int distance;
  } cases[] = {{"/a/b", "/a/b", 0}, {"/a", "/a/b/c", 0},     {"/a/b/c", "/a", 2},
               {"/a/b", "/c", 2},   {"/a/b/c", "/a/b/d", 1}, {"/a/b/c", "/a/x/y", 2},
               {"/", "/a", 1},      {"/a/b", "/a/bc", 1},    {"/a/bc/d", "/a/b", 2},
               {"/a/b", "/", 2},    {"", "/a", 1000},        {"/a", "a", 1000}};
  for (const auto& c : cases) {
    EXPECT_EQ(Topology::GetDistance(c.from, c.to), c.distance) << c.from << " to " << c.to;
  }
}

TEST(Topology, TheSortIsUnstableAndLeavesUnknownDistancesUnshuffled) {
  std::vector distance{2, 2, 1}, index{0, 1, 2};
  // Entry 2 is alone at distance 1, so the shuffle has nothing to reorder. A stable sort would
  // give 2, 0, 1.
  Topology::SortAndShuffle(distance, index);
  EXPECT_THAT(distance, ElementsAre(1, 2, 2));
  EXPECT_THAT(index, ElementsAre(2, 1, 0));

  std::vector unknown(6, 1000), unmoved{0, 1, 2, 3, 4, 5};
  Topology::SortAndShuffle(unknown, unmoved);
  EXPECT_THAT(unmoved, ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(Topology, ShufflesTheNearestAsLrand48WouldWithoutUsingIt) {
  for (long second = 1'700'000'000; second < 1'700'000'008; ++second) {
    const test::HeldClock clock{std::chrono::seconds(second)};
    srand48(second);
    const long hostsFirstDraw = lrand48();

    std::vector expected{0, 1, 2, 3, 4};
    srand48(second);
    // The four entries at distance 1 change places and the fifth stays. The draw is taken modulo 4
    // at each step, not modulo i + 1, and the steps run downwards; either change would give
    // another order.
    for (int i = 3; i >= 0; --i) std::swap(expected[i], expected[lrand48() % 4]);

    std::vector distance{1, 1, 1, 1, 2}, index{0, 1, 2, 3, 4};
    // Seeded afresh, the host's generator must still yield its first draw after the call, which it
    // would not if the sort had drawn from it or reseeded it.
    srand48(second);
    Topology::SortAndShuffle(distance, index);
    EXPECT_EQ(index, expected);
    EXPECT_EQ(lrand48(), hostsFirstDraw);
  }
}

TEST(Topology, NoServerIsLostHoweverDeepTheClientLies) {
  vize::ContainerInfo cinfo;
  cinfo.add_aservers()->set_topology("/x");
  cinfo.add_aservers()->set_topology("/y");
  std::string deep;
  // One level more than InvalidDistance, so the climb to the root is longer than the value that
  // marks an unknown distance.
  for (int level = 0; level <= Topology::InvalDistance; ++level) deep += "/a";
  Topology::SortActiveServers(&cinfo, deep);
  EXPECT_EQ(cinfo.aservers_size(), 2);
}

struct Mirror {
  std::optional<uint64_t> syncedMillis;
  const char* topology;
};

// The positions of the mirrors that remain, in their new order.
std::vector<int> SortMirrors(const std::vector<Mirror>& mirrors, int extraContainers = 0) {
  vize::ContainerRootLookupResponse reply;
  for (int i = 0; i < std::ssize(mirrors) + extraContainers; ++i) {
    reply.add_mirrorcontainers()->set_containerid(i);
  }
  for (const Mirror& mirror : mirrors) {
    vize::VolumeProperties* volume = reply.add_mirrorvolprops();
    // The id is the volume's index, matching the container at the same position.
    volume->set_rootcontainerid(reply.mirrorvolprops_size() - 1);
    volume->mutable_topology()->set_topologyrestricted(mirror.topology);
    if (mirror.syncedMillis) {
      volume->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(*mirror.syncedMillis);
    }
  }
  Topology::SortMirrorContainers(&reply, "/dc/r1/c");

  std::vector<int> order;
  for (const auto& container : reply.mirrorcontainers()) order.push_back(container.containerid());
  EXPECT_EQ(reply.mirrorvolprops_size() + extraContainers, reply.mirrorcontainers_size());
  for (int i = 0; i < reply.mirrorvolprops_size(); ++i) {
    EXPECT_EQ(reply.mirrorvolprops(i).rootcontainerid(), order.at(i));
  }
  return order;
}

TEST(Topology, DropsMirrorsMoreThanAnHourBehindTheNewest) {
  // The limit is 3,600,000 ms: 6,400,000 is exactly that far behind 10,000,000 and stays, one
  // millisecond more is dropped, and so is a mirror without a time. Of the two left, /dc/r2 is
  // nearer to the client.
  EXPECT_THAT(SortMirrors({{10'000'000, "/x"},
                           {6'400'000, "/dc/r2"},
                           {6'399'999, "/dc/r1"},
                           {std::nullopt, "/dc/r1"}}),
              ElementsAre(1, 0));
}

TEST(Topology, KeepsAllMirrorsWhenTheAgeLimitIsNegative) {
  EXPECT_THAT(SortMirrors({{1000, "/x"}, {std::nullopt, "/dc/r1"}}), ElementsAre(1, 0));
  // A time of 2^63 does not fit a signed 64-bit number. Both mirrors stay, in the order given,
  // although the second is nearer.
  EXPECT_THAT(SortMirrors({{1ull << 63, "/x"}, {1ull << 63, "/dc/r1"}}), ElementsAre(0, 1));
}

TEST(Topology, MirrorsPastTheSortedOnesAreIgnoredHoweverNearTheyAre) {
  std::vector<Mirror> mirrors(100'000, {1, ""});
  mirrors[Topology::kMaxSortedServers - 1].topology = "/dc/r2";
  mirrors[Topology::kMaxSortedServers].topology = "/dc/r1";
  const std::vector<int> order = SortMirrors(mirrors);
  ASSERT_EQ(std::ssize(order), Topology::kMaxSortedServers);
  EXPECT_EQ(order.front(), Topology::kMaxSortedServers - 1);
}

TEST(Topology, LeavesMirrorListsOfDifferentLengthsAlone) {
  // With three containers and two volumes the positions no longer pair up, so even mirror 0, far
  // behind mirror 1, is kept.
  EXPECT_THAT(SortMirrors({{1, "/x"}, {10'000'000, "/dc/r1"}}, 1), ElementsAre(0, 1, 2));
}

}  // namespace
}  // namespace vesk::fs
