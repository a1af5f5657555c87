/*
 * Carries rows between a table and the server of one tablet. Each call fills in its request and
 * hands RunTableCall() a lambda that makes one attempt, which may run again on another binding. A
 * put seals its payload in the first attempt that gets that far and reuses the result. Gets and
 * scans receive into the caller's memory, have the length checked against the reply's message, and
 * are decrypted only after the call has succeeded. The single-row updates share one path that
 * limits resending. Nothing is kept here between calls.
 */
#include "fs/client/fileclient/cc/table/data_calls.h"

#include <climits>
#include <new>

#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/table/resend.h"
#include "fs/client/fileclient/cc/table/table.h"
#include "fs/client/fileclient/cc/table/table_call.h"
#include "fs/common/base/errors.h"
#include "fs/common/security/security.h"
#include "fs/common/trace/printable.h"
#include "fs/proto/dbserver.pb.h"
#include "fs/server/common/iov_handler.h"

namespace vesk::fs {
namespace {

using FamilyValues = google::protobuf::RepeatedPtrField<FamilyValueIndex>;

// ---- Encrypting a payload

int ChooseDataKey(const RpcBinding& binding, Key* key) {
  // The connection's own key is preferred, and a random one stands in when the binding has none.
  // Either way the key must be present and not empty before it is used.
  if (!binding.GetSessionKey(key)) Security::GenerateRandomKey(key);
  if (!key->has_key()) {
    TRACE_ERROR(Client, "Key has no data");
    return EINVAL;
  }
  if (key->key().empty()) {
    TRACE_ERROR(Client, "Key size of 0 is not valid");
    return EINVAL;
  }
  return 0;
}

// The key travels in the request, so `sealed` is good for any server that a retry goes to.
int EncryptPayload(const RpcBinding& binding, std::span<const iovec> payload, PutRequest* putReq,
                   Pages* sealed) {
  Key key;
  if (const int err = ChooseDataKey(binding, &key)) return err;

  const int pieces = static_cast<int>(payload.size());
  const size_t plainLength = TotalLength(payload.data(), pieces);
  // An empty payload gets no room for an envelope, which matches Describes(), where an empty reply
  // has none either. Any other needs its own length plus the overhead.
  sealed->TakeRegularBytes(plainLength == 0 ? 0 : plainLength + Security::kEnvelopeOverhead);
  int encryptedLength = 0;
  if (const int err = Security::Encrypt(&key, payload.data(), pieces, sealed->iov().data(),
                                        sealed->size(), &encryptedLength)) {
    TRACE_ERROR(Client, "Encryption failed with return code %d", err);
    return err;
  }
  TRACE_DEBUG(Client,
              "DBPutRPC: Sending encrypted data of length %lld in %lld iovecs, with encrypted "
              "length %lld, using %lld iovecs, using a key of length %lld",
              plainLength, pieces, encryptedLength, sealed->size(), key.key().size());
  // Set only once encryption has succeeded, because DBPutRPC() takes the presence of the key as
  // the sign that the payload is already sealed.
  putReq->set_encryptedlength(encryptedLength);
  putReq->mutable_putkey()->set_key(key.key());
  return 0;
}

// ---- Receiving rows

uint64_t BlobsLength(const FamilyValues& values) {
  uint64_t length = 0;
  for (const FamilyValueIndex& family : values) length += family.length();
  return length;
}

uint64_t PlainLength(const GetResponse& reply) {
  uint64_t length = 0;
  for (const GetResponse_Row& row : reply.rows()) {
    // A row with an error status has no bytes in the data. Of two rows described as 10 and 20
    // bytes, the second with a status of 5, only 10 are expected.
    if (row.row_status() == 0) length += BlobsLength(row.values());
  }
  return length;
}

uint64_t PlainLength(const ScanResponse& reply) {
  uint64_t length = 0;
  // A scan returns each key along with the values, unlike a get. A row with a key of 5 bytes and
  // families of 10 and 20 takes up 35.
  for (const ScanRow& row : reply.rows()) length += row.keylength() + BlobsLength(row.values());
  return length;
}

// Null means that the rows came in the clear. The overloads let the templates below treat both
// kinds of reply alike.
const Key* DataKey(const GetResponse& reply) {
  return reply.has_getkey() ? &reply.getkey() : nullptr;
}

const Key* DataKey(const ScanResponse& reply) {
  return reply.has_scankey() ? &reply.scankey() : nullptr;
}

// Rows of 100 bytes must arrive as exactly 100 in the clear, or as 100 plus the overhead under a
// key; no rows means 0 bytes even with a key. Later code relies on both halves of this: OpenRows()
// subtracts the overhead, and DecryptRows() narrows the lengths to int.
template <class Reply>
bool Describes(const Reply& reply, size_t received) {
  uint64_t length = PlainLength(reply);
  if (length > 0 && DataKey(reply) != nullptr) length += Security::kEnvelopeOverhead;
  return length == received && length <= INT_MAX;
}

// One attempt of a get or a scan. Whatever data arrives goes into `allocate(length)`, which runs on
// the RPC thread and returns null when memory is short. Only then is it compared with the message,
// so that a lying reply costs the call but not the connection.
template <class Reply, class Allocate>
Attempt ReceiveRows(RpcBinding* binding, DBProg procedure, const MessageLite* request, Reply* reply,
                    Allocate allocate, std::span<char>* data) {
  // Shared with the supplier, which records here what it was asked for and what it got. It stays
  // null and of length 0 if no data comes.
  iovec piece{};
  ReplyData replyData{.supplier = [&](uint32_t length) {
    piece = {allocate(length), length};
    return std::span<const iovec>(&piece, piece.iov_base != nullptr ? 1 : 0);
  }};
  const int err =
      RpcThr::SendRequest(binding, DBServerProgramId, procedure, request, {}, reply, &replyData);
  // Tested before `err`, so that a lack of memory is reported as ENOMEM whatever the transport
  // made of the refusal. A null piece of length 0 is no failure: an empty ScanBuffer yields just
  // that.
  if (piece.iov_base == nullptr && piece.iov_len > 0) return Attempt::Abandon(ENOMEM);

  *data = {static_cast<char*>(piece.iov_base), replyData.received};
  // Only a successful reply has to match its data. A transport error or a server status goes on to
  // Attempt::Of() instead.
  if (err == 0 && reply->status() == 0 && !Describes(*reply, data->size())) {
    return Attempt::Abandon(EPROTO);
  }
  return Attempt::Of(err, *reply);
}

// `plain` has room for what the envelope `sealed` holds.
int DecryptRows(const char* call, const Key* key, std::span<const char> sealed,
                std::span<char> plain) {
  // Fits an int, since Describes() has held the longer, sealed length to INT_MAX.
  const int expected = static_cast<int>(plain.size());
  int outLen = 0;
  if (const int err = Security::Decrypt(
          key, reinterpret_cast<const uint8_t*>(sealed.data()), static_cast<int>(sealed.size()),
          reinterpret_cast<uint8_t*>(plain.data()), expected, &outLen)) {
    TRACE_ERROR(Client,
                "%s: Decryption failed with error %lld; iovec length %lld, buffer length %lld, "
                "returned length %d",
                call, err, sealed.size(), expected, outLen);
    return err;
  }
  // With a shorter result the end of `plain` would be unwritten, yet the reply's lengths would
  // still have the rows reach into it.
  if (outLen != expected) {
    TRACE_ERROR(Client, "%s: Decryption returned unexpected length; expected %d, received %d", call,
                expected, outLen);
    return EPROTO;
  }
  return 0;
}

// Exhaustion becomes null because a get also calls this from the supplier on the RPC thread, where
// null is the agreed sign of failure.
char* TryAllocate(Arena* arena, size_t length) {
  try {
    return arena->Allocate(length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

char* TryAllocate(ScanBuffer* buffer, size_t length) {
  if (buffer->size() > 0 && length > buffer->size()) {
    TRACE_DEBUG(Client,
                "SetupScanIovArg: received %lld bytes from server which is more than %lld bytes "
                "previously allocated; freeing buffer at (%p)",
                length, buffer->size(), static_cast<void*>(buffer->data()));
  }
  // A buffer of 1000 bytes serves a fetch of 500 as it is, while one of 2000 replaces it and loses
  // the old rows.
  if (buffer->Reserve(length)) return buffer->data();
  TRACE_ERROR(Client, "SetupScanIovArg: failed to allocate memory to allocate %lld bytes", length);
  return nullptr;
}

// If `*data` is an envelope, replaces it by its contents, which go into `memory`.
template <class Reply, class Memory>
int OpenRows(const char* call, const Reply& reply, Memory* memory, std::span<char>* data) {
  if (DataKey(reply) == nullptr || data->empty()) return 0;
  // Cannot wrap: data under a key passed Describes() only if it is longer than the overhead.
  const size_t plainLength = data->size() - Security::kEnvelopeOverhead;
  char* plain = TryAllocate(memory, plainLength);
  if (plain == nullptr) return ENOMEM;
  // From here `*data` names the plain rows, though they are not written yet, so after an error its
  // contents mean nothing.
  const std::span<char> sealed = std::exchange(*data, {plain, plainLength});
  return DecryptRows(call, DataKey(reply), sealed, *data);
}

// ---- Updates of one row

template <class Request, class Reply>
int CallAtMostOnce(Table& table, const FidMsg& tablet, DBProg procedure, Request* request,
                   Reply* reply) {
  *request->mutable_tablet() = tablet;
  AddCredentials(request->mutable_creds());
  CallOptions options = DbCall(procedure);
  // Repeating one of these updates would change the row again: an increment by 5 that arrives
  // twice adds 10.
  options.atMostOnce = true;
  const auto send = [&](RpcBinding* binding) {
    // Has no supplier, and is passed only to learn whether the request left the client.
    ReplyData sent;
    Attempt attempt = Attempt::Of(
        RpcThr::SendRequest(binding, DBServerProgramId, procedure, request, {}, reply, &sent),
        *reply);
    // Decides whether a failed attempt may be followed by another, so it has to be set on success
    // and failure alike.
    attempt.wentOut = sent.requestWentOut;
    return attempt;
  };
  return RunTableCall(table.client(), tablet, options, *request, send,
                      [](uint64_t /*peer*/, int64_t /*ms*/) {});
}

// A tablet that has moved is routine, and the caller's to follow.
bool IsWorthTracing(int err) { return err != 0 && !IsWrongTablet(err); }

// Only the first tablet of the reply counts. If it runs from "c" to "m" and the key is "p", the
// result is EPROTO, and `te` is written only after both checks.
int TakeFirstTablet(const TabletLookupResponse& reply, StringRef key, TabletEntry* te) {
  if (reply.desc().empty()) return EPROTO;
  const TabletDesc& desc = reply.desc(0);
  if (!InRange(desc.startkey(), desc.endkey(), key)) return EPROTO;
  *te = {desc.fid(), desc.startkey(), desc.endkey()};
  return 0;
}

}  // namespace

bool ScanBuffer::Reserve(size_t size) {
  if (size <= size_) return true;
  // The new block is obtained before the old one is let go, so a failure leaves the buffer usable.
  // It must not throw, as the supplier may be running this on the RPC thread.
  char* larger = new (std::nothrow) char[size];
  if (larger == nullptr) return false;
  data_.reset(larger);
  size_ = size;
  return true;
}

int LookupTabletRPC(Table& table, StringRef key, TabletEntry* te) {
  TRACE_DEBUG(Client,
              " -- Enter LookupTablet RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu",
              Printable(key.view()).c_str(), table.name(), VESK_FID_ARGS(table.fid()));
  const SlowOpTimer timer;
  TabletLookupRequest request;
  *request.mutable_table() = table.fid();
  request.set_key(std::string(key.view()));
  TabletLookupResponse reply;
  // Addressed by the table's own fid, since the tablet is what is being looked for.
  int err = CallServer(table.client(), table.fid(), DbCall(TabletLookupProc, Access::kRead),
                       request, reply);
  if (err == 0) err = TakeFirstTablet(reply, key, te);

  // A lookup leaves at most one error trace here: slowness is mentioned only if it succeeded.
  if (err != 0) {
    TRACE_ERROR(Client,
                "LookupTabletRPC failed for key=[%s], table name=%s, table fid = %llu.%llu.%llu, "
                "error = %lld",
                Printable(key.view()).c_str(), table.name(), VESK_FID_ARGS(table.fid()), err);
  } else if (const auto ms = timer.Slow()) {
    TRACE_ERROR(Client, "LookupTablet RPC for table %s took %lld ms", table.name(), *ms);
  }
  TRACE_DEBUG(Client,
              " -- Exit LookupTablet -- RPC key=[%s], table name=%s, table fid = %llu.%llu.%llu, "
              "error = %lld",
              Printable(key.view()).c_str(), table.name(), VESK_FID_ARGS(table.fid()), err);
  return err;
}

int DBPutRPC(Table& table, const FidMsg& tablet, PutRequest* putReq, PutResponse* putResp,
             std::span<const iovec> payload, bool* sent) {
  TRACE_DEBUG(Client, "-- Enter DBPutRPC -- table %s, tablet%llu.%llu.%llu, rows = %lld",
              table.name(), VESK_FID_ARGS(tablet), putReq->compressedrows_size());
  *putReq->mutable_tablet() = tablet;
  // A request may come back for another send with the key of the last one. Left in place, that key
  // would make the lambda below skip encryption and send `payload` as it was given.
  putReq->clear_encryptedlength();
  putReq->clear_putkey();
  const bool encrypt = table.client()->IsDataSecurityOn() && table.inode()->IsWireSecurityEnabled();
  // Outlives the attempts, because `payload` points into it once the first has sealed the rows.
  Pages sealed;

  CallOptions options = DbCall(PutProc, Access::kUpdate);
  options.traceNoServer = [&] {
    TRACE_ERROR(Client, "DBPutRPC failed on table %s, no server found for cid %llu", table.name(),
                tablet.cid());
  };
  const auto send = [&](RpcBinding* binding) {
    // Done here and not before the call, since the key may come from the binding. A retry finds
    // the key set and sends the same sealed bytes.
    if (encrypt && !putReq->has_putkey()) {
      if (const int err = EncryptPayload(*binding, payload, putReq, &sealed)) {
        return Attempt::Abandon(err);
      }
      // The key and the encrypted length have just made the message longer, so its size is checked
      // again. Leaving here, `sent` is still unset.
      if (!FitsInFrame(*putReq)) return Attempt::Abandon(E2BIG);
      payload = sealed.iov();
    }
    *sent = true;
    return Attempt::Of(
        RpcThr::SendRequest(binding, DBServerProgramId, PutProc, putReq, payload, putResp, nullptr),
        *putResp);
  };
  const auto traceSlow = [&](uint64_t peer, int64_t ms) {
    TRACE_ERROR(Client, "PutRPC for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms",
                table.name(), VESK_PEER_ARGS(peer), ms);
  };
  const int err = RunTableCall(table.client(), tablet, options, *putReq, send, traceSlow);
  TRACE_DEBUG(Client, "-- Exit DBPutRPC -- table %s, error = %s(%lld), rows = %lld", table.name(),
              STRERROR(err), err, putReq->compressedrows_size());
  return err;
}

int DBGetRPC(Table& table, const FidMsg& tablet, GetRequest* getReq, GetResponse* getResp,
             Arena* allocator, std::span<char>* data) {
  TRACE_DEBUG(Client, "-- Enter DBGetRPC -- table %s", table.name());
  *getReq->mutable_tablet() = tablet;
  AddCredentials(getReq->mutable_creds());

  CallOptions options = DbCall(GetProc);
  options.traceNoServer = [&] {
    TRACE_ERROR(Client, "Get failed on table %s, no server found for cid %llu", table.name(),
                tablet.cid());
  };
  const auto send = [&](RpcBinding* binding) {
    // A further attempt takes fresh room from the arena, and `data` then moves to it.
    const auto allocate = [&](size_t length) { return TryAllocate(allocator, length); };
    return ReceiveRows(binding, GetProc, getReq, getResp, allocate, data);
  };
  const auto traceSlow = [&](uint64_t peer, int64_t ms) {
    TRACE_ERROR(Client, "GetRPC for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms",
                table.name(), VESK_PEER_ARGS(peer), ms);
  };
  int err = RunTableCall(table.client(), tablet, options, *getReq, send, traceSlow);
  // Opened after the last attempt, on the calling thread. The plain rows come from the same arena,
  // so `data` lies in it whether or not they were encrypted.
  if (err == 0) err = OpenRows("DBGetRPC", *getResp, allocator, data);
  TRACE_DEBUG(Client, "-- Exit DBGetRPC -- table %s, error = %s(%lld)", table.name(), STRERROR(err),
              err);
  return err;
}

int DBScanRPC(Table& table, const FidMsg& tablet, ScanRequest* scanReq, ScanResponse* scanResp,
              ScanBuffer* buffer) {
  TRACE_DEBUG(Client, "-- Enter DBScanRPC -- table %s", table.name());
  *scanReq->mutable_tablet() = tablet;
  // Holds an envelope only until it is opened; the plain rows go into `buffer`.
  ScanBuffer sealed;
  std::span<char> data;

  CallOptions options = DbCall(ScanProc);
  options.traceNoServer = [&] {
    TRACE_ERROR(Client, "Scan failed on table %s, no server found for cid %llu", table.name(),
                tablet.cid());
  };
  const auto send = [&](RpcBinding* binding) {
    const auto allocate = [&](size_t length) {
      // Sealed data must stay out of `buffer`, because OpenRows() reserves room there for the
      // plain rows and may free the old block. This needs the reply's message to be in `scanResp`
      // before room for its data is requested.
      return TryAllocate(scanResp->has_scankey() ? &sealed : buffer, length);
    };
    return ReceiveRows(binding, ScanProc, scanReq, scanResp, allocate, &data);
  };
  const auto traceSlow = [&](uint64_t peer, int64_t ms) {
    TRACE_ERROR(Client, "ScanRPC for table %s, server %lld.%lld.%lld.%lld:%lld, took %lld ms",
                table.name(), VESK_PEER_ARGS(peer), ms);
  };
  int err = RunTableCall(table.client(), tablet, options, *scanReq, send, traceSlow);
  if (err == 0) err = OpenRows("DBScanRPC", *scanResp, buffer, &data);
  TRACE_DEBUG(Client, "-- Exit DBScanRPC -- table %s, error = %s(%lld)", table.name(),
              STRERROR(err), err);
  return err;
}

int DBCheckAndPutRPC(Table& table, const FidMsg& tablet, CheckAndPutRequest* cnpReq,
                     CheckAndPutResponse* cnpResp) {
  TRACE_DEBUG(Client, "-- Enter DBCheckAndPutRPC -- table %s", table.name());
  const int err = CallAtMostOnce(table, tablet, CheckAndPutProc, cnpReq, cnpResp);
  // A wrong tablet is still returned to the caller, just without an error trace.
  if (IsWorthTracing(err)) {
    TRACE_ERROR(Client, "DBCheckAndPutRPC failed for table %s, error: %s(%lld)", table.name(),
                STRERROR(err), err);
  }
  TRACE_DEBUG(Client, "-- Exit DBCheckAndPutRPC -- table %s, error = %s(%lld)", table.name(),
              STRERROR(err), err);
  return err;
}

int DBAppendRPC(Table& table, const FidMsg& tablet, AppendRequest* appendReq,
                AppendResponse* appendResp) {
  TRACE_DEBUG(Client, "-- Enter DBAppendRPC -- table %s", table.name());
  const int err = CallAtMostOnce(table, tablet, AppendProc, appendReq, appendResp);
  if (IsWorthTracing(err)) {
    TRACE_ERROR(Client, "DBAppendRPC failed for table %s, pfid %llu.%llu.%llu, error = %lld",
                table.name(), VESK_FID_ARGS(tablet), err);
  }
  TRACE_DEBUG(Client, "-- Exit DBAppendRPC -- table %s, error = %s(%lld)", table.name(),
              STRERROR(err), err);
  return err;
}

int DBIncrementRPC(Table& table, const FidMsg& tablet, IncrementRequest* incrReq,
                   IncrementResponse* incrResp) {
  TRACE_DEBUG(Client, "-- Enter DBIncrementRPC -- table %s", table.name());
  const int err = CallAtMostOnce(table, tablet, IncrementProc, incrReq, incrResp);
  if (IsWorthTracing(err)) {
    TRACE_ERROR(Client, "DBIncrementRPC failed for table %s, pfid %llu.%llu.%llu, error = %lld",
                table.name(), VESK_FID_ARGS(tablet), err);
  }
  TRACE_DEBUG(Client, "-- Exit DBIncrementRPC -- table %s, error = %s(%lld)", table.name(),
              STRERROR(err), err);
  return err;
}

ScannedRow DescribeRow(char* data, size_t keyLength, const FamilyValues& values, Arena* arena) {
  const int families = values.size();
  // One allocation holds both arrays. For 3 families it is 6 ints, with the ids at 0 to 2 and the
  // lengths at 3 to 5.
  int* ids = reinterpret_cast<int*>(arena->AllocateAligned(2 * sizeof(int) * families));
  int* lengths = ids + families;
  for (int i = 0; i < families; ++i) {
    ids[i] = values[i].id();
    lengths[i] = static_cast<int>(values[i].length());
  }
  // The row's bytes are not copied, so `data` and the arena must outlive the result. The key is
  // left out of the second length: a key of 5 with families of 10 and 20 gives 5 and 30.
  return {keyLength, BlobsLength(values), data, ids, lengths, families};
}

}  // namespace vesk::fs
