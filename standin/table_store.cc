/*
 * Keeps tables in memory as sorted maps from row key to column to versions, newest version first.
 * Apply() and DeleteRow() change rows and then drop columns and rows that became empty, so readers
 * can count on each stored column having a version. Tablets are only key ranges over a table's
 * rows, so splitting and merging move no data. The store records the fids of tables and tablets
 * alike in one index, through which Owner() finds the table for a request.
 */
#include "standin/table_store.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vesk::standin {
namespace {

constexpr size_t kCounterWidth = 8;

void DeleteUpTo(Table::Versions& versions, int64_t version) {
  // The order is newest first, so lower_bound() finds the first version that is not newer than the
  // given one. Of 9, 7 and 5, deleting up to 7 removes 7 and 5.
  versions.erase(versions.lower_bound(version), versions.end());
}

// `versions_kept` of 0 is no limit.
void ApplyCell(Table::Row& row, const Cell& cell, int64_t now, int versions_kept) {
  const int64_t version = cell.version == kServerTime ? now : cell.version;
  if (cell.kind == Cell::kDeleteFamily) {
    for (auto& [column, versions] : row) {
      if (column.first == cell.family) DeleteUpTo(versions, version);
    }
    return;
  }
  // Adds the column even for a delete that finds nothing; DropWhatIsEmpty() takes it out again.
  Table::Versions& versions = row[{cell.family, cell.column}];
  if (cell.kind == Cell::kValue) {
    versions[version] = cell.value;
    // Drops the oldest, which can be the cell just written: with two versions kept, writing 5
    // beside 9 and 7 leaves 9 and 7.
    while (versions_kept > 0 && std::ssize(versions) > versions_kept) {
      versions.erase(std::prev(versions.end()));
    }
  } else if (cell.kind == Cell::kDeleteColumn) {
    DeleteUpTo(versions, version);
  } else if (cell.version != kServerTime) {
    versions.erase(version);
  } else if (!versions.empty()) {
    versions.erase(versions.begin());  // no version can be "now", so the newest is meant
  }
}

void DropWhatIsEmpty(std::map<std::string, Table::Row>& rows, const std::string& key) {
  // The row must exist, which callers ensure by using rows[key] first. Their references to it may
  // dangle afterwards.
  Table::Row& row = rows.at(key);
  std::erase_if(row, [](const auto& column) { return column.second.empty(); });
  if (row.empty()) rows.erase(key);
}

// Naming no family asks for all, and so does naming no column of a family.
bool AsksFor(const fs::RowConstraint& constraint, int family, const std::string& column) {
  const auto names_it = [&](const fs::Qualifier& wanted) {
    const auto& columns = wanted.qualifiers();
    return wanted.family() == family &&
           (columns.empty() || std::count(columns.begin(), columns.end(), column) > 0);
  };
  const auto& wanted = constraint.qualifiers();
  return wanted.empty() || std::any_of(wanted.begin(), wanted.end(), names_it);
}

bool AsksFor(const fs::RowConstraint& constraint, int64_t version) {
  // The lower bound is part of the range and the upper is not: 5 to 8 takes in 5, 6 and 7.
  return (!constraint.has_mintimestamp() || version >= constraint.mintimestamp()) &&
         (!constraint.has_maxtimestamp() || version < constraint.maxtimestamp());
}

}  // namespace

std::string CounterBytes(int64_t value) {
  std::string bytes;
  // Most significant byte first: 258 becomes six zero bytes, then 1 and 2. The index is tested
  // before it is lowered, so it runs from 7 down to 0 without wrapping.
  for (size_t i = kCounterWidth; i-- > 0;) bytes += static_cast<char>(value >> 8 * i);
  return bytes;
}

std::optional<int64_t> CounterValue(const std::string& bytes) {
  if (bytes.size() != kCounterWidth) return std::nullopt;
  uint64_t value = 0;
  // Reading each char as uint8_t matters: a negative char would be sign-extended and overwrite the
  // higher bytes with ones.
  for (uint8_t byte : bytes) value = value << 8 | byte;
  return static_cast<int64_t>(value);
}

fs::ColumnFamilyAttr* Table::Family(const std::string& name) {
  for (fs::ColumnFamilyAttr& family : families) {
    if (family.schfamily().name() == name) return &family;
  }
  return nullptr;
}

const fs::ColumnFamilyAttr* Table::Family(int id) const {
  for (const fs::ColumnFamilyAttr& family : families) {
    if (family.schfamily().id() == id) return &family;
  }
  return nullptr;
}

int Table::AddFamily(fs::ColumnFamilyAttr family) {
  if (family.schfamily().name().empty()) return EINVAL;
  if (Family(family.schfamily().name()) != nullptr) return EEXIST;
  if (families.size() == kMaxFamilies) return E2BIG;
  // Ids only grow and are not used again after a family is removed.
  family.mutable_schfamily()->set_id(++last_family_id);
  families.push_back(std::move(family));
  ++version;
  return 0;
}

void Table::RemoveFamily(int id) {
  std::erase_if(families, [id](const auto& family) { return family.schfamily().id() == id; });
  for (auto& [key, row] : rows) {
    // Cells must go together with their family, since Apply() and readers look families up by the
    // ids in them.
    std::erase_if(row, [id](const auto& column) { return column.first.first == id; });
  }
  std::erase_if(rows, [](const auto& row) { return row.second.empty(); });
  ++version;
}

void Table::Apply(const std::string& key, const std::vector<Cell>& cells, int64_t now) {
  Row& row = rows[key];
  for (const Cell& cell : cells) {
    // The caller must have made sure that each cell's family exists. All cells get the same `now`,
    // so those of one write that leave the time to the server share a version.
    ApplyCell(row, cell, now, Family(cell.family)->schfamily().maxversions());
  }
  DropWhatIsEmpty(rows, key);
}

void Table::DeleteRow(const std::string& key, int64_t up_to_version, int64_t now) {
  // Adds an empty row if the key is unknown, which DropWhatIsEmpty() then removes, so deleting a
  // missing row changes nothing.
  for (auto& [column, versions] : rows[key]) {
    DeleteUpTo(versions, up_to_version == kServerTime ? now : up_to_version);
  }
  DropWhatIsEmpty(rows, key);
}

std::vector<Cell> Table::Select(const Row& row, const fs::RowConstraint& constraint) {
  std::vector<Cell> cells;
  for (const auto& [name, versions] : row) {
    const auto& [family, column] = name;
    int room = AsksFor(constraint, family, column) ? constraint.maxversions() : 0;
    for (auto next = versions.begin(); next != versions.end() && room > 0; ++next) {
      // Versions outside the time range do not use up room. With 9, 7 and 5 stored, an upper bound
      // of 9 and two versions wanted, the result is 7 and 5.
      if (!AsksFor(constraint, next->first)) continue;
      cells.push_back({family, column, next->first, next->second});
      --room;
    }
  }
  return cells;
}

const std::string* Table::Newest(const std::string& key, int family,
                                 const std::string& column) const {
  const auto row = rows.find(key);
  if (row == rows.end()) return nullptr;
  const auto found = row->second.find({family, column});
  // Needs no check for an empty column, because none is kept between writes.
  return found != row->second.end() ? &found->second.begin()->second : nullptr;
}

std::vector<std::string> Table::KeysIn(const Tablet& tablet) const {
  std::vector<std::string> keys;
  for (auto row = rows.lower_bound(tablet.start); row != rows.end() && tablet.Holds(row->first);
       ++row) {
    keys.push_back(row->first);
  }
  return keys;
}

std::vector<Tablet>::iterator Table::TabletOf(const std::string& key) {
  // Gives end() when the key lies beyond the last tablet of a table that is not yet complete.
  return std::ranges::find_if(tablets, [&](const Tablet& tablet) { return tablet.Holds(key); });
}

bool Table::Merge(const std::string& key, Tables::Survivor survivor) {
  const auto left = TabletOf(key);
  // Covers both a key that no tablet holds, where the distance is 0, and the last tablet, where it
  // is 1. The key may be a reference into a tablet, so it is not used once the tablets change.
  if (tablets.end() - left < 2) return false;
  const auto right = std::next(left);
  left->end = right->end;
  if (survivor == Tables::Survivor::kRight) left->fid = right->fid;
  tablets.erase(right);
  return true;
}

Table& TableStore::Add(Node& file) {
  file.attr.set_subtype(fs::FSTKvTable);
  Table& table = tables_.emplace_back();
  table.fid = file.fid;
  // The index holds plain pointers, so tables_ must not move its elements when it grows.
  owners_[Tree::KeyOf(file.fid)] = &table;
  return table;
}

fs::FidMsg TableStore::NewTabletFid(Table& table) {
  const fs::FidMsg fid = tree_.NewFid(tree_.NextDataContainer(FileOf(table)));
  // The entry outlives a merge: the old fid still leads to the table, but OpenTablet() then finds
  // no such tablet and answers ESTALE.
  owners_[Tree::KeyOf(fid)] = &table;
  return fid;
}

const Tablet& TableStore::AddTablet(Table& table, const std::string& end) {
  // Starting where the last tablet ends keeps the ranges sorted and without gaps.
  const std::string start = table.tablets.empty() ? "" : table.tablets.back().end;
  return table.tablets.emplace_back(Tablet{NewTabletFid(table), start, end});
}

bool TableStore::Split(Table& table, const std::string& key) {
  const auto left = table.TabletOf(key);
  // A split at the tablet's own start would leave nothing on the left.
  if (left == table.tablets.end() || left->start == key) return false;
  // Shortens the left tablet and hands its old end to the right one: a to p split at g gives a to
  // g and g to p. The left half keeps its fid. The new tablet is built before the insertion, which
  // may invalidate `left`.
  const Tablet right{NewTabletFid(table), key, std::exchange(left->end, key)};
  table.tablets.insert(std::next(left), right);
  return true;
}

Table* TableStore::Owner(const fs::FidMsg& fid) {
  const auto found = owners_.find(Tree::KeyOf(fid));
  // Table and index entry stay after the file is removed from the tree, so the file has to be
  // looked up too.
  const bool alive = found != owners_.end() && tree_.Find(found->second->fid) != nullptr;
  return alive ? found->second : nullptr;
}

bool TableStore::IsSealed(const Table& table) const {
  return secure_ && FileOf(table).attr.wiresecurityenabled();
}

int64_t TableStore::NextTime() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Strictly rising, even for calls within one millisecond or after the clock was set back: if the
  // last time was 1000 and the clock still says 1000, the result is 1001.
  return last_time_ = std::max<int64_t>(last_time_ + 1, now / std::chrono::milliseconds(1));
}

int TableStore::Refuse(const char* violation) {
  // Recorded as well as refused, and the status is returned so that a procedure can pass it
  // straight on.
  violations_.emplace_back(violation);
  return EINVAL;
}

}  // namespace vesk::standin
