#include "fs/client/fileclient/cc/table/scanner.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "fs/client/fileclient/cc/core/identity.h"
#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/table/resend.h"
#include "fs/client/fileclient/cc/table/slow_op.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/dbserver.pb.h"

namespace vesk::fs {
namespace {

// Short scans are answered sooner with small buffers; long ones make fewer calls with large ones.
constexpr uint32_t kFirstPrefetchBytes = 64 << 10;
constexpr uint32_t kLaterPrefetchBytes = 128 << 10;
constexpr uint64_t kSmallFetches = 3;

// The process's id, with the scan's number in the low 16 bits.
uint64_t NextScanId() {
  static std::atomic<uint16_t> globSeqNumber_ =
      static_cast<uint16_t>(std::mt19937_64(ScanaheadClientId)());
  return ScanaheadClientId | globSeqNumber_++;
}

// Field by field: MergeFrom() would add the reply's unknown fields with every fetch.
void MergeFilter(const FilterMsg& state, FilterMsg* filter) {
  if (state.has_id()) filter->set_id(state.id());
  if (state.has_serializedstate()) filter->set_serializedstate(state.serializedstate());
}

// The key of the last of the reply's rows, which lie in `data`, each its key and then its families'
// blobs. There is one at least.
StringRef LastRowKey(const ScanResponse& reply, const char* data) {
  size_t offset = 0;
  for (int i = 0; i + 1 < reply.rows_size(); ++i) {
    offset += reply.rows(i).keylength();
    for (const FamilyValueIndex& family : reply.rows(i).values()) offset += family.length();
  }
  return {data + offset, reply.rows(reply.rows_size() - 1).keylength()};
}

}  // namespace

Scanner::Scanner()
    : scanReq_(std::make_unique<ScanRequest>()), scanResp_(std::make_unique<ScanResponse>()) {}

Scanner::~Scanner() = default;

void Scanner::set_filter(const FilterMsg& filter) { *scanReq_->mutable_filter() = filter; }

int Scanner::Init(VesClient* client, Inode* inode, StringRef startKey, StringRef stopKey,
                  const RowConstraint& constraint, bool shouldFlush) {
  TRACE_DEBUG(Client, " -- Enter Scanner Init -- table %s", inode->name());
  client_ = client;
  inode_ = inode;
  shouldFlush_ = shouldFlush;
  scanReq_->set_startkey(std::string(startKey.view()));
  scanReq_->set_endkey(std::string(stopKey.view()));
  *scanReq_->mutable_constraint() = constraint;
  scanReq_->set_bufsz(kFirstPrefetchBytes);
  scanReq_->set_clientid(NextScanId());
  scanReq_->mutable_filter();  // Servers get one even if it is empty.
  AddCredentials(scanReq_->mutable_creds());
  TRACE_DEBUG(Client, " -- Exit Scanner Init -- table %s", inode->name());
  return FetchData();
}

int Scanner::Next(std::span<ScannedRow> srows, size_t* retRows) {
  TRACE_DEBUG(Client, " -- Enter Scanner Next -- table %s, numRows = %lld", inode_->name(),
              srows.size());
  *retRows = state_ == State::kFailed ? 0 : TakeRows(srows);
  if (state_ == State::kOpen && rowIterator_ == rows_.size() && FetchData() == 0) {
    *retRows += TakeRows(srows.subspan(*retRows));
  }
  const int err = state_ == State::kFailed ? -EINVAL : 0;
  TRACE_DEBUG(Client, " -- Exit Scanner Next -- table %s, Error = %s(%lld), numRows = %lld",
              inode_->name(), STRERROR(err), err, *retRows);
  return err;
}

size_t Scanner::TakeRows(std::span<ScannedRow> srows) {
  const size_t count = std::min(srows.size(), rows_.size() - rowIterator_);
  std::copy_n(rows_.data() + rowIterator_, count, srows.data());
  rowIterator_ += count;
  return count;
}

int Scanner::FetchData() {
  Table& table = Table::Of(client_, inode_);
  TRACE_DEBUG(Client, " -- Enter Scanner FetchData -- table %s", table.name());
  const SlowOpTimer timer;
  int err = PrepareFetch(table);
  if (err == 0) err = FetchUntilRowsOrEnd(table);
  if (err != 0) {
    if (err == EINVAL) {
      TRACE_ERROR(Client, "Invalid Scan Request for table %s. Terminating Scan", table.name());
    } else {
      TRACE_ERROR(Client, "Failed scanner initialization for table %s, Unknown error: %s(%lld)",
                  table.name(), STRERROR(err), err);
    }
    Fail();
    return -EINVAL;
  }
  IndexRows();
  if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Client, "Scanner FetchData for table %s took %lld ms", table.name(), *ms);
  }
  TRACE_DEBUG(Client, " -- Exit Scanner FetchData -- table %s, err %lld", table.name(), err);
  return 0;
}

int Scanner::PrepareFetch(Table& table) {
  // The caller may still be reading the rows it was given, but not those of the fetch before.
  if (rowIterator_ > 0) std::swap(current_, old_);
  rows_.clear();
  rowIterator_ = 0;

  if (numScans_++ == kSmallFetches) {
    TRACE_DEBUG(Client, "Increase bufferSize in FetchData -- table %s scanner = %lld", table.name(),
                this);
    scanReq_->set_bufsz(kLaterPrefetchBytes);
  }
  current_.scratchMem = std::make_unique<Arena>(ArenaDbg::TagPrefetchScanner);
  return current_.buffer.Reserve(scanReq_->bufsz()) ? 0 : ENOMEM;
}

int Scanner::FetchUntilRowsOrEnd(Table& table) {
  SchemaWatch schemaWatch(table.schema());
  ResendBackoff backoff;
  const bool hardMount = client_->cidCache().isHardMount();
  int numTries = 0;  // Of replies in a row that have left the start key where it was.
  while (true) {
    if (const int err = ScanOneTablet(table, schemaWatch)) return err;
    const bool stoodStill = scanResp_->nextkey() == scanReq_->startkey();
    if (const int err = Advance(table)) return err;
    if (!scanResp_->rows().empty() || state_ == State::kFinished) return 0;

    TRACE_DEBUG(Client,
                "Scanner FetchData: No data returned from current tablet during scan for table %s, "
                "moving to next one.",
                table.name());
    if (!stoodStill) {
      // Each empty tablet may keep the scan waiting a while; only one that never lets go ends it.
      numTries = 0;
      backoff = ResendBackoff();
      continue;
    }
    if (!CountAttempt(hardMount, &numTries)) return EAGAIN;
    backoff.Sleep();
  }
}

// Gets one reply from whichever tablet holds the start key.
int Scanner::ScanOneTablet(Table& table, SchemaWatch& schemaWatch) {
  if (shouldFlush_) {
    TRACE_DEBUG(Client, "Scanner FetchData: Flush before fetch for table %s", table.name());
    // A failed send is reported by the table's failure flag.
    static_cast<void>(table.puts().FlushPutBuffers());
  }
  TabletEntry tablet;
  if (const int err = table.tablets().GetTabletEntry(scanReq_->startkey(), &tablet)) return err;

  for (ResendBackoff backoff;;) {
    scanReq_->set_schemaversion(table.schema().schemaVersion());
    const int status =
        DBScanRPC(table, tablet.fid, scanReq_.get(), scanResp_.get(), &current_.buffer);
    if (status != 0 && !IsWrongTablet(status)) return status;
    schemaWatch.Note(*scanResp_);
    if (status == 0) return 0;

    if (const int err = FollowTablet(table, status, scanReq_->startkey(), &tablet, &backoff)) {
      return err;
    }
    if (status == ERANGE) {
      TRACE_DEBUG(Client, "Scanner FetchData: Got ERANGE during scan for table %s, trying again",
                  table.name());
    } else {
      TRACE_DEBUG(Client,
                  "Scanner FetchData: Got ESTALE during scan for table %s, trying again after "
                  "refreshing tablet-map",
                  table.name());
    }
  }
}

// Makes the request continue where the reply has ended.
int Scanner::Advance(Table& table) {
  if (scanResp_->has_filter()) MergeFilter(scanResp_->filter(), scanReq_->mutable_filter());
  TRACE_DEBUG(Client, "Scanner FetchData: Scan of table %s received %lld rows", table.name(),
              scanResp_->rows_size());
  if (!scanResp_->has_nextkey()) {
    TRACE_DEBUG(Client, "Scanner FetchData: Finished scanning for table %s", table.name());
    state_ = State::kFinished;
    return 0;
  }
  // Going back, staying put after rows, or stopping short of their end would repeat rows without
  // end.
  const StringRef nextKey = scanResp_->nextkey();
  const StringRef startKey = scanReq_->startkey();
  if (nextKey.empty() || nextKey < startKey) return EPROTO;
  if (!scanResp_->rows().empty() &&
      (nextKey == startKey || nextKey <= LastRowKey(*scanResp_, current_.buffer.data()))) {
    return EPROTO;
  }
  scanReq_->set_startkey(scanResp_->nextkey());
  return 0;
}

void Scanner::IndexRows() {
  char* data = current_.buffer.data();
  for (const ScanRow& row : scanResp_->rows()) {
    rows_.push_back(DescribeRow(data, row.keylength(), row.values(), current_.scratchMem.get()));
    data += rows_.back().keyLength + rows_.back().rowLength;
  }
}

}  // namespace vesk::fs
