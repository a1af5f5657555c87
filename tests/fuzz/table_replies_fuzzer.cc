// Gets and scans against a stand-in whose answers are the input's. Every byte of a row that reaches
// the caller must be one that the server sent.

#include <algorithm>

#include "fs/client/fileclient/cc/table/row_getter.h"
#include "fs/client/fileclient/cc/table/scanner.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/server/common/arena.h"
#include "standin/envelope.h"
#include "tests/fuzz/fuzzer.h"
#include "tests/fuzz/hostile_cluster.h"

namespace vesk::fuzz {
namespace {

using fs::GetResponse;
using fs::ScannedRow;
using fs::ScanResponse;

// Examine draws the operation with Choice(kOperations), so the last enumerator is the number of
// choices and a new operation goes before it. The seeds spell the draw as one byte.
enum Operation { kGet, kScan, kOperations };
// The raw data of an answer: as much as its message describes, or a length from the input.
enum Data { kFitting, kFittingSealed, kAnyLength, kDataKinds };

constexpr char kTable[] = "/t";
constexpr char kSplitKey[] = "m";
constexpr char kDataByte = 'd';
constexpr uint64_t kMaxData = 200 << 10;  // More than a scanner's buffer.

// The lengths come from the input and can add up to far more than a real server would describe, so
// nothing is allocated from this sum until Answer has capped it.
template <typename Row>
uint64_t BlobsLength(const Row& row) {
  uint64_t length = 0;
  for (const fs::FamilyValueIndex& family : row.values()) length += family.length();
  return length;
}

// A row with a nonzero status owns no data, whatever lengths it declares. Three rows of 10 bytes
// with statuses 0, ENOENT and EINVAL therefore count as 10 bytes, not 30.
uint64_t DataLength(const GetResponse::Row& row) { return row.row_status() ? 0 : BlobsLength(row); }
// A scanned row's key travels in the raw data along with its values: three rows with a 1-byte key
// and 10 bytes of values take 33 bytes.
uint64_t DataLength(const fs::ScanRow& row) { return row.keylength() + BlobsLength(row); }
// The two responses keep the key of sealed data in different fields; these overloads let the one
// Answer template serve both.
fs::Key* DataKey(GetResponse& response) { return response.mutable_getkey(); }
fs::Key* DataKey(ScanResponse& response) { return response.mutable_scankey(); }

template <typename Response>
void Answer(Input& input, Response& response, std::string& data) {
  const size_t kind = input.Choice(kDataKinds);
  response.Clear();
  // Set before the merge, so the answer counts as a success unless the input's message brings a
  // status of its own.
  response.set_status(0);
  Merge(input.Text(), &response);

  uint64_t length = 0;
  for (const auto& row : response.rows()) length += DataLength(row);
  data.assign(kind == kAnyLength ? input.Short() : std::min(length, kMaxData), kDataByte);
  if (kind == kFittingSealed) {
    // The key goes into the answer so that the client can open the data, and replaces any key that
    // the input supplied. Sealing comes after sizing, because the rows describe the length of the
    // plain bytes.
    DataKey(response)->set_key(std::string(standin::kKeySize, 'k'));
    data = standin::Seal(DataKey(response)->key(), data);
  }
}

// Each byte that Answer sends is kDataByte, so any other byte in a row was not sent by the server.
void CheckRow(const ScannedRow& row) {
  size_t blobs = 0;
  for (int i = 0; i < row.families; ++i) {
    // Checked before the addition: a negative length would wrap in size_t, and the sum could still
    // come out equal to rowLength.
    VESK_ASSERT(row.fLengths[i] >= 0);
    blobs += row.fLengths[i];
  }
  VESK_ASSERT(blobs == row.rowLength);
  const size_t size = row.keyLength + row.rowLength;
  VESK_ASSERT(std::string_view(row.data, size) == std::string(size, kDataByte));
}

// An open table of two tablets.
class HostileTable : public HostileCluster {
 public:
  HostileTable() {
    cluster.tables().Make(kTable, {.split_keys = {kSplitKey}});
    VESK_ASSERT(fs::OpenTable(client.get(), kTable, &inode_) == 0);
    EditReplies(fs::GetProc, Answer<GetResponse>);
    EditReplies(fs::ScanProc, Answer<ScanResponse>);
  }

  void Get() {
    fs::RowGetter getter(fs::Table::Of(client.get(), inode_.get()), /*shouldFlush=*/false);
    // The split at "m" puts a, b and c into one tablet and x into the other, so one Fetch has to
    // deal with both.
    const std::vector<std::string> keys = {"a", "b", "c", "x"};
    for (const std::string& key : keys) {
      fs::GetRequest::Row get;
      get.set_key(key);
      VESK_ASSERT(getter.Add(std::move(get)) == 0);
    }
    std::vector<int> deliveries(keys.size());
    fs::Arena arena(fs::ArenaDbg::TagPrefetchScanner);
    // A hostile answer may well make Fetch fail, so its result is not checked. What must hold is
    // that no row is delivered twice and, through at(), that no index lies outside the keys.
    static_cast<void>(getter.Fetch(&arena, [&](size_t index, const ScannedRow& row) {
      VESK_ASSERT(++deliveries.at(index) == 1);
      CheckRow(row);
      return 0;
    }));
  }

  void Scan() {
    fs::Scanner scanner;
    int err = scanner.Init(client.get(), inode_.get(), {}, {}, {}, /*shouldFlush=*/false);
    // Two at a time, so that some batches hold rows of two fetches.
    ScannedRow rows[2];
    // The initial count of 1 only lets the loop start; after that an error or an empty batch ends
    // the scan.
    for (size_t count = 1; err == 0 && count > 0;) {
      err = scanner.Next(rows, &count);
      std::for_each_n(rows, count, CheckRow);
    }
  }

 private:
  fs::InodeRef inode_;
};

template <typename Row>
Row* WithFamily(Row* row) {
  fs::FamilyValueIndex* family = row->add_values();
  family->set_id(1);
  family->set_length(10);
  return row;
}

Seed GetAnswer(Data kind, const std::vector<int>& rowStatuses) {
  GetResponse response;
  for (const int status : rowStatuses) {
    GetResponse::Row* row = WithFamily(response.add_rows());
    row->set_row_status(status);
    row->set_offset(0);
  }
  // The partial form serializes a message even when required fields are unset.
  return Seed().Byte(kind).Text(response.SerializePartialAsString());
}

Seed ScanAnswer(Data kind, int rows, const char* nextKey) {
  ScanResponse response;
  for (int i = 0; i < rows; ++i) WithFamily(response.add_rows())->set_keylength(1);
  if (nextKey != nullptr) response.set_nextkey(nextKey);
  response.mutable_filter()->set_serializedstate("state");
  return Seed().Byte(kind).Text(response.SerializePartialAsString());
}

Seed Refusal(int status) {
  GetResponse response;  // A scan's has the status under the same number.
  response.set_status(status);
  return Seed().Byte(kFitting).Text(response.SerializeAsString());
}

}  // namespace

// Each seed is an operation followed by the answers that the client's requests will consume in
// turn.
std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  for (const Data kind : {kFitting, kFittingSealed}) {
    const Seed one = GetAnswer(kind, {0});
    seeds.push_back(Seed().Byte(kGet).Then(GetAnswer(kind, {0, ENOENT, EINVAL})).Then(one));
    seeds.push_back(
        Seed().Byte(kGet).Then(GetAnswer(kind, {0, EFBIG, ERANGE})).Then(one).Then(one).Then(one));
    // The scan gets three rows, then an empty answer whose next key is the split, then two rows
    // without a next key. With batches of two, the third and the fourth row come from different
    // answers.
    const Seed start = ScanAnswer(kind, 3, "c").Then(ScanAnswer(kind, 0, kSplitKey));
    seeds.push_back(Seed().Byte(kScan).Then(start).Then(ScanAnswer(kind, 2, nullptr)));
  }
  for (const Operation operation : {kGet, kScan}) {
    seeds.push_back(Seed().Byte(operation).Then(Refusal(ERANGE)).Then(Refusal(ESTALE)));
  }
  return seeds;
}

void Examine(Input& input) {
  // Built for the first input and kept for all later ones, which saves making a cluster each time.
  // The operation is drawn before Prepare, so that its byte is not taken for part of an answer.
  static HostileTable table;
  const size_t operation = input.Choice(kOperations);
  table.Prepare(input);
  operation == kGet ? table.Get() : table.Scan();
}

}  // namespace vesk::fuzz
