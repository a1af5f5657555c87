// The procedures of the table program. Each Serve function makes `server` serve one group of them
// over `store`, which must outlive it.
#pragma once

#include <mutex>
#include <vector>

#include "standin/frame_server.h"
#include "standin/table_store.h"

namespace vesk::standin {

void ServeTableReads(FrameServer& server, TableStore& store);
void ServeTableWrites(FrameServer& server, TableStore& store);
void ServeTableAdministration(FrameServer& server, TableStore& store);

// These refuse row i with forced[i], unless that is 0 or missing.
Handler PutHandler(TableStore& store, std::vector<int> forced = {});
Handler GetHandler(TableStore& store, std::vector<int> forced = {});

// Answers a lookup from `tablets`. 0 or the status to answer with.
int ListTablets(const std::vector<Tablet>& tablets, const fs::TabletLookupRequest& request,
                fs::TabletLookupResponse& response);

// What a procedure has at hand. Results are 0 or the status to answer with.
struct TableVisit {
  // Who answers. Snapshots and mirrors have no master, so any replica serves kMasterRead for them.
  enum Route { kAnyReplica, kMasterRead, kMaster };

  // Both set `table`; the second also sets `tablet`.
  int OpenTable(const fs::FidMsg& fid, Route route, int permissions);
  int OpenTablet(const fs::FidMsg& fid, Route route, int permissions);

  // Opens the tablet of a request about rows, and tells a client whose schema is out of date.
  template <typename Request, typename Response>
  int OpenRows(const Request& request, Response& response, Route route, int permissions) {
    if (int status = OpenTablet(request.tablet(), route, permissions)) return status;
    if (request.schemaversion() < table->version) response.set_schemaversionold(true);
    return 0;
  }

  bool Permits(int permissions) const { return store.FileOf(*table).Permits(user, permissions); }
  bool KnowsFamilies(const fs::RowConstraint& constraint) const;
  int ForcedStatus(size_t row) const { return row < forced.size() ? forced[row] : 0; }

  TableStore& store;
  const Call& call;
  Reply& reply;
  const fs::CredentialsMsg& user;
  const std::vector<int>& forced;
  Table* table = nullptr;
  const Tablet* tablet = nullptr;
};

// Makes a handler of a procedure that runs under the tree's lock, and so is atomic.
template <typename Request, typename Response>
Handler Locked(TableStore& store, int (*serve)(TableVisit&, const Request&, Response&),
               std::vector<int> forced = {}) {
  return TypedHandler<Request, Response>([&store, serve, forced](const Call& call,
                                                                 const Request& request,
                                                                 Response& response, Reply& reply) {
    std::lock_guard lock(store.tree().mutex());
    TableVisit visit{store, call, reply, request.creds(), forced};
    return serve(visit, request, response);
  });
}

}  // namespace vesk::standin
