// Gets and scans, against honest servers and others.

#include <map>

#include "fs/client/fileclient/cc/table/row_getter.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "tests/support/sample_data.h"
#include "tests/table/table_fixture.h"

namespace vesk::test {
namespace {

using namespace fs;
using standin::About;
using standin::Call;
using standin::Rule;
using testing::ElementsAre;
using testing::IsEmpty;

// Ways for a reply to contradict its data. It has two rows of one family each.
template <class Response>
std::vector<std::function<void(Response&, std::string&)>> Lies() {
  // The first three change the data and leave the rows alone, and the other two do the reverse.
  // Taking off the last byte needs data that is not empty, which the stored values see to.
  return {
      [](Response&, std::string& data) { data.pop_back(); },
      [](Response&, std::string& data) { data += 'x'; },
      [](Response&, std::string& data) { data.clear(); },
      [](Response& reply, std::string&) { reply.clear_rows(); },
      [](Response& reply, std::string&) {  // The sum is right in 32 bits.
        // Each of the two lengths grows by 2^31, so together they grow by 2^32, which a 32-bit sum
        // drops. A wider sum, or a check of each length against the data, shows the lie.
        for (auto& row : *reply.mutable_rows()) {
          row.mutable_values(0)->set_length(row.values(0).length() + (1u << 31));
        }
      },
  };
}

// Get() leaves one value per key asked, in the order asked, while Scan() leaves one per row found.
// Both start `values` afresh, so a test has to look at one result before it asks for the next.
class Reads : public TableTest {
 protected:
  using TableTest::TableTest;

  // Leaves a value, or "" for no row, for each key in `values`.
  int Get(const Strings& keys, bool shouldFlush = false) {
    // The parameter hides the member `keys`, so a get leaves the keys of the last scan as they
    // were.
    values.assign(keys.size(), "");
    RowGetter getter(table(), shouldFlush);
    for (const std::string& key : keys) {
      GetRequest_Row get;
      get.set_key(key);
      // An error here returns before anything is fetched, with all values still "".
      if (const int err = getter.Add(std::move(get))) return err;
    }
    // ValueOf() returns a string of its own, so `values` does not depend on the arena, which ends
    // with this call.
    Arena arena;
    return getter.Fetch(&arena, [&](size_t index, const ScannedRow& row) {
      // The index is the key's place in the list, whatever order the rows arrive in. Appending
      // makes a row that is delivered twice show up, as "a!a!".
      values.at(index) += ValueOf(row);
      return 0;
    });
  }

  // For each get call since the last look, its keys run together.
  Strings TakeAskedKeys() {
    // The tests that use this have keys of one letter, so "bca" can only be one request for "b",
    // "c" and "a".
    Strings asked;
    for (const GetRequest& request : cluster.log().Requests<GetRequest>(GetProc)) {
      std::string& keys = asked.emplace_back();
      for (const GetRequest_Row& get : request.keys()) {
        // Get() sets nothing but the key, so the constraint and the filter must have been added on
        // the way to the server.
        EXPECT_TRUE(get.has_constraint() && get.has_filter());
        keys += get.key();
      }
    }
    // Empties the whole log and not just its gets, so counts of other calls start over too.
    cluster.log().Clear();
    return asked;
  }

  // The start is part of the range and the end is not: from "a38" to "z" a scan gives "a38", "a39"
  // and "n", but not "z". Left empty, they set no bounds.
  int Start(Scanner& scanner, StringRef from = {}, StringRef to = {}, bool shouldFlush = false) {
    return scanner.Init(client.get(), inode.get(), from, to, RowConstraint(), shouldFlush);
  }

  // Leaves what the scan has delivered in `keys` and `values`.
  int Scan(StringRef from = {}, StringRef to = {}, bool shouldFlush = false) {
    keys.clear();
    values.clear();
    Scanner scanner;
    int err = Start(scanner, from, to, shouldFlush);
    // The count of 1 just lets the loop begin; after that, a call that delivers no rows ends it.
    // When Start() fails, the loop does not run at all.
    for (size_t count = 1; err == 0 && count > 0;) {
      ScannedRow rows[7];
      err = scanner.Next(rows, &count);
      // Comes before the error is looked at, because Next() can deliver rows together with an
      // error.
      for (const ScannedRow& row : std::span(rows, count)) {
        keys.push_back(KeyOf(row));
        values.push_back(ValueOf(row));
      }
    }
    return err;
  }

  // Both rows lie in one tablet, so each reply has the two rows that the lies count on. The second
  // call of each pair shows that the failure leaves nothing behind.
  void ExpectLiesToFailOnlyTheirCall() {
    MakeAndOpen();
    StoreAll({"a", "b"});
    for (const auto& lie : Lies<GetResponse>()) {
      cluster.On(GetProc).Once().EditReply<GetResponse>(lie);
      EXPECT_EQ(Get({"a", "b"}), EPROTO);
      EXPECT_EQ(Get({"a", "b"}), 0);
      EXPECT_THAT(values, ElementsAre("a!", "b!"));
    }
    for (const auto& lie : Lies<ScanResponse>()) {
      cluster.On(ScanProc).Once().EditReply<ScanResponse>(lie);
      EXPECT_EQ(Scan(), -EINVAL);
      EXPECT_EQ(Scan(), 0);
      EXPECT_THAT(values, ElementsAre("a!", "b!"));
    }
    const std::vector<Call> calls = cluster.log().Calls(standin::Procedures(GetProc).Or(ScanProc));
    // Each lie costs one failed call and one good one, for gets and for scans alike, so five lies
    // make 4 * 5 = 20. A higher count would mean that a failed call had been repeated.
    EXPECT_EQ(calls.size(), 4 * Lies<GetResponse>().size());
    // A reply that contradicts itself must not cost the connection, which other calls may be
    // sharing.
    for (const Call& call : calls) EXPECT_EQ(call.connection, calls[0].connection);
  }

  // Set by scans alone, in the order in which the rows were delivered.
  Strings keys;
  Strings values;
};

// On a secure cluster the wire security that MakeAndOpen() asks for takes effect.
class SecureReads : public Reads {
 protected:
  SecureReads() : Reads(/*secure=*/true) {}
};

class HardMountedReads : public Reads {
 protected:
  HardMountedReads() {
    // The argument is a double negative: false leaves hard mounts on. The new client is made after
    // this, and before a test opens its table through it.
    DisableHardMount(false);
    client = NewClient();
  }
};

// No rows, and the start key "a" as the next one.
void StandStill(ScanResponse& reply, std::string& data) {
  // Rows and data go together, or the reply would fail as one that contradicts its data and not as
  // one that makes no progress.
  reply.clear_rows();
  data.clear();
  reply.set_nextkey("a");
}

TEST_F(Reads, DataThatItsReplyDoesNotDescribeFailsOnlyThatCall) { ExpectLiesToFailOnlyTheirCall(); }

TEST_F(SecureReads, DataThatItsReplyDoesNotDescribeFailsOnlyThatCall) {
  ExpectLiesToFailOnlyTheirCall();
  // The first of the two uses goes to the get and the second to the scan. The getter reports
  // changed bytes as EINVAL and a lie as EPROTO; a scan gives -EINVAL for both.
  cluster.On(standin::Procedures(GetProc).Or(ScanProc)).Times(2).EditData([](std::string& data) {
    data[20] ^= 1;
  });
  EXPECT_EQ(Get({"a"}), EINVAL);
  EXPECT_EQ(Scan(), -EINVAL);
  EXPECT_EQ(Get({"absent"}), 0);
}

TEST_F(Reads, BufferedPutsAreSeenOnRequest) {
  // The split puts "a" and "x" into different tablets, which the scans below depend on.
  MakeAndOpen({"m"});
  for (const char* key : {"a", "x"}) ASSERT_EQ(Put({key}), 0);
  ASSERT_EQ(Get({"a"}), 0);
  EXPECT_THAT(values, ElementsAre(""));
  ASSERT_EQ(Get({"a"}, /*shouldFlush=*/true), 0);
  EXPECT_THAT(values, ElementsAre("v"));

  // "x" is still missing: the get flushed the buffer of its own tablet and not that of the other.
  ASSERT_EQ(Scan(), 0);
  EXPECT_THAT(keys, ElementsAre("a"));
  ASSERT_EQ(Scan({}, {}, /*shouldFlush=*/true), 0);
  EXPECT_THAT(keys, ElementsAre("a", "x"));
}

TEST_F(Reads, AnOldSchemaIsRefreshedByWhicheverReplySaysSo) {
  MakeAndOpen();
  const std::function<int()> operations[] = {[&] { return Get({"a"}); }, [&] { return Scan(); },
                                             [&] { return Put({"a"}) | Flush(); }};
  for (const auto& operation : operations) {
    // Naming the family after the current version gives each round a new name, and adding it makes
    // the client's schema old.
    tables.AddFamily(kPath, std::to_string(tables.SchemaVersion(kPath)));
    ASSERT_EQ(operation(), 0);
    EXPECT_EQ(table().schema().schemaVersion(), tables.SchemaVersion(kPath));
    ASSERT_EQ(operation(), 0);
  }
  // One refresh for each operation. The repeat in each round finds the schema up to date and asks
  // for none; the table's opening is not counted, as MakeAndOpen() clears the log.
  EXPECT_EQ(Calls(ColumnFamilyScanProc), 3);
}

TEST_F(Reads, ASnapshotIsReadFromAReplicaButNeverWritten) {
  MakeAndOpen();
  StoreAll({"a"});
  // With no master left, a read succeeds only if it is willing to go to a replica.
  cluster.locations().EditContainer(TabletOf("a").cid(), [](standin::Container& container) {
    container.master = standin::kNoMaster;
    container.is_snapshot = true;
  });
  // Only a container that is cached is known to be a snapshot's.
  int serverId = 0;
  ASSERT_NE(client->cidCache().GetBinding(TabletOf("a").cid(), false, &serverId), nullptr);
  EXPECT_EQ(Get({"a"}), 0);
  EXPECT_THAT(values, ElementsAre("a!"));
  EXPECT_EQ(Scan(), 0);
  EXPECT_THAT(values, ElementsAre("a!"));

  // The put is merely buffered and so succeeds. The flush reports the error, without a put having
  // gone to any server.
  ASSERT_EQ(Put({"a"}), 0);
  EXPECT_EQ(Flush(), -ENOENT);
  EXPECT_EQ(Calls(PutProc), 0);
}

// ---- Gets

TEST_F(Reads, NeighbouringGetsOfOneTabletShareARequest) {
  MakeAndOpen({"m"});
  StoreAll({"a", "b", "m"});
  // "a" and "b" share a tablet, but "m" stands between them, so they are not joined. In the next
  // list "b", "c" and "a" are neighbours and go out together, in the order given and not sorted.
  ASSERT_EQ(Get({"a", "m", "b"}), 0);
  EXPECT_THAT(TakeAskedKeys(), ElementsAre("a", "m", "b"));
  ASSERT_EQ(Get({"b", "c", "a", "m"}), 0);
  EXPECT_THAT(TakeAskedKeys(), ElementsAre("bca", "m"));
  EXPECT_THAT(values, ElementsAre("b!", "", "a!", "m!"));
}

TEST_F(Reads, GetsFollowSplitsAndMergesToTheirOwnIndex) {
  MakeAndOpen();
  StoreAll({"a", "b", "x", "y"});
  // Leaves the client believing that one tablet holds the whole table, which the split then makes
  // untrue.
  ASSERT_EQ(Get({"a"}), 0);
  tables.Split(kPath, "m");
  ASSERT_EQ(Get({"y", "x", "a", "x", "b"}), 0);
  EXPECT_THAT(values, ElementsAre("y!", "x!", "a!", "x!", "b!"));
  // The old tablet still answers for "a" and "b" and turns away the rest. The repeats are "yx" and
  // a separate "x", as "a" stood between them in the list. Each "x" is answered at its own index.
  EXPECT_THAT(TakeAskedKeys(), ElementsAre("a", "yxaxb", "yx", "x"));

  tables.Merge(kPath, "a");
  ASSERT_EQ(Get({"x", "y"}), 0);
  EXPECT_THAT(values, ElementsAre("x!", "y!"));
  // A tablet that has changed is looked up again at once; waiting is for a server that turns calls
  // away while the tablets stay as they were.
  EXPECT_THAT(clock.SleepsMillis(), IsEmpty());
}

TEST_F(Reads, OnlyTheGetsThatWereTurnedAwayAreRepeated) {
  MakeAndOpen();
  StoreAll({"a", "b", "c"});
  // EFBIG has "b" asked for again. ENOENT and EINVAL count as no row, so "c" comes back as ""
  // although it is stored.
  cluster.On(GetProc).Once().Answer(tables.RowStatuses({0, EFBIG, ENOENT, EINVAL}));
  ASSERT_EQ(Get({"a", "b", "c", "a"}), 0);
  EXPECT_THAT(values, ElementsAre("a!", "b!", "", ""));
  EXPECT_THAT(TakeAskedKeys(), ElementsAre("abca", "b"));

  // The first answer turns away the whole call and the second each of its rows; both count as
  // attempts, so the waits grow from 100 to 200. The EFBIG above added no wait.
  cluster.On(GetProc).Once().Status(ERANGE);
  cluster.On(GetProc).Nth(2).Answer(tables.RowStatuses({ERANGE, ERANGE}));
  ASSERT_EQ(Get({"a", "b"}), 0);
  EXPECT_THAT(values, ElementsAre("a!", "b!"));
  EXPECT_THAT(clock.SleepsMillis(), ElementsAre(100, 200));

  cluster.log().Clear();
  // "a" is asked for again by itself and is still too big. No smaller request is left to try, so
  // the get fails, and "b" is not repeated.
  cluster.On(GetProc).Times(9).Answer(tables.RowStatuses({EFBIG, ERANGE}));
  EXPECT_EQ(Get({"a", "b"}), -EFBIG);
  EXPECT_THAT(TakeAskedKeys(), ElementsAre("ab", "a"));
}

TEST_F(Reads, AGetFailsOnAReplyThatMakesNoSense) {
  MakeAndOpen();
  StoreAll({"a"});
  // Row 0 belongs to "a" and row 1 to "absent". The status of a row comes back negated, as
  // -EACCES, and that of the whole reply as it is, as ESTALE.
  const std::pair<std::function<void(GetResponse&)>, int> cases[] = {
      {[](auto& reply) { reply.mutable_rows(0)->set_offset(1); }, -EINVAL},
      {[](auto& reply) { reply.mutable_rows(0)->set_offset(UINT32_MAX); }, -EINVAL},
      {[](auto& reply) { reply.mutable_rows()->RemoveLast(); }, -EINVAL},
      {[](auto& reply) { reply.mutable_rows(1)->set_row_status(EACCES); }, -EACCES},
      {[](auto& reply) { reply.set_status(ESTALE); }, ESTALE},
  };
  for (const auto& [edit, result] : cases) {
    cluster.On(GetProc).Once().EditReply<GetResponse>(edit);
    EXPECT_EQ(Get({"a", "absent"}), result);
  }
}

TEST_F(Reads, ARequestThatNoFrameCanHoldIsNotSent) {
  MakeAndOpen();
  // Makes the tablet's location known, so that the empty log below is not due to a lookup that
  // failed first.
  ASSERT_EQ(Get({"a"}), 0);
  cluster.log().Clear();
  // The key alone takes 2^24 = 16,777,216 bytes.
  EXPECT_EQ(Get({std::string(1 << 24, 'k')}), E2BIG);
  EXPECT_EQ(cluster.log().Count(), 0);
}

// ---- Scans

TEST_F(SecureReads, AScanCrossesEmptyTabletsAndRowsLargerThanItsBuffer) {
  // The middle tablet, from "f" to "m", stays empty. The first gets 30 rows of 10,000 bytes, and
  // the last gets "n", whose 300,000 bytes exceed both buffer sizes below, and "z", whose value is
  // empty.
  MakeAndOpen({"f", "m"});
  std::map<std::string, std::string> rows = {{"n", RandomBytes(300'000, 1)}, {"z", ""}};
  for (int i = 10; i < 40; ++i) rows["a" + std::to_string(i)] = RandomBytes(10'000, i);
  for (const auto& [key, value] : rows) Store(key, value);

  ASSERT_EQ(Scan(), 0);
  ASSERT_EQ(keys, tables.Keys(kPath));
  // Compares inside EXPECT_TRUE, so a mismatch prints the key and not up to 300,000 random bytes.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_TRUE(values[i] == rows[keys[i]]) << keys[i];

  const auto requests = cluster.log().Requests<ScanRequest>(ScanProc);
  // More than four requests, so that the loop sees the larger size as well as the smaller.
  ASSERT_GT(requests.size(), 4);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].bufsz(), i < 3 ? 65'536 : 131'072);
    // One id serves a whole scan, and the next scan gets another, as the last check shows.
    EXPECT_EQ(requests[i].clientid(), requests[0].clientid());
    EXPECT_TRUE(requests[i].has_filter());
  }
  ASSERT_EQ(Scan("a38", "z"), 0);
  EXPECT_THAT(keys, ElementsAre("a38", "a39", "n"));
  EXPECT_NE(cluster.log().Requests<ScanRequest>(ScanProc).back().clientid(),
            requests[0].clientid());
}

TEST_F(Reads, ScannedRowsOutliveTheNextFetch) {
  // With one row in each tablet, each fetch brings one row.
  MakeAndOpen({"b", "c", "d"});
  StoreAll({"a", "b", "c", "d"});
  Scanner scanner;
  ASSERT_EQ(Start(scanner), 0);
  ScannedRow rows[2];
  ScannedRow later[2];
  size_t count = 0;

  // Uses up the fetch that it makes, so the next call starts with one.
  ASSERT_EQ(scanner.Next(rows, &count), 0);
  // "a" was left over from the fetch in Start() and "b" comes from one made here.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(ValueOf(rows[0]), "a!");
  ASSERT_EQ(scanner.Next(later, &count), 0);
  ASSERT_EQ(count, 1);
  // "b" is read after the fetch that brought "c", so that fetch must not have reused its buffer.
  EXPECT_EQ(ValueOf(rows[1]), "b!");
  // Gives up the buffers of earlier fetches. From here on just the row of the latest one is read.
  scanner.ClearOldBuffer();
  EXPECT_EQ(ValueOf(later[0]), "c!");
}

TEST_F(Reads, AScanFollowsSplitsAndMerges) {
  MakeAndOpen({"c", "e"});
  const Strings all = {"a", "b", "c", "d", "e", "f"};
  StoreAll(all);
  // Makes the tablets known, so the split and the merge below catch the next scan with old ones.
  ASSERT_EQ(Scan(), 0);
  cluster.On(ScanProc).Once().Before([&](const Call&) { tables.Split(kPath, "b"); });
  cluster.On(ScanProc).Nth(4).Before([&](const Call&) { tables.Merge(kPath, "c"); });
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(keys, all);
  EXPECT_THAT(clock.SleepsMillis(), IsEmpty());

  // The tablets have not changed this time, so the scan waits before each repeat.
  cluster.On(ScanProc).Times(2).Status(ERANGE);
  ASSERT_EQ(Scan(), 0);
  EXPECT_EQ(keys, all);
  EXPECT_THAT(clock.SleepsMillis(), ElementsAre(100, 200));
}

TEST_F(Reads, AScanThatWasCutOffNeverLooksFinished) {
  MakeAndOpen({"m"});
  StoreAll({"a", "x"});
  const std::function<void(Rule)> faults[] = {
      [](Rule rule) { rule.Status(EIO); },
      [](Rule rule) { rule.Status(EINVAL); },
      [](Rule rule) { rule.Status(ESTALE); },
      [](Rule rule) { rule.EditReply<ScanResponse>([](auto& reply) { reply.set_nextkey("a"); }); },
      [](Rule rule) { rule.EditReply<ScanResponse>([](auto& reply) { reply.set_nextkey(""); }); },
      [](Rule rule) { rule.EditReply<ScanResponse>([](auto& reply) { reply.set_nextkey("m"); }); },
  };
  for (const auto& fault : faults) {
    Scanner scanner;
    // Start() already fetches the first tablet, so the fault set after it hits the fetch that
    // begins at "m".
    ASSERT_EQ(Start(scanner), 0);
    fault(cluster.On(ScanProc).Once());
    ScannedRow rows[5];
    size_t count = 0;
    // The row fetched before the fault is still delivered, together with the error. A caller that
    // drops rows on an error would lose "a".
    EXPECT_EQ(scanner.Next(rows, &count), -EINVAL);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ValueOf(rows[0]), "a!");
    // The fault was used up by the first call, yet the error stays: a scan that has failed does
    // not resume.
    EXPECT_EQ(scanner.Next(rows, &count), -EINVAL);
    EXPECT_EQ(count, 0);
  }
}

TEST_F(Reads, AScanFailsOnANextKeyThatIsNotBeyondTheRowsItCameWith) {
  MakeAndOpen();
  StoreAll({"a", "b", "c"});
  for (const char* nextKey : {"a", "b", "c"}) {
    cluster.On(ScanProc).Once().EditReply<ScanResponse>(
        [nextKey](ScanResponse& reply) { reply.set_nextkey(nextKey); });
    EXPECT_EQ(Scan(), -EINVAL) << nextKey;
    // The rows of such a reply are dropped with it, even though they are good ones.
    EXPECT_THAT(keys, IsEmpty());
  }
  // "c" and a zero byte is the smallest key after "c", so it is accepted. The length is given
  // because a plain literal would end at the zero byte.
  cluster.On(ScanProc).Once().EditReply<ScanResponse>(
      [](ScanResponse& reply) { reply.set_nextkey(std::string("c\0", 2)); });
  ASSERT_EQ(Scan(), 0);
  EXPECT_THAT(keys, ElementsAre("a", "b", "c"));
}

TEST_F(Reads, AScanThatAServerLeavesStandingGivesUpAfterThreeAttempts) {
  MakeAndOpen();
  StoreAll({"a", "b"});
  // Far more stalls than the scan will sit through, so it is the client that ends it. It does not
  // wait after the last attempt.
  cluster.On(ScanProc).Times(20).EditReply<ScanResponse>(StandStill);
  EXPECT_EQ(Scan("a"), -EINVAL);
  EXPECT_EQ(Calls(ScanProc), 3);
  EXPECT_THAT(clock.SleepsMillis(), ElementsAre(100, 200));
}

// Each tablet after the first stalls once before it lets the scan go on; the last holds "z".
TEST_F(Reads, AScanThatMovesOnIsNotEndedByStallsSpreadOverItsTablets) {
  const Strings later = {"m", "n", "o", "p"};
  MakeAndOpen(later);
  StoreAll({"a", "z"});
  for (const std::string& start : later) {
    cluster.On(ScanProc)
        .If(About(TabletOf(start)))
        .Once()
        .EditReply<ScanResponse>([start](ScanResponse& reply, std::string& data) {
          reply.clear_rows();
          data.clear();
          reply.set_nextkey(start);
        });
  }
  ASSERT_EQ(Scan(), 0);
  EXPECT_THAT(keys, ElementsAre("a", "z"));
  // Four stalls are more than the three attempts allowed at one place. Each wait is 100 and not
  // 200, because moving on to the next tablet starts the count again.
  EXPECT_THAT(clock.SleepsMillis(), ElementsAre(100, 100, 100, 100));
}

TEST_F(HardMountedReads, AScanThatAServerLeavesStandingGoesOnAsking) {
  MakeAndOpen();
  StoreAll({"a", "b"});
  cluster.On(ScanProc).Times(12).EditReply<ScanResponse>(StandStill);
  ASSERT_EQ(Scan("a"), 0);
  EXPECT_THAT(keys, ElementsAre("a", "b"));
  // Twelve stalls and the reply that at last lets the scan finish, where a scan without a hard
  // mount gives up after three.
  EXPECT_EQ(Calls(ScanProc), 13);
  EXPECT_EQ(clock.SleepsMillis().size(), 12u);
}

TEST_F(Reads, AScanCarriesItsFilterStateForward) {
  MakeAndOpen({"m"});
  FilterMsg filter;
  filter.set_id("page");
  filter.set_serializedstate("first");
  // The scan takes over the new state and nothing else: the id stays the caller's, and the unknown
  // bytes must not be sent on.
  cluster.On(ScanProc).Once().EditReply<ScanResponse>([](ScanResponse& reply) {
    reply.mutable_filter()->set_serializedstate("second");
    *reply.mutable_filter()->mutable_unknown_fields() = "\x78\x01";
  });
  Scanner scanner;
  scanner.set_filter(filter);
  ASSERT_EQ(Start(scanner), 0);

  const auto requests = cluster.log().Requests<ScanRequest>(ScanProc);
  // Both tablets are empty, so Start() alone crosses them, with one request each and no call of
  // Next().
  ASSERT_EQ(requests.size(), 2);
  EXPECT_EQ(requests[0].filter().SerializeAsString(), filter.SerializeAsString());
  filter.set_serializedstate("second");
  EXPECT_EQ(requests[1].filter().SerializeAsString(), filter.SerializeAsString());
}

}  // namespace
}  // namespace vesk::test
