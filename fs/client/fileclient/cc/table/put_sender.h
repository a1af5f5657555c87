#pragma once

#include <cstddef>
#include <list>
#include <span>
#include <vector>

#include "fs/client/fileclient/cc/table/resend.h"
#include "fs/client/fileclient/cc/table/row_source.h"

namespace vesk::fs {

class CredentialsMsg;
class PutPayload;
class PutRequest;
class SchemaWatch;

// Sends the encoded rows of one buffer until each is stored or refused, or an error ends it. Rows
// that a tablet is too busy for, or no longer holds, go again in further calls. For one use.
class PutSender {
 public:
  // `rows` are those of `payload`, in its order.
  PutSender(Table& table, const CredentialsMsg& creds, std::span<RowInfo* const> rows,
            const PutPayload& payload, SchemaWatch& schemaWatch);
  ~PutSender();

  // `putReq` describes all the rows, and is changed. Returns the error that ended the send, else
  // the status of the first row that was refused, else 0.
  [[nodiscard]] int Send(const TabletEntry& tablet, PutRequest* putReq);
  // Whether a request has been handed to the transport, which may have stored rows even if Send()
  // then threw.
  bool calledServer() const { return calledServer_; }

 private:
  struct BatchedPutOp;

  int Finish(BatchedPutOp& op);
  int Call(BatchedPutOp& op, std::vector<int>* statuses);
  int CheckStatuses(const BatchedPutOp& op, std::span<const int> statuses);
  void KeepOrderOfEqualKeys(const BatchedPutOp& op, std::span<int> statuses) const;
  int PrepareResend(BatchedPutOp& op, std::span<const int> statuses, ResendBackoff* backoff);
  int FollowStaleTablet(BatchedPutOp& op, ResendBackoff* backoff);
  int Split(const BatchedPutOp& op, std::span<const int> statuses);
  int AppendRun(const BatchedPutOp& op, size_t first, size_t end, size_t offset, int status);
  void TraceFailedCall(const BatchedPutOp& op, int err) const;
  void TraceMixedStatuses(const BatchedPutOp& op, std::span<const int> statuses) const;

  Table& table_;
  const CredentialsMsg& creds_;
  const std::span<RowInfo* const> rows_;
  const PutPayload& payload_;
  SchemaWatch& schemaWatch_;
  std::list<BatchedPutOp> ops_;  // The further calls still to be made, in order.
  int firstRefusal_ = 0;
  bool calledServer_ = false;
};

}  // namespace vesk::fs
