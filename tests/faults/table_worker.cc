/*
 * Draws random puts, gets, increments, conditional puts and scans on one table, and checks what
 * comes back against the values each row may hold. An accepted put adds its value to the row's
 * set; an acknowledged flush leaves just the last one, while after a failure any member may turn
 * up. ExpectValue narrows the set to what was seen, so later reads must agree. DoSomething starts
 * with Open, because an earlier flush may have closed the table.
 */
#include "tests/faults/table_worker.h"

#include "fs/client/fileclient/cc/table/row_getter.h"
#include "fs/client/fileclient/cc/table/row_updates.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "tests/table/table_fixture.h"

namespace vesk::test {
namespace {

constexpr int kFirstRow = 100;  // All have three digits.
constexpr int kRows = 24;
constexpr size_t kMostRowsAtOnce = 16;
constexpr size_t kLongestValue = 3000;
// Where TestPut writes. All puts have one version, so only their order decides what stays.
constexpr int kFamily = 1;
constexpr char kColumn[] = "q";

}  // namespace

std::string TableWorker::AnyKey(Dice& dice) {
  return std::to_string(kFirstRow + dice.Below(kRows));
}

TableWorker::TableWorker(fs::VesClient* client, standin::Tables& tables, TestRowSource& source,
                         Place place, int id, Dice& dice)
    : client_(client),
      stored_(tables),
      source_(source),
      place_(std::move(place)),
      suffix_("/" + std::to_string(id)),
      dice_(dice) {
  // Every key is present from the start, since ExpectValue looks rows up with at(), which throws
  // for an unknown one.
  for (int row = 0; row < kRows; ++row) rows_[std::to_string(kFirstRow + row) + suffix_] = {""};
}

bool TableWorker::DoSomething() {
  SCOPED_TRACE(place_.path);
  if (!Open()) return false;
  if (dice_.OneIn(3)) return PutSome();
  if (dice_.OneIn(3)) return GetSome();
  if (dice_.OneIn(2)) return Increment();
  if (dice_.OneIn(2)) return CheckAndPut();
  const std::string one = AnyKey(dice_);
  const std::string other = AnyKey(dice_);
  // '~' sorts after '/', so an end of "110~" takes in "110/3" and the other rows of that number.
  return Scan(std::min(one, other), std::max(one, other) + "~");
}

void TableWorker::Finish() { inode_ = {}; }

void TableWorker::ExpectAllReadable() {
  SCOPED_TRACE(place_.path);
  for (const auto& row : rows_) ExpectStored(row.first);
  EXPECT_TRUE(Open() && Scan("", "~"));
  Finish();
}

bool TableWorker::Open() { return inode_ || fs::OpenTable(client_, place_.path, &inode_) == 0; }

bool TableWorker::PutSome() {
  // A key may be drawn more than once in a batch; the last value wins.
  std::map<std::string, std::string> latest;
  fs::PutBufferList buffers;
  bool allAccepted = true;
  for (size_t left = dice_.Length(kMostRowsAtOnce); left > 0 && allAccepted; --left) {
    const bool deletes = dice_.OneIn(8);
    const TestPut put{.key = OwnKey(), .value = deletes ? "" : NewValue(), .deletesRow = deletes};
    allAccepted = source_.PutRow(table(), put, &buffers) == 0;
    // A refused put stays out of the model, so its value must not show up later.
    if (!allAccepted) break;
    rows_[put.key].insert(put.value);
    latest[put.key] = put.value;
  }
  // Flush stands first so that it also runs after a refusal, for the puts accepted before it.
  const bool acknowledged = Flush(&buffers) && allAccepted;
  for (const auto& [key, value] : latest) {
    if (acknowledged) rows_[key] = {value};
    ExpectStored(key);
  }
  return acknowledged;
}

bool TableWorker::Flush(fs::PutBufferList* buffers) {
  // An earlier failure reaches one later operation, which on a shared table may be anybody's.
  if (place_.shared || dice_.OneIn(3)) {
    return table().puts().FlushSpecificPutBuffers(buffers, /*shouldBlock=*/true) == 0;
  }
  // With one worker on the table, closing it or flushing all of it must report that worker's
  // failures just as well.
  return (dice_.OneIn(3) ? inode_.Close() : table().puts().FlushPutBuffers()) == 0;
}

bool TableWorker::GetSome() {
  Strings keys(dice_.Length(kMostRowsAtOnce));
  fs::RowGetter getter(table(), /*shouldFlush=*/dice_.OneIn(2));
  for (std::string& key : keys) {
    fs::GetRequest_Row get;
    get.set_key(key = OwnKey());
    if (getter.Add(std::move(get)) != 0) return false;
  }
  Strings values(keys.size());
  fs::Arena arena;
  const int err = getter.Fetch(&arena, [&](size_t index, const fs::ScannedRow& row) {
    // Appending makes a row that is delivered twice show as a doubled value. One that is not
    // delivered stays "", which means no row.
    values.at(index) += ValueOf(row);
    return 0;
  });
  for (size_t i = 0; i < keys.size(); ++i) {
    // After an error, an empty value may only mean that the row did not arrive.
    if (err == 0 || !values[i].empty()) ExpectValue(keys[i], values[i], "a get");
  }
  return err == 0;
}

bool TableWorker::Scan(const std::string& from, const std::string& to) {
  fs::Scanner scanner;
  int err = scanner.Init(client_, inode_.get(), from, to, fs::RowConstraint(), dice_.OneIn(2));
  std::map<std::string, std::string> found;
  std::string last;
  // An error or an empty batch ends the loop, so the count must start above zero.
  for (size_t count = 1; err == 0 && count > 0;) {
    fs::ScannedRow rows[kMostRowsAtOnce];
    err = scanner.Next(rows, &count);
    for (const fs::ScannedRow& row : std::span(rows, count)) {
      const std::string key = KeyOf(row);
      EXPECT_TRUE(last < key && from <= key && key < to) << key << " follows " << last;
      found[last = key] = ValueOf(row);
    }
  }
  // Even a scan that fails must have left nothing out so far.
  const std::string& end = err == 0 ? to : last;
  // Only this worker's rows are judged. If the scan fails before its first row, `last` is empty
  // and none is.
  for (auto row = rows_.lower_bound(from); row != rows_.end() && row->first <= end; ++row) {
    // A row that the scan skipped reads as "" here, which fails unless the row may be absent.
    ExpectValue(row->first, found[row->first], "a scan");
  }
  return err == 0;
}

// Whatever becomes of the call, it counts once at most.
bool TableWorker::Increment() {
  // A key such as "112/3/counter" lies among those that scans cross, but is not in rows_, so its
  // content is not checked as a value.
  const std::string key = std::to_string(kFirstRow + kRows / 2) + suffix_ + "/counter";
  fs::IncrementRequest request;
  request.set_key(key);
  auto* const columns = request.mutable_constraint()->add_qualifiers();
  columns->set_family(kFamily);
  columns->add_qualifiers(kColumn);
  request.add_amount(1);
  fs::IncrementResponse reply;
  int cellStatus = 0;
  const int err = fs::Increment(table(), &request, /*shouldFlush=*/false, &reply, &cellStatus);

  const int64_t before =
      std::exchange(counter_, stored_.Counter(place_.path, key, kFamily, kColumn));
  // From 5, success must lead to 6, and an error to 5 or 6. The stored count has already become
  // the model, so the doubt does not carry over.
  EXPECT_TRUE(counter_ == before + 1 || (counter_ == before && err != 0))
      << "an increment with result " << err << " has added " << counter_ - before;
  if (err != 0) return false;
  EXPECT_EQ(reply.cells(0).newvalue(), counter_);
  return true;
}

bool TableWorker::CheckAndPut() {
  const TestPut put{.key = OwnKey(), .value = NewValue()};
  // Asked of the server because the model may allow several values after a failure. The key
  // carries this worker's id, so the condition should still hold when the call arrives.
  const auto current = stored_.Value(place_.path, put.key, kFamily, kColumn);
  ExpectStored(put.key);
  fs::CheckAndPutRequest request;
  request.set_key(put.key);
  request.set_family(kFamily);
  request.set_qualifier(kColumn);
  if (current) request.set_value(*current);
  EXPECT_EQ(fs::SetMutation(&request, [&](fs::RowWriter& row) { return put.WriteTo(row); }), 0);
  fs::CheckAndPutResponse reply;
  const int err = fs::CheckAndPut(table(), &request, /*shouldFlush=*/false, &reply);

  // Until the outcome is known, the old and the new value are both possible; after an error,
  // ExpectStored below settles which it is.
  rows_[put.key].insert(put.value);
  if (err == 0) {
    EXPECT_TRUE(reply.executedput()) << put.key;
    rows_[put.key] = {put.value};
  }
  ExpectStored(put.key);
  return err == 0;
}

// What has been seen once must stay until the next put.
void TableWorker::ExpectValue(const std::string& key, const std::string& value,
                              const char* seenBy) {
  const auto numberOf = [](const std::string& text) { return text.substr(0, text.find(' ')); };
  // Never empty, as begin() below needs: it starts with one value, and is only added to or
  // replaced by a single one.
  std::set<std::string>& possible = rows_.at(key);
  EXPECT_TRUE(possible.contains(value))
      << seenBy << " has value \"" << numberOf(value) << "\" in row " << key << ", not \""
      << numberOf(*possible.begin()) << "\"";
  // Done after a mismatch too, so that later checks go by what was seen and do not repeat the same
  // complaint.
  possible = {value};
}

void TableWorker::ExpectStored(const std::string& key) {
  ExpectValue(key, stored_.Value(place_.path, key, kFamily, kColumn).value_or(""), "the server");
}

// Needs the inode to be open, so it must not be called between a close in Flush and the next Open.
fs::Table& TableWorker::table() { return fs::Table::Of(client_, inode_.get()); }

std::string TableWorker::OwnKey() { return AnyKey(dice_) + suffix_; }

std::string TableWorker::NewValue() {
  // The number makes each value of this worker distinct, so a stale one is recognised whatever its
  // filler. The filler runs from 'a' to 'y': 24 gives 'y', and 25 gives 'a' again.
  ++valuesUsed_;
  const auto filler = static_cast<char>('a' + valuesUsed_ % ('z' - 'a'));
  return std::to_string(valuesUsed_) + " " + std::string(dice_.Length(kLongestValue), filler);
}

}  // namespace vesk::test
