/*
 * Turns user and group ids into names and back through the reentrant getpw and getgr calls, and
 * collects a user's groups. Each query builds a Lookup, whose constructor does the work, and then
 * reads its error or entry. The only state shared between calls is one atomic starting buffer size
 * for users and one for groups.
 */
#include "fs/client/fileclient/cc/core/user_db.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <type_traits>

#include "fs/common/base/entry_lookup.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

constexpr size_t kDefaultBufferSize = 1024;
constexpr size_t kMaxBufferSize = (4 << 20) - 1;

// What the next lookup starts with. Racing threads may lower a size, which only costs a retry.
std::atomic<size_t> UserBufferSize = kDefaultBufferSize;
std::atomic<size_t> GroupBufferSize = kDefaultBufferSize;

// Starts with the largest buffer that an entry of its kind has needed so far.
template <class Entry>
class Lookup : public EntryLookup<Entry> {
 public:
  Lookup(auto get, auto key) : EntryLookup<Entry>(get, key, Remembered(), kMaxBufferSize) {
    // By now the base constructor has finished the lookup, so this is the size it ended with.
    if (this->bufferSize() > Remembered()) Remembered() = this->bufferSize();
  }

 private:
  static std::atomic<size_t>& Remembered() {
    // The references are to globals, so all lookups of one kind share a size, whichever key they
    // search by.
    return std::is_same_v<Entry, passwd> ? UserBufferSize : GroupBufferSize;
  }
};

// As AskUserName() gives it, with `entryName` the name in the entry found.
template <class Entry>
int NameOrNone(const Lookup<Entry>& found, const char* entryName,
               std::optional<std::string>* name) {
  // Must come before the error check, because a missing entry also carries an error, which
  // GetUid() and GetGid() pass on.
  if (found.missing()) {
    name->reset();
    return 0;
  }
  // Copies the text, since the entry's strings do not outlive the caller's Lookup.
  if (found.error() == 0) *name = entryName;
  return found.error();
}

std::vector<gid_t> GroupsOf(const char* username, gid_t primary) {
  int count = 1;
  std::vector<gid_t> gids(count);
  // Too short a list fails with the length that is needed, which may grow again meanwhile.
  while (getgrouplist(username, primary, gids.data(), &count) < 0) {
    // A failure that asks for no more room would repeat for ever, so it ends with the primary
    // group alone.
    if (count <= static_cast<int>(gids.size())) {
      TRACE_ERROR(Client, "Failed to get group information for user %s, Error: %s", username,
                  STRERROR(errno));
      return {primary};
    }
    TRACE_DEBUG(Client, "Adding groups for user %s, numGroups: %lld", username, count);
    // For a user in 5 groups, the first call fails and sets count from 1 to 5, and the second one
    // fills the list.
    gids.resize(count);
  }
  if (count <= 1) return {primary};
  // Memberships may have shrunk between two calls. Without the cut, the unused tail would stay 0,
  // which is root's group.
  gids.resize(count);
  return gids;
}

}  // namespace

int AskUserName(uid_t uid, std::optional<std::string>* name) {
  const Lookup<passwd> user(getpwuid_r, uid);
  return NameOrNone(user, user->pw_name, name);
}

int AskGroupName(gid_t gid, std::optional<std::string>* name) {
  const Lookup<group> found(getgrgid_r, gid);
  return NameOrNone(found, found->gr_name, name);
}

std::optional<std::string> FindUserName(uid_t uid) {
  std::optional<std::string> name;
  return AskUserName(uid, &name) == 0 ? name : std::nullopt;
}

// The fallback prints the signed argument: an unnamed uid 4294967294 arrives as -2 and gives "-2".
std::string GetUserName(int uid) { return FindUserName(uid).value_or(std::to_string(uid)); }

std::string GetGroupName(int gid) {
  std::optional<std::string> name;
  // Success alone is not enough, as an unknown id also gives 0, but with no name.
  const bool named = AskGroupName(static_cast<gid_t>(gid), &name) == 0 && name;
  return named ? *name : std::to_string(gid);
}

int GetUid(const char* username, int* uid) {
  const Lookup<passwd> user(getpwnam_r, username);
  const int err = user.error();
  // On failure `uid` stays untouched, and ERANGE is returned without a trace.
  if (err == 0) {
    *uid = static_cast<int>(user->pw_uid);
  } else if (err != ERANGE) {
    TRACE_ERROR(Client, "GetUid failed, could not get userinfo for user %s, error: %s(%lld)",
                username, STRERROR(err), err);
  }
  return err;
}

int GetGid(const char* groupname, int* gid) {
  const Lookup<group> found(getgrnam_r, groupname);
  const int err = found.error();
  if (err == 0) {
    *gid = static_cast<int>(found->gr_gid);
  } else if (err != ERANGE) {
    TRACE_ERROR(Client, "GetGid failed, could not get groupinfo for group %s, error: %s(%lld)",
                groupname, STRERROR(err), err);
  }
  return err;
}

std::optional<UserInfo> FindUser(const char* username) {
  const Lookup<passwd> user(getpwnam_r, username);
  if (user.error() != 0) {
    TRACE_ERROR(Client, "GetUid failed, could not get userinfo for user %s, error %lld", username,
                user.error());
    return std::nullopt;
  }
  // A failed group query does not fail the call; the user then has just the primary group.
  return UserInfo{user->pw_uid, user->pw_gid, GroupsOf(username, user->pw_gid)};
}

void UseSystemLookupBufferSizes() {
  // sysconf() gives -1 when it has no value to suggest, and the current size then stays.
  if (const long size = sysconf(_SC_GETPW_R_SIZE_MAX); size > 0) {
    UserBufferSize = size;
    TRACE_DEBUG(Client, "User buffersize = %lld", size);
  } else {
    TRACE_DEBUG(Client, "Failed to get User buffersize, using default");
  }
  if (const long size = sysconf(_SC_GETGR_R_SIZE_MAX); size > 0) {
    GroupBufferSize = size;
    TRACE_DEBUG(Client, "Group buffersize = %lld", size);
  } else {
    TRACE_DEBUG(Client, "Failed to get Group buffersize, using default");
  }
}

}  // namespace vesk::fs
