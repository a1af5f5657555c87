#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "fs/common/base/keyed_hash.h"
#include "fs/proto/security.pb.h"

namespace vesk::fs {

class EntryFile;

// The tickets with which this process proves who it is, one for each key type and cluster name.
// Names match exactly, and the null name is a name of its own. Entries are replaced, never removed,
// and one that a failed allocation (std::bad_alloc) cuts short keeps the ticket that it had.
// The caller holds `security_mtx`. Results are 0 or a positive error number, EINVAL for a bad key
// type.
//
// A file may name any number of clusters, so a cluster is found through a map, and a file loads in
// time that grows with its lines. Every name a file or a caller stores stays, with its ticket.
class TicketAndKeyStore {
 public:
  [[nodiscard]] int SetTicketAndKey(ServerKeyType keyType, const char* clusterName,
                                    const TicketAndKey* ticketAndKey);
  // ENOENT when there is none.
  [[nodiscard]] int GetTicketAndKeyForCluster(ServerKeyType keyType, const char* clusterName,
                                              TicketAndKey* out);
  // Counts from 0, newest cluster first, and reports the null name as "". ENOENT past the end,
  // E2BIG when the name and its terminating zero do not fit.
  [[nodiscard]] int GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex,
                                         char* outClusterName, int outClusterNameLen,
                                         TicketAndKey* out) const;
  // Loads lines of "<cluster> <entry>"; with `newClusterAdded`, only those of clusters that have no
  // ticket yet. Stops at the first bad line and keeps what came before it. Fails with the system's
  // error, with EINVAL for a line without an entry (a blank one too), with E2BIG for an oversized
  // entry, or with EBADF for one that does not decode.
  [[nodiscard]] int SetTicketAndKeyFile(ServerKeyType keyType, const char* path,
                                        bool newClusterAdded = false);
  // The same, but whole or not at all: a load that runs out of memory (ENOMEM, or std::bad_alloc)
  // leaves the store as it was. The tickets stored already stand over the file's, as if they had
  // been stored after it.
  [[nodiscard]] int SetTicketAndKeyFileWhole(ServerKeyType keyType, const char* path);

  // The most entries that finding one cluster of that key type compares. For tests.
  size_t LongestSearchForTest(ServerKeyType keyType) const;

 private:
  struct TicketAndKeyInfo {
    std::optional<std::string> clusterName;
    TicketAndKey ticketAndKey;
  };

  // A file names the clusters. The null name is told apart by comparing.
  struct NameHash {
    size_t operator()(const std::optional<std::string>& name) const {
      return name ? KeyedHash(*name) : 0;
    }
  };

  // The entries of one key type, oldest first, and where each name's entry is.
  struct TicketAndKeyList {
    std::deque<TicketAndKeyInfo> entries;
    std::unordered_map<std::optional<std::string>, size_t, NameHash> indexByName;
  };

  TicketAndKeyInfo* Find(ServerKeyType keyType, const char* clusterName);
  static TicketAndKeyInfo* Find(TicketAndKeyList& list, const char* clusterName);
  // Replaces the cluster's ticket, or adds an entry for it.
  static void Store(TicketAndKeyList& list, const char* clusterName,
                    const TicketAndKey& ticketAndKey);
  int LoadLine(ServerKeyType keyType, const EntryFile& file, bool newClusterAdded);

  std::array<TicketAndKeyList, ServerKeyTypeMax> ticketAndKeyInfo_;
};

}  // namespace vesk::fs
