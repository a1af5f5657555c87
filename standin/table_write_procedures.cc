// Puts, and the updates of a single row.

#include <algorithm>
#include <cerrno>

#include "standin/envelope.h"
#include "standin/table_service.h"

namespace vesk::standin {
namespace {

using FamilyIndex = google::protobuf::RepeatedPtrField<fs::FamilyValueIndex>;

// What is wrong with a request; null for nothing.
using Complaint = const char*;

// What is to be done to one row.
struct Mutation {
  // The row's key, copied out of the request's bytes.
  std::string key;
  std::vector<Cell> cells = {};
  // Set for a row delete, as the version up to which values go. ParseFamilies() then refuses any
  // cells.
  std::optional<int64_t> delete_up_to = {};
};

// Cuts `blobs` from the front, one piece per family in list order, and demands that the pieces use
// it up exactly: lengths 5 and 2 need 7 bytes. Callers must set delete_up_to first, since the
// first test relies on it. On a complaint the cells parsed so far stay in `mutation`, which the
// callers then drop.
Complaint ParseFamilies(const FamilyIndex& families, std::string_view blobs, Mutation& mutation) {
  if (mutation.delete_up_to && !families.empty()) return "a row delete has cells";
  for (const fs::FamilyValueIndex& family : families) {
    // Must come before remove_prefix(), which is undefined for more bytes than the view has.
    if (family.length() > blobs.size()) return "a row is shorter than its families";
    const auto cells = ParseCells(family.id(), blobs.substr(0, family.length()));
    if (!cells) return "a family's cells are malformed";
    mutation.cells.insert(mutation.cells.end(), cells->begin(), cells->end());
    blobs.remove_prefix(family.length());
  }
  return blobs.empty() ? nullptr : "a row is longer than its families";
}

// The checksum covers the key and the families' cells together. The key comes first: 10 bytes with
// a key length of 3 leave 7 for the families.
Complaint ParseRow(const fs::CompressedRow& row, std::string_view bytes, Mutation& mutation) {
  if (!row.has_crc() || row.crc() != Checksum(bytes)) return "a row's checksum is wrong";
  if (!row.has_compressedkeylength() || row.compressedkeylength() > bytes.size()) {
    return "a row's key length is wrong";
  }
  // A delete needs a timestamp and any other row must not have one. A missing isdelete flag is
  // refused too.
  if (!row.has_isdelete() || row.isdelete() != row.has_timestamp()) {
    return "a row does not say clearly whether it is a delete";
  }
  mutation.key = bytes.substr(0, row.compressedkeylength());
  if (row.isdelete()) mutation.delete_up_to = row.timestamp();
  return ParseFamilies(row.families(), bytes.substr(mutation.key.size()), mutation);
}

// Parses every row before Put() applies the first, so a malformed last row leaves the table as it
// was.
Complaint ParsePayload(const fs::PutRequest& request, std::string_view payload,
                       std::vector<Mutation>& mutations) {
  if (request.compressedrows().empty()) return "a put has no rows";
  for (const fs::CompressedRow& row : request.compressedrows()) {
    if (row.payloadlength() > payload.size()) return "a put's payload is shorter than its rows";
    const std::string_view bytes = payload.substr(0, row.payloadlength());
    if (Complaint complaint = ParseRow(row, bytes, mutations.emplace_back())) return complaint;
    payload.remove_prefix(bytes.size());
  }
  if (!payload.empty()) return "a put's payload is longer than its rows";
  // Equal neighbours count as sorted, so a key may appear twice; Put() then handles both rows in
  // turn.
  const bool sorted = std::ranges::is_sorted(mutations, {}, &Mutation::key);
  return sorted ? nullptr : "a put's rows are out of order";
}

// Sets `opened` when the payload came sealed.
Complaint OpenPayload(const TableVisit& visit, const fs::PutRequest& request,
                      std::optional<std::string>& opened) {
  // Without a key the raw data is taken as it is, unless the table is sealed or the request gives
  // a sealed length. With a key it is opened, whether or not the table is sealed.
  if (!request.has_putkey()) {
    const bool must_be_sealed = visit.store.IsSealed(*visit.table) || request.has_encryptedlength();
    return must_be_sealed ? "a put's payload is not sealed" : nullptr;
  }
  if (request.encryptedlength() != visit.call.data.size()) return "a put's sealed length is wrong";
  if (request.putkey().key().size() != kKeySize) return "a put's key has the wrong length";
  opened = Unseal(request.putkey().key(), visit.call.data);
  return opened ? nullptr : "a put's payload does not open under its key";
}

// The status of the row.
int Check(const TableVisit& visit, const Mutation& mutation) {
  // The first failing test decides, so a key outside the tablet gives ERANGE even to a user
  // without the write right. In a tablet from "c" to "m", "m" itself is outside. A delete has no
  // cells and so passes the family test.
  if (!visit.tablet->Holds(mutation.key)) return ERANGE;
  if (!visit.Permits(kMayWrite)) return EACCES;
  const auto known = [&](const Cell& cell) { return visit.table->Family(cell.family) != nullptr; };
  return std::ranges::all_of(mutation.cells, known) ? 0 : EINVAL;
}

// Expects Check() to have returned 0. Each row takes a new time, so two rows of one put never
// share one.
void Apply(TableVisit& visit, const Mutation& mutation) {
  Table& table = *visit.table;
  const int64_t now = visit.store.NextTime();
  if (mutation.delete_up_to) {
    table.DeleteRow(mutation.key, *mutation.delete_up_to, now);
  } else {
    table.Apply(mutation.key, mutation.cells, now);
  }
  table.applied.push_back({mutation.key, visit.user, visit.tablet->fid});
}

// The returned status is for the call as a whole; a row's own failure goes into its row_status. A
// refused row neither stops the later ones nor undoes the earlier ones.
int Put(TableVisit& visit, const fs::PutRequest& request, fs::PutResponse& response) {
  if (int status = visit.OpenRows(request, response, TableVisit::kMaster, kAnyone)) return status;
  std::optional<std::string> opened;
  if (Complaint complaint = OpenPayload(visit, request, opened)) {
    return visit.store.Refuse(complaint);
  }
  // Comes after OpenPayload(), so a badly sealed put is still refused, but before parsing. Three
  // rows get {0, 0, 0}, and nothing is stored or added to `applied`.
  if (visit.store.frozen) {
    response.mutable_row_status()->Resize(request.compressedrows_size(), 0);
    return 0;
  }
  std::vector<Mutation> mutations;
  if (Complaint complaint = ParsePayload(request, opened ? *opened : visit.call.data, mutations)) {
    return visit.store.Refuse(complaint);
  }
  for (const Mutation& mutation : mutations) {
    // Each pass adds one status, so the number of statuses so far is the index of this row. With
    // {0, EAGAIN} forced, row 0 goes through Check(), while row 1 gets EAGAIN and is not applied.
    const int forced = visit.ForcedStatus(response.row_status_size());
    const int status = forced != 0 ? forced : Check(visit, mutation);
    if (status == 0) Apply(visit, mutation);
    response.add_row_status(status);
  }
  return 0;
}

// The common opening of the single-row updates. They depend on stored values as well as change
// them, hence both rights. Unlike in a put, a key outside the tablet fails the whole call.
template <typename Request, typename Response>
int OpenRow(TableVisit& visit, const Request& request, Response& response) {
  if (int status = visit.OpenRows(request, response, TableVisit::kMaster, kMayRead | kMayWrite)) {
    return status;
  }
  if (visit.call.data_length != 0) return visit.store.Refuse("a row update has raw data");
  return visit.tablet->Holds(request.key()) ? 0 : ERANGE;
}

Complaint ParseMutation(const fs::CheckAndPutRequest& request, Mutation& mutation) {
  // The checksum runs over the key followed directly by the data, because putdata holds cells
  // only.
  if (!request.has_putcrc() || request.putcrc() != Checksum(request.key() + request.putdata())) {
    return "a check-and-put's checksum is wrong";
  }
  if (!request.has_putisdelete()) return "a check-and-put does not say whether it is a delete";
  // The request gives no time for a delete. DeleteRow() puts the current time in place of
  // kServerTime.
  if (request.putisdelete()) mutation.delete_up_to = kServerTime;
  return ParseFamilies(request.putfamilies(), request.putdata(), mutation);
}

// Without a value the check is that the column has none; without a family, that there is no row.
bool CheckHolds(const Table& table, const fs::CheckAndPutRequest& request) {
  if (!request.has_family()) return !table.rows.contains(request.key());
  const std::string* value = table.Newest(request.key(), request.family(), request.qualifier());
  // An empty value differs from none: a request with the value "" needs a stored "" and does not
  // match a column without a value.
  return request.has_value() ? value != nullptr && *value == request.value() : value == nullptr;
}

int CheckAndPut(TableVisit& visit, const fs::CheckAndPutRequest& request,
                fs::CheckAndPutResponse& response) {
  if (int status = OpenRow(visit, request, response)) return status;
  Mutation mutation{request.key()};
  if (Complaint complaint = ParseMutation(request, mutation)) return visit.store.Refuse(complaint);
  // Tested before the condition, so an unknown family gives EINVAL even when the condition would
  // not hold.
  if (int status = Check(visit, mutation)) return status;
  // A condition that does not hold is no error: the status is 0, executedput is false and the row
  // stays as it was.
  response.set_executedput(CheckHolds(*visit.table, request));
  if (response.executedput()) Apply(visit, mutation);
  return 0;
}

// Lists the columns to be updated, of which there must be one for each operand.
int ListColumns(const TableVisit& visit, const fs::RowConstraint& constraint, int operands,
                std::vector<Cell>& columns) {
  for (const fs::Qualifier& family : constraint.qualifiers()) {
    for (const std::string& name : family.qualifiers()) columns.push_back({family.family(), name});
  }
  // Operand i belongs to column i in the order listed: family 1 with "a" and "b" and family 2 with
  // "c" need three. A wrong count or unknown family fails here, before any column changes.
  return visit.KnowsFamilies(constraint) && std::ssize(columns) == operands ? 0 : EINVAL;
}

int Increment(TableVisit& visit, const fs::IncrementRequest& request,
              fs::IncrementResponse& response) {
  if (int status = OpenRow(visit, request, response)) return status;
  std::vector<Cell> cells;
  if (int status = ListColumns(visit, request.constraint(), request.amount_size(), cells)) {
    return status;
  }
  response.set_timestamp(visit.store.NextTime());
  for (Cell& cell : cells) {
    // Must be read before add_cells(), as the number of result cells so far is the index of this
    // column.
    const auto amount = static_cast<uint64_t>(request.amount(response.cells_size()));
    const std::string* stored = visit.table->Newest(request.key(), cell.family, cell.column);
    // A missing column counts from 0. A stored value that is no counter gives EINVAL for this
    // column alone, and the others still go ahead.
    const std::optional<int64_t> counter = stored != nullptr ? CounterValue(*stored) : 0;
    fs::IncrementResponse::Cell* result = response.add_cells();
    result->set_status(counter ? 0 : EINVAL);
    if (!counter) continue;
    // Added as unsigned numbers, since signed overflow is undefined. 5 and -2 give 3, and the
    // largest value plus 1 wraps to the smallest.
    result->set_newvalue(static_cast<int64_t>(static_cast<uint64_t>(*counter) + amount));
    cell.value = CounterBytes(result->newvalue());
    visit.table->Apply(request.key(), {cell}, response.timestamp());
  }
  return 0;
}

int Append(TableVisit& visit, const fs::AppendRequest& request, fs::AppendResponse& response) {
  if (int status = OpenRow(visit, request, response)) return status;
  std::vector<Cell> cells;
  if (int status = ListColumns(visit, request.constraint(), request.values_size(), cells)) {
    return status;
  }
  response.set_timestamp(visit.store.NextTime());
  auto tail = request.values().begin();
  for (Cell& cell : cells) {
    const std::string* stored = visit.table->Newest(request.key(), cell.family, cell.column);
    // Builds a string of its own before Apply() changes the map that `stored` points into. "ab"
    // and "c" give "abc"; a missing column gives just "c". ListColumns() matched the counts, so
    // `tail` cannot run past the last value.
    cell.value = (stored != nullptr ? *stored : "") + *tail++;
    visit.table->Apply(request.key(), {cell}, response.timestamp());
    if (request.needresults()) response.add_newvalues(cell.value);
  }
  return 0;
}

}  // namespace

// `forced` holds statuses by row index, which Put() consults before its own checks.
Handler PutHandler(TableStore& store, std::vector<int> forced) {
  return Locked(store, Put, std::move(forced));
}

void ServeTableWrites(FrameServer& server, TableStore& store) {
  server.Serve(fs::PutProc, PutHandler(store));
  server.Serve(fs::CheckAndPutProc, Locked(store, CheckAndPut));
  server.Serve(fs::IncrementProc, Locked(store, Increment));
  server.Serve(fs::AppendProc, Locked(store, Append));
}

}  // namespace vesk::standin
