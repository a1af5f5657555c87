// The requests that carry rows, each to the one tablet that its caller names. They set the
// request's tablet and, except for puts and scans, the calling thread's credentials. On a
// wire-secured table the rows travel encrypted.
//
// Results are 0, a positive error number, or -2 when no server is known. ERANGE and ESTALE are the
// server's word that the tablet is no longer the right one. EPROTO means that a reply's data is not
// what its message describes, and E2BIG that the request's message is too long to be sent.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <span>

#include "fs/client/fileclient/cc/table/scanned_row.h"
#include "fs/client/fileclient/cc/table/tablet_entry.h"

namespace vesk::fs {

class AppendRequest;
class AppendResponse;
class CheckAndPutRequest;
class CheckAndPutResponse;
class FamilyValueIndex;
class GetRequest;
class GetResponse;
class IncrementRequest;
class IncrementResponse;
class PutRequest;
class PutResponse;
class ScanRequest;
class ScanResponse;
class Table;

// Memory for the rows of a scan, kept from fetch to fetch.
class ScanBuffer {
 public:
  char* data() const { return data_.get(); }
  size_t size() const { return size_; }

  // Gives up the contents if it has to grow. False, with nothing changed, when memory is short.
  [[nodiscard]] bool Reserve(size_t size);

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// EPROTO, with `te` untouched, unless the reply names a tablet that holds `key`.
[[nodiscard]] int LookupTabletRPC(Table& table, StringRef key, TabletEntry* te);

// Sets `sent` once it hands the request to the transport, which may deliver it even if the call
// then throws.
[[nodiscard]] int DBPutRPC(Table& table, const FidMsg& tablet, PutRequest* putReq,
                           PutResponse* putResp, std::span<const iovec> payload, bool* sent);

// On success `data`, which lies in `allocator`, has as many bytes as the reply's rows together.
[[nodiscard]] int DBGetRPC(Table& table, const FidMsg& tablet, GetRequest* getReq,
                           GetResponse* getResp, Arena* allocator, std::span<char>* data);

// On success the reply's rows lie at the start of `buffer`.
[[nodiscard]] int DBScanRPC(Table& table, const FidMsg& tablet, ScanRequest* scanReq,
                            ScanResponse* scanResp, ScanBuffer* buffer);

// These three are never sent again once they may have arrived, so after a transport error it is not
// known whether they took effect.
[[nodiscard]] int DBCheckAndPutRPC(Table& table, const FidMsg& tablet, CheckAndPutRequest* cnpReq,
                                   CheckAndPutResponse* cnpResp);
[[nodiscard]] int DBAppendRPC(Table& table, const FidMsg& tablet, AppendRequest* appendReq,
                              AppendResponse* appendResp);
[[nodiscard]] int DBIncrementRPC(Table& table, const FidMsg& tablet, IncrementRequest* incrReq,
                                 IncrementResponse* incrResp);

// Describes the row at `data` that has the families `values`. Its two arrays come from `arena`.
ScannedRow DescribeRow(char* data, size_t keyLength,
                       const google::protobuf::RepeatedPtrField<FamilyValueIndex>& values,
                       Arena* arena);

}  // namespace vesk::fs
