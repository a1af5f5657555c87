/*
 * Groups gets into a batch per run of neighbours in one tablet, then works the batches off from
 * the front of a list. For each, Send() obtains a reply, moving on if the tablet is gone,
 * CheckReply() makes sure that its rows can be paired with the gets, and HandleRows() passes the
 * found rows to the receiver. Gets answered with EFBIG or ERANGE move into new batches at the
 * list's end, so Fetch() runs until none is left or an error ends it.
 */
#include "fs/client/fileclient/cc/table/row_getter.h"

#include <algorithm>
#include <span>

#include "fs/client/fileclient/cc/table/data_calls.h"
#include "fs/client/fileclient/cc/table/resend.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/printable.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

// Turns an error of the whole call into a status for each row, which AskAgain() can then deal
// with.
void AnswerAllRows(int rows, int status, GetResponse* response) {
  response->clear_rows();
  for (int i = 0; i < rows; ++i) response->add_rows()->set_row_status(status);
}

}  // namespace

// One request: consecutive gets, and where they go.
struct RowGetter::Batch {
  // The get in request.keys(i) has the caller's index firstIndex + i, so a batch can hold only
  // consecutive gets. It has at least one.
  size_t firstIndex = 0;
  TabletEntry tablet;
  GetRequest request;
  GetResponse response;
  std::span<char> data;

  int openedBy = 0;  // In a retry, the status that its first row got.
  bool mustBackOff = false;
  ResendBackoff backoff;
};

RowGetter::RowGetter(Table& table, bool shouldFlush) : table_(table), shouldFlush_(shouldFlush) {}

RowGetter::~RowGetter() = default;

int RowGetter::Add(GetRequest_Row&& get) {
  const StringRef key = get.key();
  if (const int err = shouldFlush_ ? table_.puts().FlushRange(key) : 0) {
    TRACE_ERROR(JniCommon,
                "Failed to flush buffered puts for table %s, in range/key=%s, error = %lld",
                table_.name(), Printable(key.view()).c_str(), err);
  }
  // Only the last batch is tried, since joining an earlier one would break the numbering: keys in
  // tablets 1, 2, 1 make three batches.
  if (batches_.empty() || !batches_.back().tablet.Holds(key)) {
    TabletEntry tablet;
    if (const int err = table_.tablets().GetTabletEntry(key, &tablet)) return err;
    Batch& batch = batches_.emplace_back();
    batch.firstIndex = numGets_;
    batch.tablet = std::move(tablet);
  }
  // Servers get both even if they are empty.
  get.mutable_constraint();
  get.mutable_filter();
  *batches_.back().request.add_keys() = std::move(get);
  // A get whose lookup failed takes no index.
  ++numGets_;
  return 0;
}

int RowGetter::Fetch(Arena* arena, const Receiver& receive) {
  SchemaWatch schemaWatch(table_.schema());
  // HandleRows() may append batches while `batch` refers to the front one, which a std::list
  // leaves in place.
  for (; !batches_.empty(); batches_.pop_front()) {
    Batch& batch = batches_.front();
    if (const int err = Send(batch, arena, schemaWatch)) return err;
    if (const int err = CheckReply(batch)) return err;
    if (const int err = HandleRows(batch, arena, receive)) return err;
  }
  return 0;
}

int RowGetter::Send(Batch& batch, Arena* arena, SchemaWatch& schemaWatch) {
  if (batch.mustBackOff) batch.backoff.Sleep();
  int err = 0;
  while (true) {
    batch.request.set_schemaversion(table_.schema().schemaVersion());
    err = DBGetRPC(table_, batch.tablet.fid, &batch.request, &batch.response, arena, &batch.data);
    schemaWatch.Note(batch.response);
    if (err != ESTALE) break;

    // The first key picks the tablet for the whole batch. A get that now lies elsewhere is split
    // off once it is answered with ERANGE.
    err = FollowTablet(table_, ESTALE, batch.request.keys(0).key(), &batch.tablet, &batch.backoff);
    if (err != 0) break;
    TRACE_DEBUG(JniCommon,
                "Got ESTALE during Get for table %s, trying again after refreshing tablet-map",
                table_.name());
  }
  if (err == ERANGE) {
    AnswerAllRows(batch.request.keys_size(), ERANGE, &batch.response);
    return 0;
  }
  if (err != 0) {
    TRACE_ERROR(JniCommon, "Error in DBGetRPC for table %s, error: %s(%lld)", table_.name(),
                STRERROR(err), err);
  }
  return err;
}

int RowGetter::CheckReply(const Batch& batch) const {
  const auto& rows = batch.response.rows();
  if (rows.size() != batch.request.keys_size()) {
    TRACE_ERROR(JniCommon,
                "Invalid response size from server for table %s. Requested %lld rows, but received "
                "%lld responses",
                table_.name(), batch.request.keys_size(), rows.size());
    return -EINVAL;
  }
  // Asking again would only repeat the same request. If just some rows are EFBIG, as in 0, EFBIG,
  // those go again without the ones that fitted.
  if (std::all_of(rows.begin(), rows.end(), [](auto& row) { return row.row_status() == EFBIG; })) {
    TRACE_ERROR(JniCommon, "Row too big to fit in single request for table %s. Requested rows %lld",
                table_.name(), rows.size());
    return -EFBIG;
  }
  TRACE_DEBUG(JniCommon, "Got rows  = %lld", rows.size());
  return 0;
}

int RowGetter::HandleRows(Batch& batch, Arena* arena, const Receiver& receive) {
  const SlowOpTimer timer;
  Batch* retry = nullptr;  // The one that the row before went into.
  for (int position = 0; position < batch.response.rows_size(); ++position) {
    const int status = batch.response.rows(position).row_status();
    if (status == EFBIG || status == ERANGE) {
      if (const int err = AskAgain(batch, position, &retry)) return err;
      continue;
    }
    // A row settled in between breaks the numbering, so the next retry needs a batch of its own:
    // with firstIndex 10 and statuses 0, EFBIG, EFBIG, 0, EFBIG, the retries start at 11 and 14.
    retry = nullptr;
    if (status == 0) {
      if (const int err = Deliver(batch, position, arena, receive)) return err;
    } else if (status == EINVAL) {
      TRACE_ERROR(JniCommon, "Invalid Get Request for table %s, Row = %lld. Ignoring",
                  table_.name(), batch.firstIndex + position);
    } else if (status != ENOENT) {
      TRACE_ERROR(JniCommon, "Bad status sent by dbserver for table %s, row = %lld, status = %lld",
                  table_.name(), position, status);
      // Negated in 64 bits because -INT_MIN does not fit an int. A status of 13 comes out as -13.
      return static_cast<int>(-int64_t{status});
    }
  }
  // The time includes what the receiver took and the tablet lookups of AskAgain().
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(JniCommon, "Get() decoding for table %s, numRows %lld, took %lld ms", table_.name(),
                batch.response.rows_size(), *ms);
  }
  return 0;
}

int RowGetter::Deliver(const Batch& batch, int position, Arena* arena,
                       const Receiver& receive) const {
  const GetResponse_Row& answer = batch.response.rows(position);
  const size_t index = batch.firstIndex + position;
  ScannedRow row = DescribeRow(batch.data.data(), /*keyLength=*/0, answer.values(), arena);
  // With offset 100, length 60 and 150 bytes of data the row would end at 160, so it is turned
  // down before the receiver sees it.
  if (answer.offset() + row.rowLength > batch.data.size()) {
    TRACE_ERROR(JniCommon, "Decoder failed for table %s, row = %lld", table_.name(), index);
    return -EINVAL;
  }
  row.data += answer.offset();
  return receive(index, row);
}

// Moves a get into `*retry`, or into a new batch that becomes `*retry`.
int RowGetter::AskAgain(Batch& batch, int position, Batch** retry) {
  const int status = batch.response.rows(position).row_status();
  GetRequest_Row& get = *batch.request.mutable_keys(position);
  TRACE_DEBUG(JniCommon, "Got ERANGE/EFBIG for table %s, row = %lld, status = %lld", table_.name(),
              batch.firstIndex + position, status);

  // A retry for lack of room has the very range that ERANGE has just shown to be stale.
  const bool joins = *retry != nullptr && (*retry)->tablet.Holds(get.key()) &&
                     !(status == ERANGE && (*retry)->openedBy == EFBIG);
  if (!joins) {
    Batch& opened = batches_.emplace_back();
    opened.firstIndex = batch.firstIndex + position;
    opened.tablet = batch.tablet;
    opened.openedBy = status;
    // Pauses go on growing from those of the batch before, so a get that meets ERANGE again and
    // again does not start over at 100 ms.
    opened.backoff = batch.backoff;
    if (status == ERANGE) {
      if (const int err = table_.tablets().RefreshTabletEntry(get.key(), &opened.tablet)) {
        return err;
      }
      // Send() pauses first if the lookup brought nothing new. A batch opened by EFBIG goes out
      // without a pause.
      opened.mustBackOff = opened.tablet == batch.tablet;
    }
    *retry = &opened;
  }
  *(*retry)->request.add_keys() = std::move(get);
  return 0;
}

}  // namespace vesk::fs
