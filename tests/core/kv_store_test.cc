/*
 * Drives key-value scans, lookups and store creation through the client against a simulated
 * cluster, and checks both what the caller gets and what was sent. The store holds ten keys and
 * each reply carries at most four, so a whole scan takes three requests. Between requests the
 * reply's cookie names the key to go on from, and the later tests spoil statuses and cookies to
 * see where a scan stops. A failed scan still leaves the keys it had gathered in the shared list.
 */
#include <gmock/gmock.h>

#include <atomic>

#include "tests/core/namespace_fixture.h"

namespace vesk::fs {
namespace {

using testing::ElementsAre;
using testing::SizeIs;

KvStoreKey IntKey(uint32_t number) {
  KvStoreKey key;
  key.set_type(UintKey);
  key.set_intkey(number);
  return key;
}

// The keys 0 to 9, in batches of four.
class Store : public NamespaceTest {
 protected:
  Store() {
    for (uint32_t i = 0; i < 10; ++i) files.Put(store, IntKey(i), "value " + std::to_string(i));
    // The batches are 0 to 3, 4 to 7 and 8 to 9. The call numbers given to Nth and the expected
    // sizes below rest on this split.
    cluster.switches().scan_batch = 4;
  }

  // Returns what the list holds even when an error is expected, so a test can see how far a failed
  // scan came.
  std::vector<uint32_t> Scan(const KvStoreKey* start, int maxKeys, int expected = 0) {
    EXPECT_EQ(client->ScanKV(store, "/store", start, nullptr, maxKeys, &list), expected);
    std::vector<uint32_t> keys;
    for (const KvMsg& entry : list.entries()) keys.push_back(entry.key().intkey());
    return keys;
  }

  const FidMsg store = files.MakeStore("/store", UintKey);
  KvList list;
};

TEST_F(Store, IsCreatedOnlyWithAKnownKeyType) {
  VesClntFileAttr fattr = WithMode(0600);
  fattr.keytype = 4;
  EXPECT_EQ(client->CreateKvStore(root, "new", fattr), EINVAL);
  EXPECT_EQ(FileServerCalls(), 0);

  fattr.keytype = VarKey;
  ASSERT_EQ(client->CreateKvStore(root, "new", fattr), 0);
  VesClntFileAttr stored;
  ASSERT_EQ(client->GetAttr(files.Fid("/new"), &stored), 0);
  EXPECT_EQ(std::tuple(stored.fileType, stored.keytype, stored.mode),
            std::tuple(FTKvstore, VarKey, 0600));

  // Unlike the unknown type above, this one is sent, but with the key type left out of the
  // request.
  fattr.keytype = InvalidKey;
  EXPECT_NE(client->CreateKvStore(root, "new", fattr), 0);
  EXPECT_FALSE(LastRequest<CreateKvstoreRequest>(CreateKvstoreProc).sattr().has_keytype());
}

TEST_F(Store, AnswersForOneKey) {
  KvstoreLookupResponse reply;
  ASSERT_EQ(client->LookupKV(store, IntKey(3), &reply), 0);
  EXPECT_EQ(reply.value(), "value 3");
  EXPECT_EQ(client->LookupKV(store, IntKey(10), &reply), ENOENT);
}

TEST_F(Store, AScanAsksTheMasterForNoMoreBatchesThanItNeeds) {
  // Server 0 is the master by default, so only a move shows that scans follow the master. The new
  // client starts without the old location.
  cluster.locations().MoveMaster(store.cid(), 1);
  client = NewClient();
  const KvStoreKey start = IntKey(2);
  EXPECT_THAT(Scan(&start, 4), ElementsAre(2, 3, 4, 5));
  EXPECT_THAT(cluster.log().Calls(KvstoreScanProc),
              ElementsAre(testing::Field(&standin::Call::server, 1)));
  // A limit of 0 means no limit, and a null start begins at the first key.
  EXPECT_THAT(Scan(nullptr, 0), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9));
  EXPECT_EQ(client->ScanKV(MakeFid(9999, 1, 1), "/gone", nullptr, nullptr, 0, &list), -1);
}

TEST_F(Store, AFullReplyIsAGoodBatch) {
  cluster.On(KvstoreScanProc).EditReply<KvstoreScanResponse>([](auto& r) { r.set_status(ENOSPC); });
  EXPECT_THAT(Scan(nullptr, 0), SizeIs(10));

  KvstoreScanResponse reply;
  const KvStoreKey end = IntKey(9);
  ASSERT_EQ(client->ScanKVBatch(store, IntKey(1), &end, &reply), 0);
  EXPECT_EQ(reply.status(), ENOSPC);
  // Four keys from 1 on are 1 to 4, so the cookie names 5, the first key not yet delivered.
  EXPECT_EQ(reply.cookie().intkey(), 5);
  EXPECT_EQ(LastRequest<KvstoreScanRequest>(KvstoreScanProc).endkey().intkey(), 9);
}

TEST_F(Store, AllBatchesOfAScanShareThreeAttempts) {
  // Calls 2 and 4 deliver 0 to 3 and 4 to 7. Call 5 is the third failure, which ends the scan with
  // eight keys; a count begun anew for each batch would have let it finish.
  for (const int call : {1, 3, 5}) cluster.On(KvstoreScanProc).Nth(call).Status(ESRCH);
  EXPECT_THAT(Scan(nullptr, 0, EAGAIN), SizeIs(8));
}

TEST_F(Store, AScanThatWouldGoRoundInCirclesFails) {
  using Reply = KvstoreScanResponse;
  cluster.On(KvstoreScanProc).Nth(2).EditReply<Reply>([](Reply& reply) { reply.clear_cookie(); });
  EXPECT_THAT(Scan(nullptr, 0, EIO), SizeIs(8));
  // The second batch starts at 4, so this cookie asks for the same batch again.
  cluster.On(KvstoreScanProc).Nth(2).EditReply<Reply>([](Reply& reply) {
    *reply.mutable_cookie() = reply.kvmsg(0).key();
  });
  EXPECT_THAT(Scan(nullptr, 0, EIO), SizeIs(8));
}

TEST_F(Store, AScanEndsAtACookieThatItHasSentBefore) {
  using Reply = KvstoreScanResponse;
  const KvStoreKey first = IntKey(0);
  cluster.On(KvstoreScanProc).Nth(2).EditReply<Reply>([&](Reply& reply) {
    *reply.mutable_cookie() = first;
  });
  // The caller's own start key counts as sent, so the cookie 0 in the second reply already closes
  // the circle.
  EXPECT_THAT(Scan(&first, 0, EIO), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7));

  // Keys 4 and 0 by turns, for long enough to show a scan that would never end.
  cluster.log().Clear();
  std::atomic<int> replies = 0;
  cluster.On(KvstoreScanProc).Times(50).EditReply<Reply>([&](Reply& reply) {
    *reply.mutable_cookie() = IntKey(replies++ % 2 == 0 ? 4 : 0);
  });
  // With a null start, 0 has not been sent yet, so the second reply's cookie is followed once. The
  // third reply repeats 0 to 3 and names 4 again, which ends the scan after twelve keys.
  EXPECT_THAT(Scan(nullptr, 0, EIO), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3));
  EXPECT_EQ(cluster.log().Count(KvstoreScanProc), 3);
}

}  // namespace
}  // namespace vesk::fs
