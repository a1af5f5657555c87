// Changes of one row that depend on what it holds. They are not buffered: each finds the tablet of
// its request's key, follows it for as long as it moves, and is applied at most once.
//
// The caller fills the request but for its tablet, schema version and credentials. `shouldFlush`
// first sends the puts buffered for the key. Besides 0, results are those of that flush, of the
// tablet lookup and of the call (data_calls.h), and -EINVAL for a reply that does not match.
#pragma once

#include <functional>

namespace vesk::fs {

class AppendRequest;
class AppendResponse;
class CheckAndPutRequest;
class CheckAndPutResponse;
class IncrementRequest;
class IncrementResponse;
class RowWriter;
class Table;

// Also -EINVAL for a request without amounts. On success the reply has a cell for each amount, and
// `cellStatus` is the status of the last one that failed, or 0.
[[nodiscard]] int Increment(Table& table, IncrementRequest* request, bool shouldFlush,
                            IncrementResponse* reply, int* cellStatus);

// On success the reply has a new value for each of the request's, if that asks for results.
[[nodiscard]] int Append(Table& table, AppendRequest* request, bool shouldFlush,
                         AppendResponse* reply);

// Gives `request`, which has its key, the mutation that `encode` writes. Returns what that returns.
[[nodiscard]] int SetMutation(CheckAndPutRequest* request,
                              const std::function<int(RowWriter&)>& encode);

// Goes on after a failed flush. The reply says whether the mutation was applied.
[[nodiscard]] int CheckAndPut(Table& table, CheckAndPutRequest* request, bool shouldFlush,
                              CheckAndPutResponse* reply);

}  // namespace vesk::fs
