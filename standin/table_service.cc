/*
 * Decides whether a request may touch a table, and finds the table and tablet it means.
 * OpenTable() and OpenTablet() go through OpenOwner(), so a server that may not answer is reported
 * before a stale fid, and that before missing permissions. The pointers they set in the visit are
 * good only while the tree's lock is held.
 */
#include "standin/table_service.h"

#include <algorithm>
#include <cerrno>

namespace vesk::standin {
namespace {

int Admit(const Locations& locations, int server, uint32_t cid, TableVisit::Route route) {
  if (int status = locations.Admit(server, cid, Access::kRead)) return status;
  if (route == TableVisit::kAnyReplica) return 0;
  if (route == TableVisit::kMasterRead) {
    const Container container = locations.GetContainer(cid);
    // Read admission, checked above, is enough here; otherwise the server must be admitted for
    // updates as well.
    if (container.is_snapshot || container.is_mirror) return 0;
  }
  return locations.Admit(server, cid, Access::kUpdate);
}

int OpenOwner(TableVisit& visit, const fs::FidMsg& fid, TableVisit::Route route) {
  const Locations& locations = visit.store.tree().locations();
  if (int status = Admit(locations, visit.call.server, fid.cid(), route)) return status;
  visit.table = visit.store.Owner(fid);
  return visit.table != nullptr ? 0 : ESTALE;
}

}  // namespace

int TableVisit::OpenTable(const fs::FidMsg& fid, Route route, int permissions) {
  if (int status = OpenOwner(*this, fid, route)) return status;
  // Owner() also leads from a tablet's fid to its table, so a tablet's fid has to be turned away
  // here.
  if (!SameFid(table->fid, fid)) return ESTALE;
  return Permits(permissions) ? 0 : EACCES;
}

int TableVisit::OpenTablet(const fs::FidMsg& fid, Route route, int permissions) {
  if (int status = OpenOwner(*this, fid, route)) return status;
  const auto found = std::ranges::find_if(
      table->tablets, [&](const Tablet& candidate) { return SameFid(candidate.fid, fid); });
  if (found == table->tablets.end()) return ESTALE;
  // Points into the table's vector, so a split, a merge or a new tablet may leave it dangling.
  tablet = &*found;
  return Permits(permissions) ? 0 : EACCES;
}

bool TableVisit::KnowsFamilies(const fs::RowConstraint& constraint) const {
  for (const fs::Qualifier& wanted : constraint.qualifiers()) {
    if (table->Family(wanted.family()) == nullptr) return false;
  }
  return true;
}

}  // namespace vesk::standin
