/*
 * Decides whether this process may make requests for a user other than its own.
 * CheckImpersonation() works out the answer from an environment variable and a directory of
 * entries owned by root, and keeps it with the time. UserValidForOperation() judges each request
 * by that kept answer, and repeats the check when it is old or the user database had failed.
 * LeaveToTheCluster() turns the local check off.
 */
#include "fs/client/fileclient/cc/core/impersonation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/common/base/clock.h"
#include "fs/common/base/install_dir.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

constexpr char kImpersonationVariable[] = "VESK_IMPERSONATION_ENABLED";
constexpr char kProxyDirectory[] = "conf/proxy";
constexpr mode_t kProxyDirectoryMode = 0755;
constexpr uid_t kRootUid = 0;
constexpr uint64_t kRecheckSecs = 300;

// The number whose hexadecimal digits are the octal digits of `mode`.
constexpr unsigned OctalAsHex(mode_t mode) {
  // For 0755, the owner's 0700 is 0x1c0 and shifts to 0x700, the group's 0050 is 0x28 and shifts
  // to 0x50, and with 5 that gives 0x755. Higher bits, such as the file type, are dropped.
  return (mode & S_IRWXU) << 2 | (mode & S_IRWXG) << 1 | (mode & S_IRWXO);
}

// Its entries grant rights, so nobody but root may be able to add one.
bool IsTrustedDirectory(const std::string& path) {
  struct stat info;
  // lstat() describes a link itself; stat() would describe its target, and the test for links
  // below could never match.
  if (lstat(path.c_str(), &info) != 0) {
    TRACE_DEBUG(Client, "CheckImpersonation: Unable to stat the directory %s, errno %d", path,
                errno);
  } else if (info.st_uid != kRootUid) {
    TRACE_ERROR(Client, "CheckImpersonation: The directory %s is not owned by root", path);
  } else if (S_ISLNK(info.st_mode)) {
    TRACE_ERROR(Client, "CheckImpersonation: The directory %s is invalid, it is a symbolic link",
                path);
  } else if ((info.st_mode & ACCESSPERMS) != kProxyDirectoryMode) {
    TRACE_ERROR(Client,
                "CheckImpersonation: The permissions for directory %s are not valid; permissions "
                "are %04x but should be %04x",
                path, OctalAsHex(info.st_mode), OctalAsHex(kProxyDirectoryMode));
  } else if (access(path.c_str(), R_OK | X_OK) != 0) {
    // access() judges by the real uid. Search permission is needed as well, to look up an entry.
    TRACE_DEBUG(Client, "CheckImpersonation: Access to %s is not allowed for this user, rc = %lld",
                path, errno);
  } else {
    TRACE_DEBUG(Client, "CheckImpersonation: Access to %s is allowed for this user", path);
    return true;
  }
  return false;
}

// An entry grants the right by existing; its contents are not read. This relies on
// IsTrustedDirectory() having accepted the directory first.
bool IsProxyEntry(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    TRACE_DEBUG(Client, "CheckImpersonation: Unable to stat the file %s. errno %d", path, errno);
    return false;
  }
  if (S_ISLNK(info.st_mode)) {
    TRACE_ERROR(Client, "CheckImpersonation: The file %s is invalid, it is a symbolic link", path);
    return false;
  }
  return true;
}

}  // namespace

void ImpersonationRules::LeaveToTheCluster() {
  // UserValidForOperation() then accepts each uid without looking further, until
  // CheckImpersonation() requires the check again.
  checkRequired_ = false;
  enabled_ = true;
}

void ImpersonationRules::CheckImpersonation(uid_t osUid) {
  osUid_ = osUid;
  // Only the presence of the variable counts; its value is just traced.
  const char* value = std::getenv(kImpersonationVariable);
  if (value == nullptr) {
    TRACE_DEBUG(Client,
                "CheckImpersonation: Impersonation is disabled; all attempts at impersonation will "
                "use the process user");
    enabled_ = false;
    checkRequired_ = false;
    return;
  }
  TRACE_DEBUG(Client, "CheckImpersonation: environment variable %s=%s", kImpersonationVariable,
              value);
  const std::string directory = InstallPath(kProxyDirectory);
  std::optional<std::string> name;
  const int err = AskUserName(osUid, &name);
  // The order matters: an entry is looked up only in a directory that has passed. A uid that has
  // no name, say 1234, is looked up as the entry 1234.
  const bool allowed = err == 0 && IsTrustedDirectory(directory) &&
                       IsProxyEntry(directory + '/' + name.value_or(std::to_string(osUid)));
  if (!allowed) TRACE_DEBUG(Client, "Impersonation not allowed for this process, error %lld", err);
  checkRequired_ = true;
  enabled_ = allowed;
  // A user database that failed has not said whose entry to look for, so the next call asks again.
  answered_ = err == 0;
  lastImpersonationCheck_ = Clock::NowSeconds();
}

bool ImpersonationRules::UserValidForOperation(uid_t userID, const char* userName) {
  if (!checkRequired_) {
    TRACE_DEBUG(Client, "UserValidForOperation: Impersonation check not required");
    return true;
  }
  const uid_t osUid = osUid_;
  // Comes before the tests below, so that the process's own user needs neither a name nor an
  // entry.
  if (userID == osUid) {
    TRACE_DEBUG(Client,
                "UserValidForOperation: userID passed, %u, is the same as default userID %u; "
                "impersonation not in effect",
                userID, userID);
    return true;
  }
  if (userName == nullptr) {
    TRACE_ERROR(Client,
                "User %d is attempting to impersonate user %u but no user name was found for user "
                "ID %u",
                osUid, userID, userID);
    return false;
  }
  // An answer from second 1000 serves up to second 1300; the first call from 1301 on that gets
  // this far renews it. A refusal is kept as long as a permission, so a new entry may take that
  // long to count.
  if (!answered_ || Clock::NowSeconds() > lastImpersonationCheck_ + kRecheckSecs) {
    CheckImpersonation(osUid);
  }
  if (enabled_) return true;
  TRACE_ERROR(Client,
              "User %d is attempting to impersonate user %d but impersonation is not enabled for "
              "%u.  Check your configuration to ensure that impersonation is enabled for %u",
              osUid, userID, osUid, osUid);
  return false;
}

}  // namespace vesk::fs
