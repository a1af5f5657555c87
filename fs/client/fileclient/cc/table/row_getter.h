#pragma once

#include <cstddef>
#include <functional>
#include <list>

#include "fs/client/fileclient/cc/table/scanned_row.h"

namespace vesk::fs {

class Arena;
class GetRequest_Row;
class SchemaWatch;
class Table;

// Reads rows by key. Neighbours in the caller's order that lie in one tablet share a request; rows
// that did not fit into the reply, or whose tablet has changed, are asked for again.
//
// For one thread and one use: Add() each get, then Fetch().
class RowGetter {
 public:
  // Takes the row found for the get with that index. Anything but 0 ends the fetch with that
  // result.
  using Receiver = std::function<int(size_t index, const ScannedRow& row)>;

  // With `shouldFlush`, the puts buffered for a key are sent before it is read; a failure of that
  // is only traced.
  RowGetter(Table& table, bool shouldFlush);
  ~RowGetter();

  // Returns 0 or the error of the tablet lookup.
  [[nodiscard]] int Add(GetRequest_Row&& get);

  // Calls `receive`, in no certain order, for each get but those whose row does not exist or which
  // the server calls invalid. The rows lie in `arena`. Besides 0, results are:
  //   those of DBGetRPC() and of a tablet lookup
  //   -EFBIG        a row is too big for any reply
  //   -EINVAL       a reply does not match its request, or places a row outside its data
  //   -(a status)   the server gave a row a status that means nothing here
  [[nodiscard]] int Fetch(Arena* arena, const Receiver& receive);

 private:
  struct Batch;

  int Send(Batch& batch, Arena* arena, SchemaWatch& schemaWatch);
  int CheckReply(const Batch& batch) const;
  int HandleRows(Batch& batch, Arena* arena, const Receiver& receive);
  int Deliver(const Batch& batch, int position, Arena* arena, const Receiver& receive) const;
  int AskAgain(Batch& batch, int position, Batch** retry);

  Table& table_;
  const bool shouldFlush_;
  size_t numGets_ = 0;
  std::list<Batch> batches_;  // Those still to be sent, in order.
};

}  // namespace vesk::fs
