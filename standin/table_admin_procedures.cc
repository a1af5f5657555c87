// Creating tables, their schemas, and finding and reshaping their tablets.

#include <algorithm>
#include <cerrno>

#include "standin/table_service.h"

namespace vesk::standin {
namespace {

constexpr auto kAnyReplica = TableVisit::kAnyReplica;
constexpr auto kMasterRead = TableVisit::kMasterRead;
constexpr auto kMaster = TableVisit::kMaster;

int Create(TableVisit& visit, const fs::TableCreateRequest& request,
           fs::TableCreateResponse& response) {
  Tree& tree = visit.store.tree();
  Node* directory;
  if (int status =
          tree.OpenDirectory(visit.call.server, request.parent(), visit.user, &directory)) {
    return status;
  }
  // With skipdirconnect the file gets a node but no name in the directory, so the name is not
  // checked either. The parent is still opened, because it decides the container of the new file.
  const bool named = !request.skipdirconnect();
  if (int status = named ? Tree::CheckNewName(*directory, request.name()) : 0) return status;
  // An empty end means that a tablet has no upper bound, so it cannot be a split key. Leaving the
  // field out is the way to ask for one tablet that holds all keys. This and the checks above come
  // before AddNode(), so that a refused request leaves nothing behind.
  if (request.has_endkeyforinitialtablet() && request.endkeyforinitialtablet().empty()) {
    return visit.store.Refuse("a table's first split key is empty");
  }
  Node& file = tree.AddNode(directory->fid.cid(), fs::FTKvstore, *directory, request.sattr());
  if (named) Tree::Link(*directory, request.name(), file);
  Table& table = visit.store.Add(file);
  table.attr = request.tattr();
  table.aces = request.tableaces();
  *response.mutable_child() = table.fid;
  *response.mutable_tablet() = visit.store.AddTablet(table, request.endkeyforinitialtablet()).fid;
  return 0;
}

// Appends one tablet to a table that is built from left to right. If the last tablet ends at "g",
// a request from "g" to "p" adds that range, and the same request sent again gets the fid of the
// tablet just made. A tablet without an end closes the table: nothing can follow it.
int Craft(TableVisit& visit, const fs::TabletCraftRequest& request,
          fs::TabletCraftResponse& response) {
  if (int status = visit.OpenTable(request.table(), kMaster, kAnyone)) return status;
  // There is always a last tablet, since Create() adds one and merging needs two. The reference
  // points into the vector and must not be used after AddTablet(), which may move the elements.
  const Tablet& last = visit.table->tablets.back();
  // A client that missed the reply asks again.
  if (last.start == request.startkey() && last.end == request.endkey()) {
    *response.mutable_tablet() = last.fid;
    return 0;
  }
  if (last.end.empty() || request.startkey() != last.end || request.prevcid() != last.fid.cid()) {
    return visit.store.Refuse("a crafted tablet does not follow the last one");
  }
  // Without an end key the new tablet is unbounded. An end key that is given must lie beyond the
  // start, which also rules out an empty one.
  if (request.has_endkey() && request.endkey() <= request.startkey()) {
    return visit.store.Refuse("a crafted tablet has no keys");
  }
  *response.mutable_tablet() = visit.store.AddTablet(*visit.table, request.endkey()).fid;
  return 0;
}

int LookUp(TableVisit& visit, const fs::TabletLookupRequest& request,
           fs::TabletLookupResponse& response) {
  if (int status = visit.OpenTable(request.table(), kAnyReplica, kAnyone)) return status;
  return ListTablets(visit.table->tablets, request, response);
}

int Split(TableVisit& visit, const fs::TabletSplitRequest& request,
          fs::TabletSplitResponse& response) {
  if (int status = visit.OpenTablet(request.tablet(), kMaster, kMayWrite)) return status;
  const std::vector<std::string> keys = visit.table->KeysIn(*visit.tablet);
  // The middle key starts the right half: of a, b, c, d, e it is c, which leaves two rows on the
  // left and three on the right. Two keys are the least that work, as the index is then at least 1
  // and the left half keeps a row. Split() changes the vector of tablets, so visit.tablet must not
  // be used after it.
  if (keys.size() >= 2 && visit.store.Split(*visit.table, keys[keys.size() / 2])) return 0;
  response.set_regiontoosmall(true);
  return EINVAL;
}

int Merge(TableVisit& visit, const fs::TabletMergeRequest& request, fs::TabletMergeResponse&) {
  if (int status = visit.OpenTablet(request.tablet(), kMaster, kMayWrite)) return status;
  // The tablet absorbs its right neighbour and keeps its own fid. The last tablet has no such
  // neighbour and gets EINVAL.
  return visit.table->Merge(visit.tablet->start, Tables::Survivor::kLeft) ? 0 : EINVAL;
}

// For compactions and schema refreshes, which leave a tablet in memory with nothing to do.
template <typename Request, typename Response>
int Acknowledge(TableVisit& visit, const Request& request, Response&) {
  // The request still fails if the tablet is gone, this server is not the master or the user may
  // not write.
  return visit.OpenTablet(request.tablet(), kMaster, kMayWrite);
}

int Stat(TableVisit& visit, const fs::TabletStatRequest& request,
         fs::TabletStatResponse& response) {
  if (int status = visit.OpenTablet(request.tablet(), kMasterRead, kAnyone)) return status;
  const std::vector<std::string> keys = visit.table->KeysIn(*visit.tablet);
  size_t bytes = 0;
  // Counts each key once and the values of all its versions, but not the column names. The keys
  // were read from the same map under the same lock, so at() finds them all.
  for (const std::string& key : keys) {
    bytes += key.size();
    for (const auto& [column, versions] : visit.table->rows.at(key)) {
      for (const auto& [version, value] : versions) bytes += value.size();
    }
  }
  fs::SpaceUsage& usage = *response.mutable_usage();
  usage.set_numrows(std::ssize(keys));
  // Deletes take cells out of the map at once, so no row is left that holds only a deletion mark.
  usage.set_numrowswithdelete(0);
  // Rounds up: a single byte beyond a full block counts as another block, and an empty tablet has
  // none.
  usage.set_numlogicalblocks(static_cast<int64_t>((bytes + kBlockBytes - 1) / kBlockBytes));
  usage.set_numphysicalblocks(usage.numlogicalblocks());
  return 0;
}

template <typename Response>
void ListFamilies(const Table& table, bool with_aces, Response& response) {
  for (const fs::ColumnFamilyAttr& family : table.families) {
    fs::ColumnFamilyAttr& listed = *response.add_cfattrlist() = family;
    // The column attributes go out only together with the access lists. Both are cleared in the
    // response's copy, not in the table.
    if (with_aces) continue;
    listed.clear_aces();
    listed.clear_columnattr();
  }
}

int GetSchema(TableVisit& visit, const fs::GetTableSchemaRequest& request,
              fs::GetTableSchemaResponse& response) {
  if (int status = visit.OpenTable(request.table(), kAnyReplica, kAnyone)) return status;
  const Table& table = *visit.table;
  // Mode, owner and wire security belong to the file's node in the tree; the table itself holds
  // only its attributes, access lists and families.
  const fs::AttrMsg& file = visit.store.FileOf(table).attr;
  // OpenRows() compares this number with the one in a row request to tell a client that its schema
  // is old. Changes to the schema therefore have to raise it.
  response.set_version(table.version);
  response.set_mode(file.mode());
  response.set_uid(file.uid());
  response.set_gid(file.gid());
  response.set_wiresecurityenabled(file.wiresecurityenabled());
  if (request.wantattr()) *response.mutable_attr() = table.attr;
  if (request.wantaces()) *response.mutable_tableaces() = table.aces;
  if (request.wantcfs()) ListFamilies(table, request.wantaces(), response);
  return 0;
}

int ModifyAttributes(TableVisit& visit, const fs::AttrModifyRequest& request,
                     fs::AttrModifyResponse& response) {
  if (int status = visit.OpenTable(request.table(), kMaster, kMayWrite)) return status;
  Table& table = *visit.table;
  // Fields that the request does not set keep their values, while the access lists below are
  // replaced as a whole.
  table.attr.MergeFrom(request.attr());
  if (request.has_tableaces()) table.aces = request.tableaces();
  response.set_vn(++table.version);
  return 0;
}

int CreateFamily(TableVisit& visit, const fs::ColumnFamilyCreateRequest& request,
                 fs::ColumnFamilyCreateResponse&) {
  if (int status = visit.OpenTable(request.table(), kMaster, kMayWrite)) return status;
  // AddFamily() checks the name, picks the id and raises the version; an id in the request is
  // ignored.
  return visit.table->AddFamily(request.cfattr());
}

// What the request leaves out stays as it is. A new name renames the family; its id never changes.
int ModifyFamily(TableVisit& visit, const fs::ColumnFamilyModifyRequest& request,
                 fs::ColumnFamilyModifyResponse&) {
  if (int status = visit.OpenTable(request.table(), kMaster, kMayWrite)) return status;
  fs::ColumnFamilyAttr* family = visit.table->Family(request.cfname());
  if (family == nullptr) return ENOENT;
  fs::ColumnFamilyAttr changes = request.cfattr();
  const fs::ColumnFamilyAttr* namesake = visit.table->Family(changes.schfamily().name());
  // A family may be given the name it already has; only another family with that name is a
  // conflict.
  if (namesake != nullptr && namesake != family) return EEXIST;
  // Cells are filed under the family's id, so taking over an id from the request would cut the
  // family off from its cells.
  changes.mutable_schfamily()->clear_id();
  // MergeFrom() adds to repeated fields, so old entries have to go first when the request brings
  // new ones. An empty list leaves the old one in place.
  if (!changes.aces().empty()) family->clear_aces();
  if (!changes.columnattr().empty()) family->clear_columnattr();
  family->MergeFrom(changes);
  ++visit.table->version;
  return 0;
}

int DeleteFamily(TableVisit& visit, const fs::ColumnFamilyDeleteRequest& request,
                 fs::ColumnFamilyDeleteResponse&) {
  if (int status = visit.OpenTable(request.table(), kMaster, kMayWrite)) return status;
  const fs::ColumnFamilyAttr* family = visit.table->Family(request.cfname());
  if (family == nullptr) return ENOENT;
  // The id is passed by value, because `family` points into the list that RemoveFamily() erases
  // from. The family's cells go with it.
  visit.table->RemoveFamily(family->schfamily().id());
  return 0;
}

int ScanFamilies(TableVisit& visit, const fs::ColumnFamilyScanRequest& request,
                 fs::ColumnFamilyScanResponse& response) {
  if (int status = visit.OpenTable(request.table(), kMasterRead, kAnyone)) return status;
  response.set_version(visit.table->version);
  ListFamilies(*visit.table, request.wantaces(), response);
  return 0;
}

}  // namespace

// Lists the tablet that holds the key and those after it, in table order, up to the number asked
// for but at least one. With tablets that end at "g", at "p" and nowhere, key "g" and two wanted,
// the reply holds the second and third, since an end key is not part of its tablet.
int ListTablets(const std::vector<Tablet>& tablets, const fs::TabletLookupRequest& request,
                fs::TabletLookupResponse& response) {
  // Wider than the field, so that a huge count does not turn negative when compared with
  // desc_size().
  const int64_t wanted = std::max(request.numfids(), 1u);
  for (const Tablet& tablet : tablets) {
    if (response.desc_size() == wanted) break;
    if (!tablet.end.empty() && tablet.end <= request.key()) continue;
    fs::TabletDesc* desc = response.add_desc();
    *desc->mutable_fid() = tablet.fid;
    // A missing start or end key tells the client that the tablet is unbounded on that side.
    if (!tablet.start.empty()) desc->set_startkey(tablet.start);
    if (!tablet.end.empty()) desc->set_endkey(tablet.end);
  }
  response.set_numtotaltablets(static_cast<uint32_t>(tablets.size()));
  // Nothing is found when the key lies beyond the end of the last tablet, as can happen while a
  // table is still being crafted. The total above counts all tablets of the table, not those
  // listed.
  return response.desc().empty() ? ENOENT : 0;
}

void ServeTableAdministration(FrameServer& server, TableStore& store) {
  const auto serve = [&](const Procedures& procedures, auto procedure) {
    server.Serve(procedures, Locked(store, procedure));
  };
  serve(fs::TableCreateProc, Create);
  serve(fs::TabletCraftProc, Craft);
  serve(fs::TabletLookupProc, LookUp);
  serve(fs::TabletSplitProc, Split);
  serve(fs::TabletMergeProc, Merge);
  // Locked() deduces the message types from the function pointer, so the template has to be named
  // with its types here.
  serve(fs::TabletCompactProc, Acknowledge<fs::TabletCompactRequest, fs::TabletCompactResponse>);
  serve(fs::SchemaRefreshProc, Acknowledge<fs::SchemaRefreshRequest, fs::SchemaRefreshResponse>);
  serve(fs::TabletStatProc, Stat);
  serve(fs::GetTableSchemaProc, GetSchema);
  serve(fs::AttrModifyProc, ModifyAttributes);
  serve(fs::ColumnFamilyCreateProc, CreateFamily);
  serve(fs::ColumnFamilyModifyProc, ModifyFamily);
  serve(fs::ColumnFamilyDeleteProc, DeleteFamily);
  serve(fs::ColumnFamilyScanProc, ScanFamilies);
}

}  // namespace vesk::standin
