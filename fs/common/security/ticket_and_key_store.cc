/*
 * Keeps, for each key type, a deque of tickets and a map from cluster name to position in that
 * deque. Single tickets and the lines of a file both end up in Store, which replaces a known
 * cluster's ticket or appends an entry. Lookups go through the map, while listing walks the deque
 * by position. The two must stay in step: a position in the map is good only because entries are
 * appended at the end and keep their places.
 */
#include "fs/common/security/ticket_and_key_store.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "fs/common/security/entry_file.h"
#include "fs/common/security/key_store.h"
#include "fs/common/security/security_log.h"

namespace vesk::fs {
namespace {

constexpr EntryFile::Format kTicketFile = {.name = "TicketAndKeyFile", .maxRecordSize = 64 << 10};

// Null becomes an empty optional and "" an engaged one, so the two are different keys in the map
// and can hold different tickets.
std::optional<std::string> NameOf(const char* clusterName) {
  if (clusterName == nullptr) return std::nullopt;
  return clusterName;
}

}  // namespace

int TicketAndKeyStore::SetTicketAndKey(ServerKeyType keyType, const char* clusterName,
                                       const TicketAndKey* ticketAndKey) {
  // The key type indexes an array below, so it is checked before anything else.
  if (!IsValidKeyType(keyType)) return EINVAL;
  // Passing a null pointer for %s is undefined, so the log gets a word in its place.
  const char* shownName = clusterName != nullptr ? clusterName : "null";
  SecurityInfo("Storing the ticketAndkey for key type %u and clusterName %s\n", keyType, shownName);
  TicketAndKeyList& list = ticketAndKeyInfo_[keyType];
  // This lookup only decides whether to log; Store does its own.
  if (Find(list, clusterName) == nullptr) {
    SecurityInfo("creating new ticketAndkey for key type %u and clusterName %s\n", keyType,
                 shownName);
  }
  Store(list, clusterName, *ticketAndKey);
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyForCluster(ServerKeyType keyType, const char* clusterName,
                                                 TicketAndKey* out) {
  if (!IsValidKeyType(keyType)) return EINVAL;
  const TicketAndKeyInfo* info = Find(keyType, clusterName);
  if (info == nullptr) return ENOENT;
  *out = info->ticketAndKey;
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex,
                                            char* outClusterName, int outClusterNameLen,
                                            TicketAndKey* out) const {
  if (!IsValidKeyType(keyType)) return EINVAL;
  const std::deque<TicketAndKeyInfo>& entries = ticketAndKeyInfo_[keyType].entries;
  // std::cmp_greater_equal compares the signed index with the unsigned size by value, without
  // converting either.
  if (entryIndex < 0 || std::cmp_greater_equal(entryIndex, entries.size())) return ENOENT;
  // With three entries, index 0 gives position 2 and index 2 gives position 0.
  const TicketAndKeyInfo& info = entries[entries.size() - 1 - entryIndex];  // Newest first.
  const std::string name = info.clusterName.value_or("");
  // The name needs one byte more than its length: 7 characters fail with a length of 7 and fit
  // with 8. A negative length fails here too. Nothing has been written to the outputs yet.
  if (std::cmp_greater_equal(name.size(), outClusterNameLen)) return E2BIG;
  std::memcpy(outClusterName, name.c_str(), name.size() + 1);
  *out = info.ticketAndKey;
  return 0;
}

int TicketAndKeyStore::SetTicketAndKeyFile(ServerKeyType keyType, const char* path,
                                           bool newClusterAdded) {
  if (!IsValidKeyType(keyType)) return EINVAL;
  EntryFile file(path);
  if (const int err = file.error()) {
    SecurityInfo("Failed to open ticket and key file %s, err %s (%u)\n", path, std::strerror(err),
                 err);
    return err;
  }

  while (file.NextLine()) {
    if (const int err = LoadLine(keyType, file, newClusterAdded)) return err;
  }
  // An error that the file holds once the lines run out becomes the result, so a load that was cut
  // short does not pass for a complete one.
  return file.error();
}

// Builds the merged list in a separate store and swaps it in last, so an exception on the way
// leaves this one untouched. If the file has A and B and the store has B and C, the result is A, B
// and C, with B keeping the stored ticket.
int TicketAndKeyStore::SetTicketAndKeyFileWhole(ServerKeyType keyType, const char* path) {
  if (!IsValidKeyType(keyType)) return EINVAL;
  TicketAndKeyStore aside;
  const int err = aside.SetTicketAndKeyFile(keyType, path);
  if (err == ENOMEM) return err;
  TicketAndKeyList& loaded = aside.ticketAndKeyInfo_[keyType];
  for (const TicketAndKeyInfo& info : ticketAndKeyInfo_[keyType].entries) {
    Store(loaded, info.clusterName ? info.clusterName->c_str() : nullptr, info.ticketAndKey);
  }
  // Members one by one: a deque that is moved from allocates, but one that is swapped does not.
  TicketAndKeyList& list = ticketAndKeyInfo_[keyType];
  list.entries.swap(loaded.entries);
  list.indexByName.swap(loaded.indexByName);
  return err;
}

// A lookup compares names within one bucket, so the fullest bucket bounds its cost. The key type
// is not checked here and must be valid.
size_t TicketAndKeyStore::LongestSearchForTest(ServerKeyType keyType) const {
  const auto& index = ticketAndKeyInfo_[keyType].indexByName;
  size_t longest = 0;
  for (size_t bucket = 0; bucket < index.bucket_count(); ++bucket) {
    longest = std::max(longest, index.bucket_size(bucket));
  }
  return longest;
}

int TicketAndKeyStore::LoadLine(ServerKeyType keyType, const EntryFile& file,
                                bool newClusterAdded) {
  const std::string clusterName(file.firstToken());
  // Known clusters are skipped before their entry is looked at, so a bad entry for one does not
  // stop the load. If a file names a cluster twice, its first line therefore wins with this flag,
  // and its last line without it.
  if (newClusterAdded && Find(keyType, clusterName.c_str()) != nullptr) return 0;
  if (file.secondToken().empty()) {
    // The lone token may well be the entry itself, so it is not shown.
    SecurityError("TicketAndKey file %s parsing failed clusterName line %d\n", file.path(),
                  file.lineNumber());
    return EINVAL;
  }

  TicketAndKey ticketAndKey;
  if (const int err = file.ParseEntry(file.secondToken(), kTicketFile, &ticketAndKey)) return err;
  SecurityInfo("Adding TicketAndKey entry for cluster %s\n", clusterName.c_str());
  return SetTicketAndKey(keyType, clusterName.c_str(), &ticketAndKey);
}

TicketAndKeyStore::TicketAndKeyInfo* TicketAndKeyStore::Find(ServerKeyType keyType,
                                                             const char* clusterName) {
  return Find(ticketAndKeyInfo_[keyType], clusterName);
}

// The pointer refers into the deque. Appending entries does not move the existing ones, but
// swapping the list out, as a whole-file load does, ends its use through this store.
TicketAndKeyStore::TicketAndKeyInfo* TicketAndKeyStore::Find(TicketAndKeyList& list,
                                                             const char* clusterName) {
  const auto found = list.indexByName.find(NameOf(clusterName));
  return found != list.indexByName.end() ? &list.entries[found->second] : nullptr;
}

void TicketAndKeyStore::Store(TicketAndKeyList& list, const char* clusterName,
                              const TicketAndKey& ticketAndKey) {
  if (TicketAndKeyInfo* info = Find(list, clusterName)) {
    // A copy in place would clear the stored ticket before it allocates, so it is made aside.
    TicketAndKey copy(ticketAndKey);
    info->ticketAndKey.Swap(&copy);
    return;
  }
  // If push_back throws, the deque is unchanged, so only a failure of the map insertion below
  // needs undoing.
  list.entries.push_back({NameOf(clusterName), ticketAndKey});
  // An entry without its index would be listed, and stored again beside itself.
  try {
    list.indexByName.emplace(list.entries.back().clusterName, list.entries.size() - 1);
  } catch (const std::bad_alloc&) {
    list.entries.pop_back();
    throw;
  }
}

}  // namespace vesk::fs
