// Direct access to a cluster's tables, bypassing client, servers and permissions: for arranging a
// test and for checking what was stored. Thread-safe; anything impossible throws.
//
//   Tables& tables = cluster.tables();
//   tables.Make("/t", {.split_keys = {"m"}});
//   cluster.On(PutProc).If(About(tables.TabletOf("/t", "a").fid)).Once().Status(EIO);
//   cluster.On(PutProc).Once().Answer(tables.RowStatuses({0, EAGAIN, ERANGE}));
//   cluster.On(ScanProc).Nth(2).Before([&](const Call&) { tables.Split("/t", "c"); });
//   cluster.On(IncrementProc).Once().BreakReply(Break::kClose);  // applied, but never answered
//   ...
//   EXPECT_EQ(tables.Value("/t", "a", 1, "q"), "value");
//
// Wrong counts, lengths, offsets, keys, filters and data are a matter for Rule::EditReply(). The
// request log, About() and CredentialsOf() know table requests too.
//
// The service is strict. Rows out of order, lengths that do not add up, a wrong checksum, a
// malformed blob, or a payload that is not sealed as it should be fail the whole call with EINVAL
// and show in Cluster::violations(). Rights follow the mode of the table's file. Filters are
// ignored. A time range includes its lower end only. A delete acts at once and leaves no marker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/call.h"
#include "standin/cells.h"
#include "standin/files.h"

namespace vesk::standin {

class TableStore;

struct TableOptions {
  std::vector<std::string> families = {"f"};  // their ids count from 1
  std::vector<std::string> split_keys = {};
  // Such as Owned(), or Layout{.wire_security = true}, which has a secure cluster seal the data.
  fs::SetattrMsg attributes = {};
};

// New tablets take turns among the volume's data containers, and so among the servers.
struct Tablet {
  bool Holds(const std::string& key) const { return start <= key && (end.empty() || key < end); }

  fs::FidMsg fid;
  std::string start;
  std::string end;  // empty: the table's end
};

// A row of a put or of a check-and-put that was carried out.
struct AppliedRow {
  std::string key;
  fs::CredentialsMsg user;
  fs::FidMsg tablet;
};

class Tables {
 public:
  // Which of two merged tablets keeps its fid. The other fid is stale from then on.
  enum class Survivor { kLeft, kRight };

  Tables(Tree& tree, bool secure);
  ~Tables();

  // Like the Make functions of Files.
  fs::FidMsg Make(const std::string& path, const TableOptions& options = {});

  // The new family's id. Raises the schema version.
  int AddFamily(const Where& table, const std::string& name);
  uint64_t SchemaVersion(const Where& table) const;

  // In key order.
  std::vector<Tablet> Tablets(const Where& table) const;
  Tablet TabletOf(const Where& table, const std::string& key) const;
  // Starts a new tablet at `key`; the left part keeps its fid. False when one starts there already.
  bool Split(const Where& table, const std::string& key);
  // Joins the tablet that holds `key` and the next one. False when it is the last.
  bool Merge(const Where& table, const std::string& key, Survivor survivor = Survivor::kLeft);

  void Put(const Where& table, const std::string& key, const std::vector<Cell>& cells);
  std::vector<std::string> Keys(const Where& table) const;
  // By family, then column, newest first.
  std::vector<Cell> Cells(const Where& table, const std::string& key) const;
  // The newest value of a column.
  std::optional<std::string> Value(const Where& table, const std::string& key, int family,
                                   const std::string& column) const;
  // The same as a number, which increments keep as eight big-endian bytes. 0 when there is none.
  int64_t Counter(const Where& table, const std::string& key, int family,
                  const std::string& column) const;
  // What clients wrote, in the order in which it took effect.
  std::vector<AppliedRow> Applied(const Where& table) const;

  // For Rule::Answer() on a put or a get: row i is refused with statuses[i]. Where that is 0 or
  // missing, the row is served as usual.
  Handler RowStatuses(std::vector<int> statuses);
  // For Rule::Answer() on a lookup: goes by the tablets of this moment, whatever happens to them.
  Handler LaggingLookup(const Where& table) const;

  // The rows of a get that would take its data beyond this get EFBIG, unless they are the first
  // with data. 1 MiB at the start.
  void LimitGetReplies(size_t bytes);

  // For benchmarks. From now on puts are acknowledged unread, and the reply to each get or scan is
  // made once and then repeated. Sealed puts are still opened.
  void Freeze();

  // Why requests were refused as malformed.
  std::vector<std::string> violations() const;

  // For servers.
  TableStore& store() const { return *store_; }

 private:
  std::unique_ptr<TableStore> store_;
};

}  // namespace vesk::standin
