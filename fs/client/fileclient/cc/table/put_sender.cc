/*
 * Sends a payload's rows in one call and then repeats whatever the server has not settled.
 * Finish() drives each op: Call() yields a status per row, CheckStatuses() ends the send or notes
 * a refusal, and KeepOrderOfEqualKeys() widens what must go again. If every row has to, the same
 * op is repeated; otherwise Split() queues the remaining runs in ops_, which Send() works off one
 * after the other. Nothing is encoded anew, as an op is a range of rows_ with the matching range
 * of payload_.
 */
#include "fs/client/fileclient/cc/table/put_sender.h"

#include <algorithm>

#include "fs/client/fileclient/cc/table/data_calls.h"
#include "fs/client/fileclient/cc/table/put_payload.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

// Any other nonzero status is final: for the row if CheckStatuses() knows it, else for the whole
// send.
bool NeedsResend(int rowStatus) { return rowStatus == EAGAIN || rowStatus == ERANGE; }

size_t CountOf(std::span<const int> statuses, int status) {
  return std::count(statuses.begin(), statuses.end(), status);
}

}  // namespace

// One call: a run of the rows, and where it goes.
struct PutSender::BatchedPutOp {
  size_t numRows() const { return putReq.compressedrows_size(); }
  const CompressedRow& row(size_t index) const {
    return putReq.compressedrows(static_cast<int>(index));
  }

  // Row i of putReq is rows_[startRow + i], and the payload lengths of its rows add up to
  // endOffset - startOffset. Split() and AppendRun() count on both.
  size_t startRow = 0;
  size_t startOffset = 0;
  size_t endOffset = 0;
  TabletEntry tablet;
  PutRequest putReq;
};

PutSender::PutSender(Table& table, const CredentialsMsg& creds, std::span<RowInfo* const> rows,
                     const PutPayload& payload, SchemaWatch& schemaWatch)
    : table_(table), creds_(creds), rows_(rows), payload_(payload), schemaWatch_(schemaWatch) {}

PutSender::~PutSender() = default;

int PutSender::Send(const TabletEntry& tablet, PutRequest* putReq) {
  BatchedPutOp all = {.endOffset = payload_.size(), .tablet = tablet, .putReq = std::move(*putReq)};
  int err = Finish(all);
  *putReq = std::move(all.putReq);
  // Split() may append to ops_ while Finish() still refers to the front op, which a std::list
  // leaves in place.
  for (; err == 0 && !ops_.empty(); ops_.pop_front()) err = Finish(ops_.front());
  return err != 0 ? err : firstRefusal_;
}

// Repeats a call until it settles some row. What is left then becomes further calls.
int PutSender::Finish(BatchedPutOp& op) {
  // Serves all repeats of this op, so their pauses grow. Runs that are split off start again at
  // 100 ms.
  ResendBackoff backoff;
  std::vector<int> statuses;
  while (true) {
    int err = Call(op, &statuses);
    // ESTALE concerns the call as a whole, so the statuses are not looked at and the same rows go
    // to the tablet's successor.
    if (err == ESTALE) {
      err = FollowStaleTablet(op, &backoff);
      if (err != 0) return err;
      continue;
    }
    if (err == 0) err = CheckStatuses(op, statuses);
    if (err != 0) return err;

    // Comes after the check, which must see the server's own statuses, and before the choice
    // between repeating and splitting.
    KeepOrderOfEqualKeys(op, statuses);
    if (!std::all_of(statuses.begin(), statuses.end(), NeedsResend)) return Split(op, statuses);
    err = PrepareResend(op, statuses, &backoff);
    if (err != 0) return err;
  }
}

int PutSender::Call(BatchedPutOp& op, std::vector<int>* statuses) {
  TRACE_DEBUG(Client, "FlushPut: Sending putrequest op = %p, tablet %llu.%llu.%llu, rows = %lld",
              &op, VESK_FID_ARGS(op.tablet.fid), op.numRows());
  *op.putReq.mutable_creds() = creds_;
  // Read anew for each attempt, so that a repeat carries the version the table has by then.
  op.putReq.set_schemaversion(table_.schema().schemaVersion());
  PutResponse putResp;
  const int err = DBPutRPC(table_, op.tablet.fid, &op.putReq, &putResp,
                           payload_.Map(op.startOffset, op.endOffset), &calledServer_);
  schemaWatch_.Note(putResp);

  // Spread over the rows, so that three of them get ERANGE each and Finish() needs no separate
  // path for it.
  if (err == ERANGE) {
    statuses->assign(op.numRows(), ERANGE);
    return 0;
  }
  if (err != 0 && err != ESTALE) TraceFailedCall(op, err);
  statuses->assign(putResp.row_status().begin(), putResp.row_status().end());
  return err;
}

int PutSender::FollowStaleTablet(BatchedPutOp& op, ResendBackoff* backoff) {
  const int err = FollowTablet(table_, ESTALE, rows_[op.startRow]->key, &op.tablet, backoff);
  if (err == ESTALE) TraceFailedCall(op, err);
  if (err != 0) return err;
  TRACE_DEBUG(Client,
              "FlushPut: Table %s, old tablet %llu.%llu.%llu, Retrying op again with updated "
              "tablet%llu.%llu.%llu",
              table_.name(), VESK_FID_ARGS(op.putReq.tablet()), VESK_FID_ARGS(op.tablet.fid));
  return 0;
}

// Returns nonzero only for what ends the send: -EINVAL if statuses and rows cannot be paired,
// EINVAL for an unknown status. A row's EACCES or EINVAL settles just that row, and the others go
// on.
int PutSender::CheckStatuses(const BatchedPutOp& op, std::span<const int> statuses) {
  const FidMsg& tablet = op.tablet.fid;
  if (statuses.size() != op.numRows()) {
    TRACE_ERROR(
        Client,
        "Invalid put response for table %s, tablet %llu.%llu.%llu, rows  = %lld, acks = %lld",
        table_.name(), VESK_FID_ARGS(tablet), op.numRows(), statuses.size());
    return -EINVAL;
  }
  for (size_t i = 0; i < statuses.size(); ++i) {
    const int status = statuses[i];
    if (status == 0 || NeedsResend(status)) continue;
    if (status == EACCES) {
      TRACE_ERROR(Client, "Permission denied for table %s, tablet %llu.%llu.%llu, Row # %lld",
                  table_.name(), VESK_FID_ARGS(tablet), op.startRow + i);
    } else if (status == EINVAL) {
      TRACE_ERROR(Client,
                  "Invalid Put request for table %s,  tablet %llu.%llu.%llu, Row = %lld, ignoring.",
                  table_.name(), VESK_FID_ARGS(tablet), op.startRow + i);
    } else {
      TRACE_ERROR(Client,
                  "Table %s, tablet %llu.%llu.%llu, unknown status %lld received for row #%lld",
                  table_.name(), VESK_FID_ARGS(tablet), status, op.startRow + i);
      TRACE_ERROR(Client, "FlushPut: FATAL error for table %s, tablet %llu.%llu.%llu, error = %lld",
                  table_.name(), VESK_FID_ARGS(tablet), EINVAL);
      return EINVAL;
    }
    // First in the order of replies, not of rows: if row 5 is refused in the first call and row 2
    // only in a repeat, row 5's status stays.
    if (firstRefusal_ == 0) firstRefusal_ = status;
  }
  return 0;
}

// A row that is sent again would overwrite the later ones of its key, so they all go again with it.
// Even a refused one does, or it would part them into calls that can overtake each other.
void PutSender::KeepOrderOfEqualKeys(const BatchedPutOp& op, std::span<int> statuses) const {
  // Only neighbours are compared, so rows of equal keys must lie side by side.
  const auto rows = rows_.subspan(op.startRow);
  for (size_t i = 1; i < statuses.size(); ++i) {
    if (NeedsResend(statuses[i - 1]) && rows[i]->key == rows[i - 1]->key) {
      // The next round reads this, which carries it through a whole group: keys a, a, a, b with
      // EAGAIN, 0, EACCES, 0 end as EAGAIN, EAGAIN, EAGAIN, 0.
      statuses[i] = statuses[i - 1];
    }
  }
}

// The rows go where the first belongs; the server sorts out the others.
int PutSender::PrepareResend(BatchedPutOp& op, std::span<const int> statuses,
                             ResendBackoff* backoff) {
  // The first status decides for all rows: with EAGAIN, ERANGE the op pauses and goes to the same
  // tablet again.
  if (CountOf(statuses, statuses.front()) != statuses.size()) TraceMixedStatuses(op, statuses);
  if (statuses.front() == ERANGE) {
    TRACE_DEBUG(Client,
                "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again with updated tablet",
                table_.name(), VESK_FID_ARGS(op.tablet.fid));
    return FollowTablet(table_, ERANGE, rows_[op.startRow]->key, &op.tablet, backoff);
  }
  TRACE_DEBUG(Client,
              "FlushPut: Table %s, tablet %llu.%llu.%llu, Retrying op again backing off %lld",
              table_.name(), VESK_FID_ARGS(op.tablet.fid), backoff->next().count());
  backoff->Sleep();
  return 0;
}

// Makes a call of each run of rows that need sending again.
int PutSender::Split(const BatchedPutOp& op, std::span<const int> statuses) {
  if (CountOf(statuses, 0) == statuses.size()) {
    TRACE_DEBUG(Client, "FlushPut: Table %s, tablet %llu.%llu.%llu, SUCCESS rows = %lld",
                table_.name(), VESK_FID_ARGS(op.tablet.fid), statuses.size());
    return 0;
  }
  TraceMixedStatuses(op, statuses);

  // Must move past settled rows too. With startOffset 100, lengths 10, 20, 30, 40 and statuses 0,
  // EAGAIN, ERANGE, 0, the one run spans 110 to 160, and the walk ends at 200.
  size_t offset = op.startOffset;
  for (size_t row = 0; row < statuses.size();) {
    if (!NeedsResend(statuses[row])) {
      offset += op.row(row++).payloadlength();
      continue;
    }
    const size_t first = row;
    while (row < statuses.size() && NeedsResend(statuses[row])) ++row;
    if (const int err = AppendRun(op, first, row, offset, statuses[first])) return err;
    offset = ops_.back().endOffset;
  }
  return 0;
}

// The rows of `op` from `first` up to `end`. The first of them lies at `offset` and got `status`.
int PutSender::AppendRun(const BatchedPutOp& op, size_t first, size_t end, size_t offset,
                         int status) {
  BatchedPutOp& run = ops_.emplace_back();
  run.startRow = op.startRow + first;
  run.startOffset = run.endOffset = offset;
  run.tablet = op.tablet;
  // After EAGAIN the run keeps its tablet. There is no pause here even if the lookup finds the
  // same one; should all the run's rows get ERANGE again, FollowTablet() backs off.
  if (status == ERANGE) {
    const StringRef key = rows_[run.startRow]->key;
    if (const int err = table_.tablets().RefreshTabletEntry(key, &run.tablet)) return err;
  }
  TRACE_DEBUG(Client,
              "splitop start for table %s, tablet %llu.%llu.%llu, op=%p, startrow = %lld, startoff "
              "= %lld, rstatus = %lld",
              table_.name(), VESK_FID_ARGS(run.tablet.fid), &run, run.startRow, offset, status);

  for (size_t row = first; row < end; ++row) {
    *run.putReq.add_compressedrows() = op.row(row);
    run.endOffset += op.row(row).payloadlength();
  }
  TRACE_DEBUG(Client,
              "FlushPut: Table %s, tablet %llu.%llu.%llu, splitop end: op=%p, endrow = %lld, "
              "endoff = %lld",
              table_.name(), VESK_FID_ARGS(run.tablet.fid), &run, op.startRow + end, run.endOffset);
  return 0;
}

void PutSender::TraceFailedCall(const BatchedPutOp& op, int err) const {
  TRACE_ERROR(Client,
              "Error in PutRPC for table %s, error = %s(%lld), tablet %llu.%llu.%llu, "
              "periodicFlush = 1",
              table_.name(), STRERROR(err), err, VESK_FID_ARGS(op.tablet.fid));
}

// Refused rows are in none of the three counts: 5 rows with success 2, retry 1 and erange 1 leave
// one refused.
void PutSender::TraceMixedStatuses(const BatchedPutOp& op, std::span<const int> statuses) const {
  TRACE_DEBUG(Client,
              "FlushPut: table %s, tablet %llu.%llu.%llu, ERANGE /+ EAGAIN [success = %lld, retry "
              "= %lld, erange = %lld ] rows = %lld, rstatus = %lld",
              table_.name(), VESK_FID_ARGS(op.tablet.fid), CountOf(statuses, 0),
              CountOf(statuses, EAGAIN), CountOf(statuses, ERANGE), op.numRows(), statuses.size());
}

}  // namespace vesk::fs
