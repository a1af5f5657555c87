// Key-value stores.

#include <cerrno>

#include "standin/file_service.h"

namespace vesk::standin {
namespace {

int OpenStore(const Visit& visit, const fs::FidMsg& fid, Node** store) {
  // Callers must look at the status before they use *store. A node of another type than key-value
  // store is opened all the same and then answered with EINVAL.
  if (int status = visit.Open(fid, Access::kRead, kMayRead, store)) return status;
  return (*store)->Is(fs::FTKvstore) ? 0 : EINVAL;
}

int CreateStore(const Visit& visit, const fs::CreateKvstoreRequest& request,
                fs::CreateKvstoreResponse& response) {
  Node* store;
  const int status =
      visit.Create(request.parent(), request.name(), fs::FTKvstore, request.sattr(), &store);
  if (status != 0) return status;
  store->attr.set_keytype(request.sattr().keytype());
  *response.mutable_child() = store->fid;
  return 0;
}

int LookUp(const Visit& visit, const fs::KvstoreLookupRequest& request,
           fs::KvstoreLookupResponse& response) {
  Node* store;
  if (int status = OpenStore(visit, request.fid(), &store)) return status;
  // Entries are sorted and found by OrderOf(key), not by the key message itself, so each search
  // has to convert its key in the same way.
  const auto found = store->entries.find(OrderOf(request.key()));
  if (found == store->entries.end()) return ENOENT;
  response.set_value(found->second.value());
  return 0;
}

// The end key is part of the range.
int Scan(const Visit& visit, const fs::KvstoreScanRequest& request,
         fs::KvstoreScanResponse& response) {
  Node* store;
  if (int status = OpenStore(visit, request.fid(), &store)) return status;
  response.set_hasmore(false);
  const auto& entries = store->entries;
  for (auto next = entries.lower_bound(OrderOf(request.startkey())); next != entries.end();
       ++next) {
    if (request.has_endkey() && next->first > OrderOf(request.endkey())) break;
    // Tested after the end key, so hasmore is never set for an entry outside the range, and before
    // the entry is added, so the cookie is the first key not sent. With a batch of 2 and keys a,
    // b, c, the reply holds a and b and the cookie is c; a scan started at c goes on without gap
    // or repeat.
    if (response.kvmsg_size() >= visit.switches.scan_batch) {
      response.set_hasmore(true);
      *response.mutable_cookie() = next->second.key();
      break;
    }
    fs::KvMsg& entry = *response.add_kvmsg() = next->second;
    // Clears the value in the response's copy; the stored entry keeps its own.
    if (request.keysonly()) entry.clear_value();
  }
  return 0;
}

}  // namespace

void ServeStores(FrameServer& server, Cluster& cluster) {
  server.Serve(fs::CreateKvstoreProc, Locked(cluster, CreateStore));
  server.Serve(fs::KvstoreLookupProc, Locked(cluster, LookUp));
  server.Serve(fs::KvstoreScanProc, Locked(cluster, Scan));
}

}  // namespace vesk::standin
