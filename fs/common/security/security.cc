// The security object: the process's credentials, and locked access to the two stores.

#include "fs/common/security/security.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fs/common/security/security_log.h"
#include "fs/common/security/security_mutex.h"

namespace vesk::fs {
namespace {

constexpr char kTicketFileVariable[] = "VESK_TICKETFILE_LOCATION";
constexpr char kDefaultTicketFilePrefix[] = "/tmp/veskticket_";

// Empty when the system refuses to tell.
std::vector<gid_t> SupplementaryGroups() {
  const int count = getgroups(0, nullptr);
  if (count < 0) return {};
  std::vector<gid_t> groups(count + 1);
  groups.resize(std::max(getgroups(count + 1, groups.data()), 0));
  return groups;
}

}  // namespace

Security* Security::GetSecurityInstance() {
  static Security* const globSecurity = new Security;
  return globSecurity;
}

Security::Security()
    : uid_(getuid()), euid_(geteuid()), egid_(getegid()), gids_(SupplementaryGroups()) {
  InitCredentials();
}

void Security::InitCredentials() {
  const auto adminGid = static_cast<gid_t>(adminGid_);
  creds_.set_uid(uid_);
  creds_.add_gids(adminGid);
  creds_.add_gids(egid_);
  for (const gid_t gid : gids_) {
    if (gid != adminGid && gid != egid_) creds_.add_gids(gid);
  }
}

void Security::SetAdminGid(int gid) {
  if (gid == adminGid_) return;
  adminGid_ = gid;
  creds_.Clear();
  InitCredentials();
}

int Security::SetKey(ServerKeyType keyType, const Key* key) {
  std::lock_guard lock(security_mtx);
  return keyStore_.SetKey(keyType, key);
}

int Security::GetKey(ServerKeyType keyType, Key* key) {
  std::lock_guard lock(security_mtx);
  return keyStore_.GetKey(keyType, key);
}

int Security::SetKeyFile(ServerKeyType keyType, const char* path) {
  std::lock_guard lock(security_mtx);
  return keyStore_.SetKeyFile(keyType, path);
}

int Security::GetTicketAndKeyForCluster(ServerKeyType keyType, const char* clusterName,
                                        TicketAndKey* out) {
  std::lock_guard lock(security_mtx);
  if (const int err = LoadUserTicketFileOnce()) return err;
  return ticketAndKeyStore_.GetTicketAndKeyForCluster(keyType, clusterName, out);
}

int Security::GetTicketAndKeyEntry(ServerKeyType keyType, int entryIndex, char* outClusterName,
                                   int outClusterNameLen, TicketAndKey* out) {
  std::lock_guard lock(security_mtx);
  if (const int err = LoadUserTicketFileOnce()) return err;
  return ticketAndKeyStore_.GetTicketAndKeyEntry(keyType, entryIndex, outClusterName,
                                                 outClusterNameLen, out);
}

int Security::SetTicketAndKey(ServerKeyType keyType, const char* clusterName,
                              const TicketAndKey* ticketAndKey) {
  std::lock_guard lock(security_mtx);
  const int err = ticketAndKeyStore_.SetTicketAndKey(keyType, clusterName, ticketAndKey);
  NoteTicketsSet(err);
  return err;
}

int Security::SetTicketAndKeyFile(ServerKeyType keyType, const char* path) {
  std::lock_guard lock(security_mtx);
  const int err = ticketAndKeyStore_.SetTicketAndKeyFile(keyType, path);
  NoteTicketsSet(err);
  return err;
}

int Security::AddNewVeskServerTicketEntries(const char* path) {
  std::lock_guard lock(security_mtx);
  return ticketAndKeyStore_.SetTicketAndKeyFile(VizeKey, path, /*newClusterAdded=*/true);
}

int Security::GetUserTicketAndKeyFileLocation(char* buf, int len) const {
  const std::string path = UserTicketFile();
  if (std::cmp_greater_equal(path.size(), len)) return E2BIG;
  std::memcpy(buf, path.c_str(), path.size() + 1);
  return 0;
}

std::string Security::UserTicketFile() const {
  const char* chosen = std::getenv(kTicketFileVariable);
  return chosen != nullptr ? chosen : kDefaultTicketFilePrefix + std::to_string(euid_);
}

// Tickets that the process sets stand for the user's file, unless they ran out of memory (or
// threw), or a look-up came before them: the file is then the next look-up's to load.
void Security::NoteTicketsSet(int err) {
  if (err != ENOMEM && usersFile_ == UsersFile::kUndecided) usersFile_ = UsersFile::kSettled;
}

int Security::LoadUserTicketFileOnce() {
  if (usersFile_ == UsersFile::kSettled) return 0;
  usersFile_ = UsersFile::kOwed;
  const std::string path = UserTicketFile();
  // Whole or not at all, so that a load that runs out of memory counts for nothing: the next
  // look-up loads the file again, under the tickets that the process has set meanwhile.
  const int err = ticketAndKeyStore_.SetTicketAndKeyFileWhole(ServerKey, path.c_str());
  if (err == ENOMEM) return ENOMEM;
  usersFile_ = UsersFile::kSettled;
  // Any other failure is not the caller's: the lines before a bad one may hold the ticket that is
  // wanted.
  if (err != 0) {
    SecurityDebug("Failed to set default ticket and key file %s, err %s (%u)\n", path.c_str(),
                  std::strerror(err), err);
  }
  return 0;
}

}  // namespace vesk::fs
