// Increment, append and check-and-put.

#include <future>

#include "fs/client/fileclient/cc/table/row_updates.h"
#include "tests/support/operator_tool.h"
#include "tests/support/wait_until.h"
#include "tests/table/table_fixture.h"

namespace vesk::test {
namespace {

using namespace fs;
using testing::ElementsAre;

// The first column adds the entry for family 1 and later ones join it, so "a", "b" and "c" make
// one entry with three columns. An entry that is already there is taken to be that family's.
void NameColumn(const std::string& column, RowConstraint* constraint) {
  if (constraint->qualifiers().empty()) constraint->add_qualifiers()->set_family(1);
  constraint->mutable_qualifiers(0)->add_qualifiers(column);
}

// The members below keep the last response of each kind, so a test looks at them before its next
// update of that kind.
class Updates : public TableTest {
 protected:
  // Five bytes, so that key and data meet inside a word of the checksum.
  static constexpr char kKey[] = "55555";

  Updates() { MakeAndOpen(); }

  // Columns and amounts run in parallel, one 5 for each column. Without columns the request has
  // neither a constraint nor an amount, and Increment() refuses it.
  int AddFive(const Strings& columns = {"n"}, bool shouldFlush = false) {
    IncrementRequest request;
    request.set_key(kKey);
    for (const std::string& column : columns) {
      NameColumn(column, request.mutable_constraint());
      request.add_amount(5);
    }
    return Increment(table(), &request, shouldFlush, &incremented, &cellStatus);
  }

  int AppendText(const std::string& text, bool shouldFlush = false) {
    AppendRequest request;
    request.set_key(kKey);
    // Asks for the new value, which the tests compare and without which Append() fails.
    request.set_needresults(true);
    NameColumn("q", request.mutable_constraint());
    request.add_values(text);
    return Append(table(), &request, shouldFlush, &appended);
  }

  int PutIf(const std::string& expected, const TestPut& put, bool shouldFlush = false) {
    CheckAndPutRequest request;
    request.set_key(kKey);
    request.set_family(1);
    request.set_qualifier("q");
    request.set_value(expected);
    // Encodes the put's cell or deletion but not its key; the row is the one set above, whatever
    // key `put` has.
    EXPECT_EQ(SetMutation(&request, [&](RowWriter& writer) { return put.WriteTo(writer); }), 0);
    return CheckAndPut(table(), &request, shouldFlush, &checked);
  }

  int64_t Counter() { return tables.Counter(kPath, kKey, 1, "n"); }

  // One of each kind, in turn, leave the counter at 5 and "y" in "q"; any of them applied twice
  // leaves something else.
  std::vector<std::pair<DBProg, std::function<int()>>> EachUpdate() {
    // The order matters, as the last check needs the "x" that the append leaves. An append applied
    // twice would leave "xx", which does not match, so "y" would not be written; a second
    // increment would make 10.
    return {
        {IncrementProc, [this] { return AddFive(); }},
        {AppendProc, [this] { return AppendText("x"); }},
        {CheckAndPutProc,
         [this] {
           return PutIf("x", {kKey, "y", standin::kServerTime});
         }},
    };
  }

  IncrementResponse incremented;
  int cellStatus = 0;
  AppendResponse appended;
  CheckAndPutResponse checked;
};

TEST_F(Updates, CheckAndPutAppliesItsMutationOnlyOnAMatch) {
  Store(kKey, "old");
  const TestPut put{.key = kKey, .value = "new", .version = standin::kServerTime};
  ASSERT_EQ(PutIf("other", put), 0);
  // A mismatch is not an error: the call returns 0, and this flag alone tells the two outcomes
  // apart.
  EXPECT_FALSE(checked.executedput());
  ASSERT_EQ(PutIf("old", put), 0);
  EXPECT_TRUE(checked.executedput());
  EXPECT_EQ(Stored(kKey), "new");

  ASSERT_EQ(PutIf("new", {.key = kKey, .deletesRow = true}), 0);
  EXPECT_EQ(Stored(kKey), std::nullopt);
  const auto request = cluster.log().Requests<CheckAndPutRequest>(CheckAndPutProc).back();
  // A deletion travels without put data and without a put timestamp.
  EXPECT_FALSE(request.has_putdata() || request.has_puttimestamp());
}

TEST_F(Updates, NoneIsSentAgainOnceItMayHaveBeenApplied) {
  for (const auto& [procedure, update] : EachUpdate()) {
    // The update has been applied although its reply is lost, so each round finds what the one
    // before it left.
    cluster.On(procedure).Once().BreakReply(standin::Break::kReset);
    EXPECT_EQ(update(), ECONNRESET);
    EXPECT_EQ(Calls(procedure), 1);
  }
  EXPECT_EQ(Counter(), 5);
  EXPECT_EQ(Stored(kKey), "y");
}

// An answer, even one that does not parse, may follow an update that the server applied.
TEST_F(Updates, NoneIsSentAgainAfterAnAnswerThatDoesNotParse) {
  for (const auto& [procedure, update] : EachUpdate()) {
    cluster.On(procedure).Once().Garble();
    EXPECT_EQ(update(), EPROTO);
    EXPECT_EQ(Calls(procedure), 1);
  }
  EXPECT_EQ(Counter(), 5);
  EXPECT_EQ(Stored(kKey), "y");
}

// The operator's removal of our connections fails a call that was sent whole with the error of one
// that never went out, although the server has it.
TEST_F(Updates, NoneIsSentAgainWhenTheOperatorCutsItOffAfterItWentOut) {
  // Away from the VIZE's address, which the removal would cut off too.
  constexpr int kRemoteMaster = 1;
  cluster.locations().MoveMaster(TabletOf(kKey).cid(), kRemoteMaster);
  standin::Rule held = cluster.On(IncrementProc).At(kRemoteMaster).Once().HoldReply();
  // Runs on its own thread because the call blocks until the connection is cut.
  std::future<int> result = std::async(std::launch::async, [this] { return AddFive(); });
  ASSERT_TRUE(held.WaitForHits(1));
  // Waits for the effect and not just for the call's arrival, so that the cut comes after the
  // server has applied the update.
  ASSERT_TRUE(WaitUntil([this] { return Counter() == 5; }));
  DropConnectionsAsTheOperator(cluster.server(kRemoteMaster).address());
  EXPECT_EQ(result.get(), ECONNREFUSED);
  // Follows the result, so the held reply cannot be what ended the call.
  held.Release();
  EXPECT_EQ(Calls(IncrementProc), 1);
  EXPECT_EQ(Counter(), 5);
}

TEST_F(Updates, OneThatWasTurnedAwayIsSentAgain) {
  cluster.On(IncrementProc).Once().Status(ENAVAIL);
  ASSERT_EQ(AddFive(), 0);
  EXPECT_EQ(incremented.cells(0).newvalue(), 5);

  // Forgets any wait for the first repeat, so the list below covers the rest of the test.
  clock.ClearSleeps();
  // The key "55555" sorts after "1", so it moves to the new upper tablet; the merge moves it
  // again. Neither change costs a wait, and both waits below belong to the ERANGE replies.
  tables.Split(kPath, "1");
  ASSERT_EQ(AddFive(), 0);
  tables.Merge(kPath, "0");
  ASSERT_EQ(AddFive(), 0);
  cluster.On(IncrementProc).Times(2).Status(ERANGE);
  ASSERT_EQ(AddFive(), 0);
  EXPECT_THAT(clock.SleepsMillis(), ElementsAre(100, 200));

  cluster.On(IncrementProc).Once().Status(ESTALE);
  EXPECT_EQ(AddFive(), ESTALE);
  // Four increments succeeded, 4 * 5 = 20; the one that met ESTALE was neither applied nor
  // repeated.
  EXPECT_EQ(Counter(), 20);
}

TEST_F(Updates, AFailedFlushStopsAllButCheckAndPut) {
  ASSERT_EQ(Put({kKey, "a"}), 0);
  ASSERT_EQ(AppendText("b", /*shouldFlush=*/true), 0);
  // "ab" shows that the buffered "a" reached the server before the append did.
  EXPECT_THAT(appended.newvalues(), ElementsAre("ab"));

  cluster.log().Clear();
  cluster.On(PutProc).Status(ENOSPC);
  const auto afterDoomedPut = [&](auto update) {
    // Buffering succeeds; the put fails when the update flushes it.
    EXPECT_EQ(Put({kKey}), 0);
    const int err = update();
    // The call also clears the flag, so each update has to raise it again by its own failed flush.
    EXPECT_TRUE(table().puts().check_and_clear_periodic_flush());
    return err;
  };
  EXPECT_EQ(afterDoomedPut([&] { return AddFive({"n"}, true); }), ENOSPC);
  EXPECT_EQ(afterDoomedPut([&] { return AppendText("c", true); }), ENOSPC);
  EXPECT_EQ(Calls(IncrementProc) + Calls(AppendProc), 0);
  // Matches "ab", as neither the "c" nor any of the doomed puts was applied.
  EXPECT_EQ(afterDoomedPut([&] { return PutIf("ab", {kKey}, true); }), 0);
  EXPECT_TRUE(checked.executedput());
}

TEST_F(Updates, RepliesAreHeldAgainstTheirRequests) {
  EXPECT_EQ(AddFive({}), -EINVAL);
  EXPECT_EQ(Calls(IncrementProc), 0);

  cluster.On(IncrementProc).Once().EditReply<IncrementResponse>([](IncrementResponse& reply) {
    reply.mutable_cells(0)->set_status(EPERM);
    reply.mutable_cells(1)->set_status(EACCES);
  });
  EXPECT_EQ(AddFive({"a", "b", "c"}), 0);
  // Increment() returns 0 although cells failed, so a caller must look at this status too. Of the
  // two failures it holds the later one, and the good third cell does not reset it.
  EXPECT_EQ(cellStatus, EACCES);

  // Two cells for one column: the response must have as many as were asked for.
  cluster.On(IncrementProc).EditReply<IncrementResponse>([](auto& reply) { reply.add_cells(); });
  EXPECT_EQ(AddFive(), -EINVAL);
  cluster.On(AppendProc).EditReply<AppendResponse>([](auto& reply) { reply.clear_newvalues(); });
  EXPECT_EQ(AppendText("x"), -EINVAL);
}

}  // namespace
}  // namespace vesk::test
