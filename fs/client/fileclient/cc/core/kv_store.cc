// VesClient: files that hold values by key.

#include <string>
#include <unordered_set>

#include "fs/client/fileclient/cc/core/file_time.h"
#include "fs/client/fileclient/cc/core/server_call.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/common/base/errors.h"
#include "fs/common/base/keyed_hash.h"
#include "fs/common/trace/trace.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/rpc/rpc_thr.h"

namespace vesk::fs {
namespace {

// What ScanKV() returns in place of kNoServer; ScanKVBatch() passes on the result of its call
// unchanged.
constexpr int kScanFoundNoServer = -1;

// A null key leaves its field unset, so the server can tell an absent bound from one that was
// given.
KvstoreScanRequest ScanRequestFor(const FidMsg& fid, const KvStoreKey* startKey,
                                  const KvStoreKey* endKey) {
  KvstoreScanRequest request;
  *request.mutable_fid() = fid;
  if (startKey != nullptr) *request.mutable_startkey() = *startKey;
  if (endKey != nullptr) *request.mutable_endkey() = *endKey;
  AddCredentials(request.mutable_creds());
  return request;
}

// To a scan ENOSPC only says that the reply had no room for more.
Attempt ExcuseFullReply(Attempt attempt) {
  // Only the status changes: the entries, `hasmore` and the cookie stay in the reply for the
  // caller to go on from.
  if (attempt.status == ENOSPC) attempt.status = 0;
  return attempt;
}

// Makes one attempt at one batch. ScanKV() runs it through ServerCall::Run(), which gets the
// returned Attempt to judge.
Attempt SendScan(RpcBinding* binding, const KvstoreScanRequest& request,
                 KvstoreScanResponse* reply) {
  const int err =
      RpcThr::SendRequest(binding, FileServerProgramId, KvstoreScanProc, &request, reply);
  // The full reply is excused before the status is tested below, so a batch that merely filled up
  // is not traced as an error.
  const Attempt attempt = ExcuseFullReply(Attempt::Of(err, *reply));
  if (err != 0) TRACE_ERROR(Client, "KvstoreScan RPC failed with an error %lld", err);
  if (attempt.status != 0) {
    TRACE_ERROR(Client, "Kvstore rpc status is non zero %lld", attempt.status);
  }
  return attempt;
}

}  // namespace

// Returns 0 or an error. The fid of the new file goes only to the trace, not to the caller.
int VesClient::CreateKvStore(const FidMsg& parent, const char* file, const VesClntFileAttr& fattr) {
  if (!FSKeyType_IsValid(fattr.keytype)) return EINVAL;
  auto request = EntryRequest<CreateKvstoreRequest>(parent, file);
  SetattrMsg* sattr = request.mutable_sattr();
  sattr->set_mode(fattr.mode);
  SetProcessOwner(sattr);
  // InvalidKey is left out of the request instead of being sent as a type. The check at the top
  // has established that the cast gives a declared enumerator.
  if (fattr.keytype != InvalidKey) sattr->set_keytype(static_cast<FSKeyType>(fattr.keytype));
  *sattr->mutable_mtime() = GetTime();
  TRACE_DEBUG(Client, "sec = %llu husec = %llu", sattr->mtime().sec(), sattr->mtime().husec());

  CreateKvstoreResponse reply;
  const int err = CallFileServer(this, CreateKvstoreProc, parent, Access::kUpdate, request, reply);
  TRACE_DEBUG(Client, "CreateKvstore: File %s, resp status %lld", file, err);
  if (reply.has_child()) {
    TRACE_DEBUG(Client, "CreateKvstore: File %s, resp fid %llu.%llu.%llu", file,
                VESK_FID_ARGS(reply.child()));
  }
  return err;
}

// The answer is written straight into `lookupResp`, which holds a usable result only when this
// returns 0.
int VesClient::LookupKV(const FidMsg& fid, const KvStoreKey& key,
                        KvstoreLookupResponse* lookupResp) {
  TRACE_DEBUG(Client, "-- Enter LookupKV for fid %llu.%llu.%llu", VESK_FID_ARGS(fid));
  KvstoreLookupRequest request;
  *request.mutable_fid() = fid;
  *request.mutable_key() = key;
  const int err = CallFileServer(this, KvstoreLookupProc, fid, Access::kRead, request, *lookupResp);
  if (err != 0) {
    TRACE_ERROR(Client, "LookupKV failed with error %s(%lld) for fid %llu.%llu.%llu", STRERROR(err),
                err, VESK_FID_ARGS(fid));
  } else {
    TRACE_DEBUG(Client, "LookupKV: success");
  }
  return err;
}

// Fetches a single batch and leaves the continuation to the caller, who finds `hasmore` and the
// cookie in `scanResp`. A null `enKey` sends no end key.
int VesClient::ScanKVBatch(const FidMsg& fid, const KvStoreKey& stKey, const KvStoreKey* enKey,
                           KvstoreScanResponse* scanResp) {
  TRACE_DEBUG(Client, "-- Enter ScanKVBatch for fid %llu.%llu.%llu", VESK_FID_ARGS(fid));
  KvstoreScanRequest request = ScanRequestFor(fid, &stKey, enKey);
  // Tested before a server is called, so an oversized key costs no attempt.
  if (!FitsInFrame(request)) return E2BIG;
  ServerCall call(this, fid, {.procedure = KvstoreScanProc});
  const int err = call.Run([&](RpcBinding* binding) {
    // The excuse has to be made inside the callback: Run() then sees a full reply as a success,
    // not as a failed attempt.
    return ExcuseFullReply(call.SendOnce(binding, request, *scanResp));
  });
  if (err != 0) {
    TRACE_ERROR(Client, "ScanKVBatch failed with error %s(%lld) for fid %llu.%llu.%llu",
                STRERROR(err), err, VESK_FID_ARGS(fid));
  } else {
    TRACE_DEBUG(Client, "ScanKVBatch: success");
  }
  return err;
}

// Gathers the batches into `kvlist`, which is emptied first even if the scan then fails. After an
// error it still holds the entries of the batches that had arrived, so only a return of 0 means a
// complete result.
int VesClient::ScanKV(const FidMsg& kvfid, const char* name, const KvStoreKey* startKey,
                      const KvStoreKey* endKey, int maxKeys, KvList* kvlist) {
  kvlist->Clear();
  KvstoreScanRequest request = ScanRequestFor(kvfid, startKey, endKey);
  request.set_keysonly(false);
  if (!FitsInFrame(request)) return E2BIG;

  const auto traceNoServer = [&] {
    TRACE_ERROR(Client, "Scan failed on kvstore %s, no server found for cid %llu", name,
                kvfid.cid());
  };
  // One call for all batches, so that they share one budget of attempts.
  ServerCall call(this, kvfid,
                  {.procedure = KvstoreScanProc,
                   .access = Access::kReadAtMaster,
                   .traceNoServer = traceNoServer});
  // Only the server knows the order of its keys, so a scan goes on only to a key it has not
  // started from yet; an absent start key is the empty one.
  std::unordered_set<std::string, KeyedHasher> keysSent;  // The server chooses them.
  // Inserting fails for a key already sent, which ends the loop. If the cookies are k5, k9 and k5
  // again, the third one stops the scan with EIO instead of looping forever. The partial form of
  // serializing accepts a key whose required fields are unset, such as an absent start key.
  while (keysSent.insert(request.startkey().SerializePartialAsString()).second) {
    KvstoreScanResponse reply;
    const int err =
        call.Run([&](RpcBinding* binding) { return SendScan(binding, request, &reply); });
    if (err != 0) return err == kNoServer ? kScanFoundNoServer : err;
    for (KvMsg& entry : *reply.mutable_kvmsg()) {
      *kvlist->add_entries() = std::move(entry);
      // Tested after each addition. With `maxKeys` 3 and batches of two, the scan ends at the
      // first entry of the second batch and drops the other. A `maxKeys` of 0 or less never equals
      // the size, and so sets no limit.
      if (kvlist->entries_size() == maxKeys) return 0;
    }
    if (!reply.hasmore()) return 0;
    // More data without a cookie leaves no key to go on from, so this too ends in EIO, not in a
    // short list reported as whole.
    if (!reply.has_cookie()) break;
    *request.mutable_startkey() = reply.cookie();
  }
  // The server has led us back to where we were.
  return EIO;
}

}  // namespace vesk::fs
