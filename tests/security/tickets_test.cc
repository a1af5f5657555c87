/*
 * Issues, opens, renews and revokes tickets, with times measured on a held clock that starts at
 * second 1000. A sealed ticket is a length byte, a short descriptor naming the type of server key,
 * and an envelope under that key; the reference sealer supplies good and bad ones. The fixture
 * stores kServerKey under ServerKey only, so VizeKey is absent until a test sets it. In the last
 * two tests other threads open tickets while the test's own thread plays the RPC thread and
 * changes the blacklist.
 */
#include <gmock/gmock.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "fs/common/security/security.h"
#include "fs/rpc/dispatch/dispatch.h"
#include "tests/security/reference.h"
#include "tests/support/held_clock.h"
#include "tests/support/wait_until.h"

namespace vesk::fs {
namespace {

using namespace test;
using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const Key kServerKey = KeyOf(Counting(0x40, 32));
// Length 2, then a descriptor of one protobuf field: number 1 with value 1, which stands for
// ServerKey.
const std::string kServerKeyPrefix = "\x02\x08\x01";

// With the defaults the expiry asked for, 5000, is cut to created plus limit: 1000 + 3600 = 4600.
struct Terms {
  ServerKeyType type = ServerKey;
  uint32_t uid = 5;
  std::vector<uint32_t> gids = {30, 10};
  uint64_t created = 1000;
  uint64_t expiry = 5000;
  uint64_t limit = 3600;
  bool external = true;
};

int IssueInto(const Terms& terms, TicketAndKey* out, uint32_t keyLen = 32) {
  // The length 5 cuts the name to alice; the characters behind it must not get into the ticket.
  return Security::GenerateTicketAndKeyUsingServerKey(
      terms.type, Bytes(kServerKey.key()), keyLen, "alice and more", 5, terms.uid,
      terms.gids.data(), terms.gids.size(), terms.expiry, terms.created, terms.limit,
      terms.external, out);
}

TicketAndKey Issue(const Terms& terms) {
  TicketAndKey issued;
  EXPECT_EQ(IssueInto(terms, &issued), 0);
  return issued;
}

// A ticket that expires at second 5000 and says nothing else.
std::string SealedWithoutIdentity() {
  Ticket ticket;
  ticket.set_expirytime(5000);
  return ReferenceSeal(kServerKey.key(), ticket.SerializeAsString());
}

class Tickets : public ::testing::Test {
 protected:
  Tickets() { EXPECT_EQ(security_.SetKey(ServerKey, &kServerKey), 0); }

  int Open(std::string_view sealed, Ticket* out) {
    return security_.DecryptTicketAwait(Bytes(sealed), sealed.size(), out);
  }
  // opened_ is shared by the calls of a test, so threads must pass a Ticket of their own.
  int Open(std::string_view sealed) { return Open(sealed, &opened_); }
  int Open(const TicketAndKey& issued) { return Open(issued.encryptedticket()); }
  int Renew(const TicketAndKey& old, uint64_t expiry = 9000) {
    return security_.RenewTicketAndKey(ServerKey, &old, expiry, &renewed_);
  }
  void Blacklist(uint32_t uid, uint64_t millis, bool reinit = false) {
    security_.UpdateBlacklistedAe(&uid, &millis, 1, reinit);
  }

  HeldClock clock_{1000s};
  Security& security_ = *Security::GetSecurityInstance();
  Ticket opened_;
  TicketAndKey renewed_;
};

TEST_F(Tickets, AreADescriptorAndAnEnvelopeThatAgreesWithTheHoldersCopy) {
  const uint32_t gids[] = {30, 10};
  TicketAndKey issued;
  ASSERT_EQ(security_.GenerateTicketAndKey(ServerKey, "alice and more", 5, 77, gids, 2, 5000, 3600,
                                           /*isExternal=*/false, &issued),
            0);
  ASSERT_THAT(issued.encryptedticket(), ::testing::StartsWith(kServerKeyPrefix));
  EXPECT_EQ(issued.usercreds().username(), "alice");
  EXPECT_EQ(issued.usercreds().uid(), 77);
  EXPECT_THAT(issued.usercreds().gids(), ElementsAre(30, 10));
  EXPECT_EQ(issued.userkey().key().size(), 32);
  EXPECT_EQ(
      std::tuple(issued.creationtimesec(), issued.expirytime(), issued.maxrenewaldurationsec()),
      std::tuple(1000, 4600, 3600));

  // Built from the holder's copy, so equal bytes prove that both sides carry the same credentials,
  // session key and times.
  Ticket inside;
  *inside.mutable_usercreds() = issued.usercreds();
  *inside.mutable_userkey() = issued.userkey();
  inside.set_creationtimesec(1000);
  inside.set_expirytime(4600);
  inside.set_maxrenewaldurationsec(3600);
  inside.set_isexternal(false);
  EXPECT_EQ(ReferenceOpen(kServerKey.key(), issued.encryptedticket().substr(3)),
            inside.SerializeAsString());
}

TEST_F(Tickets, NoLimitAndAHugeLimitBothLeaveTheExpiry) {
  EXPECT_EQ(Issue({.limit = 0}).expirytime(), 5000);
  // Added to 1000 this limit would wrap round to 999, a time already past.
  EXPECT_EQ(Issue({.limit = UINT64_MAX}).expirytime(), 5000);
}

TEST_F(Tickets, AFailedIssueLeavesTheResultAlone) {
  TicketAndKey out;
  EXPECT_EQ(IssueInto({.type = ServerKeyTypeMax}, &out), EINVAL);
  EXPECT_EQ(IssueInto({.expiry = 0}, &out), EINVAL);
  EXPECT_EQ(IssueInto({}, &out, /*keyLen=*/16), EINVAL);
  EXPECT_EQ(security_.GenerateTicketAndKey(VizeKey, nullptr, 0, 5, nullptr, 0, 5000, 0, true, &out),
            ENOENT);
  EXPECT_EQ(out.ByteSizeLong(), 0);
}

TEST_F(Tickets, OpenButAreNotUsableDuringTheSecondOfExpiry) {
  const TicketAndKey issued = Issue({});
  clock_.Advance(3599s);
  EXPECT_TRUE(Security::IsTicketAndKeyUsable(&issued));
  // Now it is 4600.999: no longer usable, but the ticket still opens until second 4601. From then
  // on Open gives ETIME and yet fills in the ticket, which is why opened_ is cleared first.
  clock_.Advance(1999ms);
  EXPECT_FALSE(Security::IsTicketAndKeyUsable(&issued));
  EXPECT_EQ(Open(issued), 0);
  clock_.Advance(1ms);
  opened_.Clear();
  EXPECT_EQ(Open(issued), ETIME);
  EXPECT_EQ(opened_.usercreds().uid(), 5);
}

TEST_F(Tickets, OpenUnderTheKeyTheyNameWithAnUnknownTypeAsVizeKey) {
  const std::string unknownType = "\x02\x08\x09" + SealedWithoutIdentity();
  EXPECT_EQ(Open(Issue({.type = VizeKey})), ENOENT);
  EXPECT_EQ(Open(unknownType), ENOENT);
  ASSERT_EQ(security_.SetKey(VizeKey, &kServerKey), 0);
  EXPECT_EQ(Open(unknownType), 0);
}

TEST_F(Tickets, MalformedOnesAreRefused) {
  // With both keys in place no case can fail for want of a key, so EINVAL has to come from the
  // ticket itself.
  ASSERT_EQ(security_.SetKey(VizeKey, &kServerKey), 0);
  // In order: nothing, an empty descriptor, one shorter than its length says, a field without its
  // value, type 3 (refused, though 9 counts as VizeKey), no envelope, one byte less than an
  // envelope adds, an empty record, one that does not parse, and one sealed under another key.
  for (const std::string& sealed : {
           ""s,
           "\x00"s,
           "\x03\x08\x01"s,
           "\x01\x08" + SealedWithoutIdentity(),
           "\x02\x08\x03" + SealedWithoutIdentity(),
           kServerKeyPrefix,
           kServerKeyPrefix + std::string(31, 'x'),
           kServerKeyPrefix + ReferenceSeal(kServerKey.key(), ""),
           kServerKeyPrefix + ReferenceSeal(kServerKey.key(), "\xff"),
           kServerKeyPrefix + ReferenceSeal(Counting(0, 32), "\x18\x01"),
       }) {
    EXPECT_EQ(Open(sealed), EINVAL) << ::testing::PrintToString(sealed);
  }
}

TEST_F(Tickets, CarryThousandsOfGroupsInOrder) {
  std::vector<uint32_t> gids(5000);
  // Filled from the back, so the ids fall from 104,999 to 100,000 and sorting them would be
  // noticed.
  std::iota(gids.rbegin(), gids.rend(), 100'000);
  ASSERT_EQ(Open(Issue({.gids = gids})), 0);
  EXPECT_THAT(opened_.usercreds().gids(), ElementsAreArray(gids));
}

TEST_F(Tickets, RenewalChangesOnlyTheSessionKeyAndTheCappedExpiry) {
  const TicketAndKey first = Issue({.expiry = 2000});
  clock_.Advance(500s);
  // At 1500 a renewal to 9000 is cut to 4600, created plus limit. Later, at 2001, the first ticket
  // is past its own expiry of 2000 and cannot be renewed, although the limit has not run out.
  ASSERT_EQ(Renew(first), 0);
  ASSERT_EQ(Open(renewed_), 0);
  EXPECT_NE(opened_.userkey().key(), first.userkey().key());
  EXPECT_EQ(opened_.usercreds().SerializeAsString(), first.usercreds().SerializeAsString());
  EXPECT_EQ(opened_.creationtimesec(), 1000);
  EXPECT_EQ(opened_.expirytime(), 4600);
  EXPECT_TRUE(opened_.isexternal());

  clock_.Advance(501s);
  EXPECT_EQ(Renew(first), ETIME);
}

TEST_F(Tickets, RenewalEndsWithTheLimit) {
  // A limit of 0 ends renewal with the second of creation: it works at 1000 and is stale at 1001,
  // long before the expiry at 5000. The largest limit must not wrap to an early end.
  EXPECT_EQ(Renew(Issue({.limit = 0})), 0);
  clock_.Advance(1s);
  EXPECT_EQ(Renew(Issue({.limit = 0})), ESTALE);
  EXPECT_EQ(Renew(Issue({.limit = UINT64_MAX})), 0);
}

TEST_F(Tickets, RenewalNeverInventsAUid) {
  Ticket ticket;
  ticket.set_expirytime(5000);
  ticket.set_maxrenewaldurationsec(5000);
  // An absent uid reads as 0 in protobuf, which is root, so renewal must refuse both a ticket
  // without credentials and one that holds only a group.
  for (const bool withCredentials : {false, true}) {
    if (withCredentials) ticket.mutable_usercreds()->add_gids(7);
    TicketAndKey old;
    old.set_encryptedticket(kServerKeyPrefix +
                            ReferenceSeal(kServerKey.key(), ticket.SerializeAsString()));
    EXPECT_EQ(Renew(old), EINVAL);
  }
}

TEST_F(Tickets, TheBlacklistRevokesExternalTicketsCreatedUpToItsTime) {
  // 10,000,000 ms is second 10,000, itself included. The earlier time that follows must not lower
  // it, or the ticket created at 10,000 would open again.
  Blacklist(5, 10'000'000);
  Blacklist(5, 1);
  EXPECT_EQ(Open(Issue({.created = 10'000})), EKEYREVOKED);
  EXPECT_EQ(Renew(Issue({.created = 10'000})), EKEYREVOKED);
  EXPECT_EQ(Open(Issue({.created = 10'001})), 0);
  EXPECT_EQ(Open(Issue({.created = 10'000, .external = false})), 0);
  EXPECT_EQ(Open(Issue({.created = uint64_t{1} << 61})), 0) << "in milliseconds this wraps to 0";
  EXPECT_EQ(Open(Issue({.uid = 6, .created = 0})), 0);
  Blacklist(5, 10'001'000);
  EXPECT_EQ(Open(Issue({.created = 10'001})), EKEYREVOKED);
}

TEST_F(Tickets, UsersLeaveTheBlacklistByRemovalOrRebuild) {
  // 1028 is 5 + 1023, so a table that takes ids modulo 1023 would hold both in one bucket;
  // removing one must leave the other.
  const uint32_t twoUsers[] = {5, 1028};
  const uint64_t times[] = {10'000'000, 10'000'000};
  security_.UpdateBlacklistedAe(twoUsers, times, 2, /*reinitBlacklist=*/false);
  EXPECT_EQ(Open(Issue({.uid = 1028})), EKEYREVOKED);
  security_.RemoveBlacklistedAe(&twoUsers[1], 1);
  EXPECT_EQ(Open(Issue({.uid = 1028})), 0);
  EXPECT_EQ(Open(Issue({.uid = 5})), EKEYREVOKED);
  Blacklist(6, 10'000'000, /*reinit=*/true);
  EXPECT_EQ(Open(Issue({.uid = 5})), 0);
  EXPECT_EQ(Open(Issue({.uid = 6})), EKEYREVOKED);
}

TEST(Blacklist, IdsInStepsOfAnyStrideSpreadOverTheBuckets) {
  constexpr uint32_t kIds = 4096;
  // The ids are hashed under a secret, so they fill the buckets as at random: more than 14 of 4096
  // ids in one of as many buckets, in any of the 10 tables here, comes about 3 times in 10^8 runs.
  constexpr size_t kMostInOneBucket = 14;
  // Multiples of 1023, 1024 or 65,536 would pile up in a table that takes ids modulo such a size.
  // The largest id, 4095 * 1,048,573, still fits 32 bits, so the ids stay distinct.
  for (const uint32_t stride : {1u, 1023u, 1024u, 65'536u, 1'048'573u}) {
    std::vector<uint32_t> ids(kIds);
    for (uint32_t i = 0; i < kIds; ++i) ids[i] = i * stride;
    const std::vector<uint64_t> times(kIds, 10'000'000);
    AeHashTable table;
    table.Update(ids, times, /*reinit=*/false);
    EXPECT_LE(table.LongestChainForTest(), kMostInOneBucket) << stride;
    EXPECT_EQ(table.GetBlacklistTime(ids.back()), 10'000'000u);
    table.Update(ids, times, /*reinit=*/true);
    EXPECT_LE(table.LongestChainForTest(), kMostInOneBucket) << stride;
  }
}

TEST_F(Tickets, OpeningWaitsForWorkQueuedOnTheRpcThreadButNotForItself) {
  static std::atomic<bool> posted;
  GlobalDispatch::SetRpcWakeHook([] { posted = true; });
  const TicketAndKey issued = Issue({});
  std::atomic<int> result = -1;
  const std::jthread caller([&] {
    Ticket ticket;
    result = Open(issued.encryptedticket(), &ticket);
  });

  // From here this thread counts as the RPC thread. Its own Open must not wait, since it would
  // wait for a queue that it has to serve itself. The caller's Open was posted before the
  // blacklisting and still sees it, which shows that it waited for Dispatch.
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
  ASSERT_TRUE(WaitUntil([] { return posted.load(); }));
  EXPECT_EQ(Open(issued), 0);
  Blacklist(5, 10'000'000);
  GlobalDispatch::Dispatch(/*forever=*/false);
  ASSERT_TRUE(WaitUntil([&] { return result != -1; }));
  EXPECT_EQ(result, EKEYREVOKED);
}

TEST_F(Tickets, NobodySlipsThroughWhileTheBlacklistIsRebuilt) {
  const TicketAndKey issued = Issue({});
  Blacklist(5, 10'000'000);
  std::atomic<int> running = 8;
  std::vector<std::jthread> threads(running);
  for (std::jthread& thread : threads) {
    thread = std::jthread([&] {
      Ticket ticket;
      for (int i = 0; i < 300; ++i) EXPECT_EQ(Open(issued.encryptedticket(), &ticket), EKEYREVOKED);
      --running;
    });
  }
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_Rpc);
  // Each rebuild names user 5 again, so a table that is emptied before it is refilled would let an
  // opener through. The loop ends when the openers are done, or after 5000 rounds.
  for (int i = 0; i < 5000 && running > 0; ++i) Blacklist(5, 10'000'000, /*reinit=*/true);
}

}  // namespace
}  // namespace vesk::fs
