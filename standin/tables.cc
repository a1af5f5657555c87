/*
 * Carries out a test's direct reads and changes on the tables in the store. A table is looked up
 * by path or fid under the tree's lock, and results are returned as copies, which later changes do
 * not touch. What cannot be done is mostly turned into an exception by Require(). The lock is
 * recursive, so members can call one another while holding it. RowStatuses() and LaggingLookup()
 * instead build handlers that answer calls later.
 */
#include "standin/tables.h"

#include <climits>
#include <stdexcept>

#include "standin/table_service.h"

namespace vesk::standin {
namespace {

void Require(bool holds, const char* complaint) {
  if (!holds) throw std::invalid_argument(complaint);
}

// A table, with the tree's lock held for as long as this lasts.
class LockedTable {
 public:
  // The lock is declared first and so taken before the lookup; if the lookup throws, it is
  // released again. A temporary LockedTable lasts to the end of its full expression, so a member
  // returned through it is copied before the lock goes.
  LockedTable(TableStore& store, const Where& where) : lock_(store.tree().mutex()) {
    const auto* path = std::get_if<std::string>(&where);
    // Owner() also takes the fid of a tablet, even a former one, so either kind names the table.
    table_ = store.Owner(path ? Files(store.tree()).Fid(*path) : std::get<fs::FidMsg>(where));
    Require(table_ != nullptr, "the stand-in has no such table");
  }

  Table& operator*() const { return *table_; }
  Table* operator->() const { return table_; }

 private:
  std::lock_guard<std::recursive_mutex> lock_;
  Table* table_;
};

}  // namespace

Tables::Tables(Tree& tree, bool secure) : store_(std::make_unique<TableStore>(tree, secure)) {}

Tables::~Tables() = default;

fs::FidMsg Tables::Make(const std::string& path, const TableOptions& options) {
  Tree& tree = store_->tree();
  // Held throughout, so that no other thread that takes the lock sees the table half made.
  std::lock_guard lock(tree.mutex());
  Files files(tree);
  const fs::FidMsg fid = files.MakeStore(path, fs::VarKey);
  files.SetAttr(fid, options.attributes);
  // The one tablet with an empty end covers all keys. It must exist before the splits, which
  // divide it: "g" and "m" give three tablets, up to "g", from "g" to "m", and from "m" on. A
  // repeated split key throws.
  store_->AddTablet(store_->Add(*tree.Find(fid)), "");
  for (const std::string& name : options.families) AddFamily(fid, name);
  for (const std::string& key : options.split_keys) Require(Split(fid, key), "a bad split key");
  return fid;
}

int Tables::AddFamily(const Where& table, const std::string& name) {
  fs::ColumnFamilyAttr family;
  family.mutable_schfamily()->set_name(name);
  const LockedTable locked(*store_, table);
  Require(locked->AddFamily(family) == 0, "the table cannot take that family");
  // Read under the same lock as the addition, so it is the id just given out.
  return locked->last_family_id;
}

uint64_t Tables::SchemaVersion(const Where& table) const {
  return LockedTable(*store_, table)->version;
}

std::vector<Tablet> Tables::Tablets(const Where& table) const {
  return LockedTable(*store_, table)->tablets;
}

Tablet Tables::TabletOf(const Where& table, const std::string& key) const {
  const LockedTable locked(*store_, table);
  const auto tablet = locked->TabletOf(key);
  Require(tablet != locked->tablets.end(), "no tablet holds that key yet");
  return *tablet;
}

bool Tables::Split(const Where& table, const std::string& key) {
  return store_->Split(*LockedTable(*store_, table), key);
}

bool Tables::Merge(const Where& table, const std::string& key, Survivor survivor) {
  return LockedTable(*store_, table)->Merge(key, survivor);
}

void Tables::Put(const Where& table, const std::string& key, const std::vector<Cell>& cells) {
  const LockedTable locked(*store_, table);
  // Checks all families first, so that a throw leaves the row unchanged.
  for (const Cell& cell : cells) {
    Require(locked->Family(cell.family) != nullptr, "the table has no such family");
  }
  locked->Apply(key, cells, store_->NextTime());
}

std::vector<std::string> Tables::Keys(const Where& table) const {
  // A default Tablet has an empty start and end and so holds every key.
  return LockedTable(*store_, table)->KeysIn(Tablet());
}

std::vector<Cell> Tables::Cells(const Where& table, const std::string& key) const {
  fs::RowConstraint everything;
  // Lifts the limit on versions, so that older values are listed too.
  everything.set_maxversions(INT_MAX);
  const LockedTable locked(*store_, table);
  const auto row = locked->rows.find(key);
  return row != locked->rows.end() ? Table::Select(row->second, everything) : std::vector<Cell>();
}

std::optional<std::string> Tables::Value(const Where& table, const std::string& key, int family,
                                         const std::string& column) const {
  const LockedTable locked(*store_, table);
  const std::string* value = locked->Newest(key, family, column);
  return value != nullptr ? std::optional(*value) : std::nullopt;
}

int64_t Tables::Counter(const Where& table, const std::string& key, int family,
                        const std::string& column) const {
  const std::optional<std::string> bytes = Value(table, key, family, column);
  // Throws std::bad_optional_access when the stored bytes do not have a counter's length.
  return bytes ? CounterValue(*bytes).value() : 0;
}

std::vector<AppliedRow> Tables::Applied(const Where& table) const {
  return LockedTable(*store_, table)->applied;
}

Handler Tables::RowStatuses(std::vector<int> statuses) {
  // Both handlers are made now, each with its own copy of the statuses. Any procedure other than a
  // put goes to the get handler.
  return [put = PutHandler(*store_, statuses), get = GetHandler(*store_, statuses)](
             const Call& call, Reply& reply) {
    (call.procedure() == fs::PutProc ? put : get)(call, reply);
  };
}

Handler Tables::LaggingLookup(const Where& table) const {
  return TypedHandler<fs::TabletLookupRequest, fs::TabletLookupResponse>(
      [tablets = Tablets(table)](const Call&, const auto& request, auto& response, Reply&) {
        return ListTablets(tablets, request, response);
      });
}

void Tables::LimitGetReplies(size_t bytes) { store_->get_reply_limit = bytes; }

void Tables::Freeze() { store_->frozen = true; }

std::vector<std::string> Tables::violations() const {
  std::lock_guard lock(store_->tree().mutex());
  return store_->violations();
}

}  // namespace vesk::standin
