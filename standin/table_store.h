// The tables that a cluster's file servers hold. Each belongs to a file of the tree and goes with
// it. Hold the tree's mutex for every call, and for as long as a table or tablet is in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fs/proto/dbserver.pb.h"
#include "standin/tables.h"
#include "standin/tree.h"

namespace vesk::standin {

inline constexpr int kMaxFamilies = 64;

// A counter's value and its stored form. Nothing for bytes of another length.
std::string CounterBytes(int64_t value);
std::optional<int64_t> CounterValue(const std::string& bytes);

// The rows are kept in one piece, so that a split or merge only moves a boundary.
struct Table {
  using Versions = std::map<int64_t, std::string, std::greater<>>;
  using Row = std::map<std::pair<int, std::string>, Versions>;  // by family and column; not empty

  // Null when there is none.
  fs::ColumnFamilyAttr* Family(const std::string& name);
  const fs::ColumnFamilyAttr* Family(int id) const;
  // 0 or the status to answer with.
  int AddFamily(fs::ColumnFamilyAttr family);
  void RemoveFamily(int id);

  // `now` takes the place of kServerTime.
  void Apply(const std::string& key, const std::vector<Cell>& cells, int64_t now);
  void DeleteRow(const std::string& key, int64_t up_to_version, int64_t now);
  // In the order of Tables::Cells().
  static std::vector<Cell> Select(const Row& row, const fs::RowConstraint& constraint);
  // Null when the column has no value.
  const std::string* Newest(const std::string& key, int family, const std::string& column) const;
  std::vector<std::string> KeysIn(const Tablet& tablet) const;

  // The end of `tablets` only while the table's creator has yet to craft the one for `key`.
  std::vector<Tablet>::iterator TabletOf(const std::string& key);
  bool Merge(const std::string& key, Tables::Survivor survivor);

  fs::FidMsg fid;
  uint64_t version = 1;
  fs::TableAttr attr;
  fs::TableAces aces;
  std::vector<fs::ColumnFamilyAttr> families;
  int last_family_id = 0;
  std::vector<Tablet> tablets;  // in key order, without gaps
  std::map<std::string, Row> rows;
  std::vector<AppliedRow> applied;
};

class TableStore {
 public:
  TableStore(Tree& tree, bool secure) : tree_(tree), secure_(secure) {}

  Tree& tree() const { return tree_; }

  // Turns a new store file into a table without tablets.
  Table& Add(Node& file);
  // The next tablet: from the end of the last one up to `end`.
  const Tablet& AddTablet(Table& table, const std::string& end);
  bool Split(Table& table, const std::string& key);

  // The table that has this fid, or that has or had a tablet with it. Null when its file is gone.
  Table* Owner(const fs::FidMsg& fid);
  Node& FileOf(const Table& table) const { return *tree_.Find(table.fid); }
  bool IsSealed(const Table& table) const;

  // Milliseconds since 1970, but never the same twice.
  int64_t NextTime();

  // Records what was wrong with a request, and returns the status to answer it with.
  int Refuse(const char* violation);
  const std::vector<std::string>& violations() const { return violations_; }

  // These two need no lock.
  std::atomic<size_t> get_reply_limit = 1 << 20;
  std::atomic<bool> frozen = false;

 private:
  fs::FidMsg NewTabletFid(Table& table);

  Tree& tree_;
  const bool secure_;
  std::deque<Table> tables_;
  std::map<Tree::FidKey, Table*> owners_;
  int64_t last_time_ = 0;
  std::vector<std::string> violations_;
};

}  // namespace vesk::standin
