// Gets and scans.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>

#include "standin/envelope.h"
#include "standin/table_service.h"

namespace vesk::standin {
namespace {

using FamilyIndex = google::protobuf::RepeatedPtrField<fs::FamilyValueIndex>;

// One blob for each family that has any of the cells asked for.
struct EncodedRow {
  std::string blobs;
  FamilyIndex index;
};

// Blobs and index entries are both in ascending order of family id, so the lengths alone locate
// each blob. If family 1 takes 30 bytes and family 3 takes 12, the second blob starts at byte 30
// of 42. A row without matching cells gives empty blobs, which callers treat as no row.
EncodedRow Encode(const Table::Row& row, const fs::RowConstraint& constraint) {
  std::map<int, std::vector<Cell>> families;
  for (Cell& cell : Table::Select(row, constraint))
    families[cell.family].push_back(std::move(cell));
  EncodedRow encoded;
  for (const auto& [family, cells] : families) {
    const std::string blob = EncodeCells(cells);
    fs::FamilyValueIndex* entry = encoded.index.Add();
    entry->set_id(family);
    entry->set_length(static_cast<uint32_t>(blob.size()));
    encoded.blobs += blob;
  }
  return encoded;
}

// Returns the length that the data then has.
uint32_t SealUnderNewKey(std::string& data, fs::Key* key) {
  // The key is made anew for each sealing and travels in the response message, apart from the
  // data. Sealing replaces the whole buffer, so it has to come after the last row was added.
  key->set_key(RandomKey());
  data = Seal(key->key(), data);
  return static_cast<uint32_t>(data.size());
}

int GetRow(TableVisit& visit, const fs::GetRequest::Row& wanted, fs::GetResponse::Row& result) {
  if (!visit.tablet->Holds(wanted.key())) return ERANGE;
  if (!visit.KnowsFamilies(wanted.constraint())) return EINVAL;
  const auto row = visit.table->rows.find(wanted.key());
  if (row == visit.table->rows.end()) return ENOENT;
  EncodedRow encoded = Encode(row->second, wanted.constraint());
  // A row that exists but has none of the cells asked for looks the same to the client as a
  // missing row.
  if (encoded.blobs.empty()) return ENOENT;
  std::string& data = visit.reply.data;
  // The first row with data is let through whatever its size, or a row above the limit could never
  // be fetched. With a limit of 100, a row of 150 bytes is sent and one of 10 after it gets EFBIG.
  if (!data.empty() && data.size() + encoded.blobs.size() > visit.store.get_reply_limit) {
    return EFBIG;
  }
  // Taken before the blobs are appended, and counted in the data as it is before sealing.
  result.set_offset(static_cast<uint32_t>(data.size()));
  *result.mutable_values() = std::move(encoded.index);
  data += encoded.blobs;
  return 0;
}

int Get(TableVisit& visit, const fs::GetRequest& request, fs::GetResponse& response) {
  if (int status = visit.OpenRows(request, response, TableVisit::kMasterRead, kMayRead)) {
    return status;
  }
  for (const fs::GetRequest::Row& wanted : request.keys()) {
    // Must be read before add_rows(), while the number of results so far is still the index of
    // this row. A forced status skips the lookup, so such a row adds no data. Failures of single
    // rows do not fail the whole request.
    const int forced = visit.ForcedStatus(response.rows_size());
    fs::GetResponse::Row& result = *response.add_rows();
    result.set_row_status(forced != 0 ? forced : GetRow(visit, wanted, result));
  }
  if (visit.store.IsSealed(*visit.table)) {
    response.set_encryptedlength(SealUnderNewKey(visit.reply.data, response.mutable_getkey()));
  }
  return 0;
}

// Adds rows until the client's buffer is full, and says where the next fetch is to start.
void FillBatch(TableVisit& visit, const fs::ScanRequest& request, fs::ScanResponse& response) {
  const auto in_scan = [&](const std::string& key) {
    return request.endkey().empty() || key < request.endkey();
  };
  const Tablet& tablet = *visit.tablet;
  const auto& rows = visit.table->rows;
  std::string& data = visit.reply.data;
  for (auto row = rows.lower_bound(request.startkey());
       row != rows.end() && tablet.Holds(row->first) && in_scan(row->first); ++row) {
    const std::string& key = row->first;
    EncodedRow encoded = Encode(row->second, request.constraint());
    // Skipped rows take no room, so a batch can come back without rows and still name a next key.
    if (encoded.blobs.empty()) continue;
    // As in GetRow(), the first row always fits, so that a scan makes progress. With a buffer of
    // 100 and rows of 60 and 50 bytes, the second would make 110, and its key becomes the start of
    // the next fetch.
    if (!data.empty() && data.size() + key.size() + encoded.blobs.size() > request.bufsz()) {
      response.set_nextkey(key);
      return;
    }
    fs::ScanRow* result = response.add_rows();
    result->set_keylength(static_cast<uint32_t>(key.size()));
    *result->mutable_values() = std::move(encoded.index);
    data.append(key).append(encoded.blobs);
  }
  // The tablet has run out of rows, but the scan may go on in the next one. If the tablet ends at
  // "m", a scan up to "t" is sent on to "m", while one up to "m" is over and gets no next key.
  if (!tablet.end.empty() && in_scan(tablet.end)) response.set_nextkey(tablet.end);
}

int Scan(TableVisit& visit, const fs::ScanRequest& request, fs::ScanResponse& response) {
  if (int status = visit.OpenRows(request, response, TableVisit::kMasterRead, kMayRead)) {
    return status;
  }
  if (!visit.tablet->Holds(request.startkey())) return ERANGE;
  if (!visit.KnowsFamilies(request.constraint())) return EINVAL;
  FillBatch(visit, request, response);
  if (visit.store.IsSealed(*visit.table)) {
    response.set_encryptedlength(SealUnderNewKey(visit.reply.data, response.mutable_scankey()));
  }
  return 0;
}

// One server's replies with rows of frozen tables, by request. Thread-safe.
class PreparedReplies {
 public:
  void Answer(const Call& call, Reply& reply, const Handler& make) {
    const std::string question = QuestionOf(call);
    // Held while the answer is made too, so that equal questions arriving together are worked out
    // once. The tree's lock is taken inside this one, so code that holds the tree's lock must not
    // call Answer().
    std::lock_guard lock(mutex_);
    if (const auto found = replies_.find(question); found != replies_.end()) {
      reply.message = found->second.message;
      // Entries are never erased or overwritten, and an unordered_map does not move its elements
      // when it grows, so a stored reply stays where it is.
      reply.prepared_data = found->second.data;
      return;
    }
    make(call, reply);
    // Replies without row data, errors among them, are made again each time. The limit is tested
    // before the new size is added, so the total can pass it by one reply.
    if (reply.data.empty() || bytes_ > kMaxBytes) return;
    bytes_ += reply.data.size();
    replies_[question] = reply;
  }

 private:
  static constexpr size_t kMaxBytes = 256 << 20;

  // Each scanner has an id of its own, which makes no difference to the answer.
  static std::string QuestionOf(const Call& call) {
    if (call.procedure() != fs::ScanProc) return call.message;
    auto request = call.As<fs::ScanRequest>();
    request.clear_clientid();
    return request.SerializeAsString();
  }

  std::mutex mutex_;
  std::unordered_map<std::string, Reply> replies_;
  size_t bytes_ = 0;
};

Handler PreparedOnceFrozen(const TableStore& store, const Handler& make) {
  // Shared, so that copies of the handler use one cache. The flag is read at each call, and
  // nothing is stored before it is set. Stored replies are not dropped when rows change, so the
  // rows must stay as they are from then on.
  auto prepared = std::make_shared<PreparedReplies>();
  return [&store, make, prepared](const Call& call, Reply& reply) {
    store.frozen ? prepared->Answer(call, reply, make) : make(call, reply);
  };
}

}  // namespace

Handler GetHandler(TableStore& store, std::vector<int> forced) {
  return Locked(store, Get, std::move(forced));
}

void ServeTableReads(FrameServer& server, TableStore& store) {
  server.Serve(fs::GetProc, PreparedOnceFrozen(store, GetHandler(store)));
  server.Serve(fs::ScanProc, PreparedOnceFrozen(store, Locked(store, Scan)));
}

}  // namespace vesk::standin
