#include "tests/location/location_fixture.h"

namespace vesk::fs {
namespace {

using vize::ClusterInfoProc;
using vize::ClusterInfoResponse;

class Queries : public LocationTest {
 protected:
  Queries() { Start(); }
};

TEST_F(Queries, AListOfContainersComesInOrderAndIsNotCached) {
  const uint32_t cids[] = {AddContainer({AddServer(2)}), rootCid_};
  vize::ContainerLookupResponse reply;
  ASSERT_EQ(cache_->getContainerInfo(cids, 2, &reply), 0);
  ASSERT_EQ(reply.containers_size(), 2);
  EXPECT_EQ(reply.containers(0).containerid(), static_cast<int>(cids[0]));
  EXPECT_EQ(cache_->NumFileServers(cids[0]), 0);
}

TEST_F(Queries, OnlyAMountedVolumeHasAMountPoint) {
  FidMsg mountPoint;
  bool isRoot = false;
  const uint32_t rootId = model_.FindVolume(standin::kRootVolume)->id;
  EXPECT_EQ(cache_->GetVolumeMountPoint(rootId, &mountPoint, &isRoot), 0);
  EXPECT_TRUE(isRoot);

  const uint32_t id = model_.AddVolume("v").id;
  EXPECT_EQ(cache_->GetVolumeMountPoint(id, &mountPoint, &isRoot), -ENOENT);

  model_.EditVolume("v", [](auto& volume) {
    volume.mounted = true;
    volume.mount_point.set_cinum(33);
  });
  EXPECT_EQ(cache_->GetVolumeMountPoint(id, &mountPoint, &isRoot), 0);
  EXPECT_EQ(mountPoint.cinum(), 33u);
  EXPECT_FALSE(isRoot);
}

TEST_F(Queries, ASnapshotIsRemovedUnderTheGivenIdentity) {
  standin::Snapshot snapshot{.name = "s"};
  model_.AddSnapshot(&snapshot);
  const CredentialsMsg user = standin::User(12, {34});
  EXPECT_EQ(cache_->DeleteSnapshot(snapshot.id, &user), 0);
  EXPECT_EQ(cache_->DeleteSnapshot(snapshot.id, &user), ENOENT);
  const auto sent = cluster_.log().Requests<vize::SnapshotRemoveRequest>(vize::SnapshotRemoveProc);
  EXPECT_EQ(sent.at(0).creds().SerializeAsString(), user.SerializeAsString());
}

TEST_F(Queries, ClusterFiguresComeInBytesAndOnlyWhenReported) {
  cache_->getDiskStatus(nullptr, nullptr);
  EXPECT_EQ(cluster_.log().Count(), 0);
  EXPECT_EQ(cache_->getZkConnectString(), model_.settings().connect_string);

  uint64_t capacity = 1, used = 1;
  cache_->getDiskStatus(nullptr, &used);
  EXPECT_EQ(used, model_.settings().used_mb << 20);

  used = 1;
  cluster_.On(ClusterInfoProc).EditReply<ClusterInfoResponse>([](auto& reply) {
    reply.Clear();
    reply.set_clustercapacitysizemb(3);
  });
  cache_->getDiskStatus(&capacity, &used);
  EXPECT_EQ(capacity, 3'145'728u);
  EXPECT_EQ(used, 1u);
  EXPECT_EQ(cache_->getZkConnectString(), std::nullopt);
}

TEST_F(Queries, TheFieldsOfAFailedReplyAreIgnored) {
  cluster_.On(ClusterInfoProc).EditReply<ClusterInfoResponse>([](auto& reply) {
    reply.set_status(EPERM);
  });
  uint64_t capacity = 1;
  cache_->getDiskStatus(&capacity, nullptr);
  EXPECT_EQ(capacity, 1u);
  EXPECT_EQ(cache_->getZkConnectString(), std::nullopt);
}

}  // namespace
}  // namespace vesk::fs
