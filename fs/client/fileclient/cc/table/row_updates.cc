/*
 * Sends increments, appends and checked mutations of one row to the tablet that holds its key.
 * Increment(), Append() and CheckAndPut() share the loop in CallTabletOfKey(), which looks the
 * tablet up, makes the call and repeats it when the tablet was the wrong one. They differ in the
 * RPC they pass to it, in their traces and in what they check in the reply. SetMutation() sends
 * nothing: it encodes a put or delete into a request that is then ready for CheckAndPut(). Tablet
 * map, schema and buffered puts all belong to the Table.
 */
#include "fs/client/fileclient/cc/table/row_updates.h"

#include <string>

#include "fs/client/fileclient/cc/table/data_calls.h"
#include "fs/client/fileclient/cc/table/resend.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/common/base/errors.h"
#include "fs/common/compress/xor_crc32.h"
#include "fs/common/trace/printable.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

// The types are deduced from the call as well as from the request and reply, so an RPC cannot be
// paired with the messages of another.
template <class Request, class Reply>
using DataCall = int(Table&, const FidMsg&, Request*, Reply*);

// Makes `call` to the tablet of the request's key, wherever that is. `traceResend` gets the name of
// the status that sends it elsewhere, `traceFailure` the error of a call that is not sent again.
template <class Request, class Reply, class TraceResend, class TraceFailure>
int CallTabletOfKey(Table& table, DataCall<Request, Reply>* call, Request* request, Reply* reply,
                    TraceResend traceResend, TraceFailure traceFailure) {
  TabletEntry tablet;
  // A failed lookup returns before any call is made, and without `traceFailure`.
  if (const int err = table.tablets().GetTabletEntry(request->key(), &tablet)) return err;

  // Its destructor does the refresh, so an old schema is fetched again once, on the way out, and
  // not between two tries.
  SchemaWatch schemaWatch(table.schema());
  for (ResendBackoff backoff;;) {
    // Set anew in each turn, since another thread may have loaded a newer schema during the last
    // one.
    request->set_schemaversion(table.schema().schemaVersion());
    const int status = call(table, tablet.fid, request, reply);
    schemaWatch.Note(*reply);
    if (!IsWrongTablet(status)) {
      if (status != 0) traceFailure(status);
      return status;
    }
    if (const int err = FollowTablet(table, status, request->key(), &tablet, &backoff)) {
      // Of the errors that end the search for the tablet, just ESTALE is traced from here; the
      // others are returned as they are.
      if (err == ESTALE) traceFailure(err);
      return err;
    }
    traceResend(status == ERANGE ? "ERANGE" : "ESTALE");
  }
}

int FlushPutsOfKey(Table& table, const std::string& key) {
  const int err = table.puts().FlushRange(key);
  if (err != 0) {
    TRACE_ERROR(JniCommon,
                "Failed to flush buffered puts for table %s, in range or key=%s, error = %lld",
                table.name(), Printable(key).c_str(), err);
  }
  return err;
}

// Collects what a RowWriter writes in the std::string that `data` points to. The bytes are copied
// at once, so they need not outlive the call.
void CopyTempBytes(void* data, const char* bytes, size_t len) {
  static_cast<std::string*>(data)->append(bytes, len);
}

}  // namespace

int Increment(Table& table, IncrementRequest* request, bool shouldFlush, IncrementResponse* reply,
              int* cellStatus) {
  *cellStatus = 0;
  if (request->amount().empty()) return -EINVAL;
  if (const int err = shouldFlush ? FlushPutsOfKey(table, request->key()) : 0) return err;

  TRACE_DEBUG(JniCommon, "IncrementRPC: table %s, keySize = %lld, numColumns = %lld", table.name(),
              request->key().size(), request->amount_size());
  const auto traceResend = [&](const char* status) {
    TRACE_DEBUG(JniCommon, "Table %s, %s in increment operation. Retrying with new tablet.",
                table.name(), status);
  };
  const auto traceFailure = [&](int err) {
    TRACE_ERROR(JniCommon, "Error in increment operation for table %s, error: %s(%lld)",
                table.name(), STRERROR(err), err);
  };
  const int err = CallTabletOfKey(table, DBIncrementRPC, request, reply, traceResend, traceFailure);
  if (err != 0) return err;

  // Checked before the cells are read, as callers rely on one cell for each amount.
  if (reply->cells_size() != request->amount_size()) return -EINVAL;
  for (const IncrementResponse_Cell& cell : reply->cells()) {
    if (cell.status() == 0) continue;
    // A failed cell does not fail the operation. With cell statuses 0, 5, 0, 7, both 5 and 7 are
    // traced, `cellStatus` ends as 7 and the result is still 0, so callers must look at both.
    traceFailure(cell.status());
    *cellStatus = cell.status();
  }
  return 0;
}

int Append(Table& table, AppendRequest* request, bool shouldFlush, AppendResponse* reply) {
  if (const int err = shouldFlush ? table.puts().FlushRange(request->key()) : 0) {
    TRACE_ERROR(JniCommon, "Failed to flush buffered puts in range or key=%s, error = %lld",
                Printable(request->key()).c_str(), err);
    return err;
  }

  const auto traceResend = [&](std::string_view status) {
    if (status == "ERANGE") {
      TRACE_DEBUG(JniCommon, "ERANGE in append operation. Retrying with new tablet.");
    } else {
      TRACE_DEBUG(JniCommon, "Table %s, ESTALE in append operation. Retrying with new tablet.",
                  table.name());
    }
  };
  const auto traceFailure = [&](int err) {
    TRACE_ERROR(JniCommon,
                "Error in append operation table %s, fid = %llu.%llu.%llu, error  = %lld",
                table.name(), VESK_FID_ARGS(table.fid()), err);
  };
  const int err = CallTabletOfKey(table, DBAppendRPC, request, reply, traceResend, traceFailure);
  if (err != 0) return err;

  // Without `needresults` the number of new values is not looked at.
  if (request->needresults() && reply->newvalues_size() != request->values_size()) {
    TRACE_ERROR(JniCommon, "Invalid response for append requested (%lld), returned (%lld)",
                request->values_size(), reply->newvalues_size());
    return -EINVAL;
  }
  return 0;
}

int SetMutation(CheckAndPutRequest* request, const std::function<int(RowWriter&)>& encode) {
  std::string data;
  RowWriter writer(CopyTempBytes, &data);
  // Nothing has been set yet, so a failed encoding leaves the request as it was.
  if (const int err = encode(writer)) return err;

  // The checksum is that of a row in a put: of the key and the data as one stream.
  const std::string& key = request->key();
  // The second argument is the place in the stream: with a key of 3 bytes, the data starts at 3.
  // This must come before the data is moved into the request.
  request->set_putcrc(XorCrc32::ComputeAt(key.data(), 0, key.size()) ^
                      XorCrc32::ComputeAt(data.data(), key.size(), data.size()));
  // A delete is sent without families and data, though its checksum covers the bytes written.
  request->set_putisdelete(writer.deletedAt().has_value());
  if (!request->putisdelete()) {
    writer.ListFamilies(request->mutable_putfamilies());
    request->set_putdata(std::move(data));
  }
  return 0;
}

int CheckAndPut(Table& table, CheckAndPutRequest* request, bool shouldFlush,
                CheckAndPutResponse* reply) {
  // The result is dropped, as a failure has been traced and does not stop the mutation.
  if (shouldFlush) FlushPutsOfKey(table, request->key());

  const auto traceResend = [&](const char* status) {
    TRACE_DEBUG(JniCommon,
                "Table %s, %s in checkAndPutOrDelete operation. Retrying with new tablet.",
                table.name(), status);
  };
  const auto traceFailure = [&](int err) {
    TRACE_ERROR(JniCommon, "Error in checkAndPutOrDelete operation for table %s, error %s(%lld)",
                table.name(), STRERROR(err), err);
  };
  return CallTabletOfKey(table, DBCheckAndPutRPC, request, reply, traceResend, traceFailure);
}

}  // namespace vesk::fs
