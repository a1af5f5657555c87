#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fs/client/fileclient/cc/table/data_calls.h"
#include "fs/client/fileclient/cc/table/scanned_row.h"
#include "fs/server/common/string_ref.h"

namespace vesk::fs {

class FilterMsg;
class Inode;
class RowConstraint;
class SchemaWatch;
class VesClient;

// Reads the rows of a key range in order, a buffer at a time, from tablet after tablet. Rows are
// not copied: they point into the buffer of their fetch, and stay valid until the second fetch
// after it, or until ClearOldBuffer() once there has been one.
//
// For one thread at a time. The table must be open during Init() and Next(), but not afterwards.
// Results are 0 or -EINVAL, whose cause is traced. A tablet that answers with neither rows nor a
// new start key is asked again as often as a call is retried: three times in all on a soft mount,
// without end on a hard one.
class Scanner {
 public:
  Scanner();
  ~Scanner();

  // Before Init().
  void set_filter(const FilterMsg& filter);

  // Makes the first fetch. All are made for the user of the calling thread. An empty key leaves
  // that end open. With `shouldFlush`, the table's buffered puts are sent before every fetch.
  [[nodiscard]] int Init(VesClient* client, Inode* inode, StringRef startKey, StringRef stopKey,
                         const RowConstraint& constraint, bool shouldFlush);

  // Fills the first `*retRows` of `srows`, with at most one fetch, so there may be fewer than asked
  // for. Only no rows with a result of 0 is the end. A failure may come with rows, and every later
  // call fails too.
  [[nodiscard]] int Next(std::span<ScannedRow> srows, size_t* retRows);

  // For a caller that has lost rows which it was given: makes every later Next() fail.
  void Fail() { state_ = State::kFailed; }

  // Frees the rows of the fetch before the last.
  void ClearOldBuffer() { old_ = {}; }

 private:
  enum class State { kOpen, kFinished, kFailed };

  // What the rows of one fetch point into.
  struct Fetched {
    ScanBuffer buffer;
    std::unique_ptr<Arena> scratchMem;
  };

  size_t TakeRows(std::span<ScannedRow> srows);
  int FetchData();
  int PrepareFetch(Table& table);
  int FetchUntilRowsOrEnd(Table& table);
  int ScanOneTablet(Table& table, SchemaWatch& schemaWatch);
  int Advance(Table& table);
  void IndexRows();

  VesClient* client_ = nullptr;
  Inode* inode_ = nullptr;
  bool shouldFlush_ = false;
  State state_ = State::kOpen;
  uint64_t numScans_ = 0;
  const std::unique_ptr<ScanRequest> scanReq_;  // Has the position and the filter's state.
  const std::unique_ptr<ScanResponse> scanResp_;

  Fetched current_;
  Fetched old_;
  std::vector<ScannedRow> rows_;  // Those of `current_`,
  size_t rowIterator_ = 0;        // of which so many have been handed out.
};

}  // namespace vesk::fs
