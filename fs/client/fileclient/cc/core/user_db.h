// Lookups in the system's user and group databases. Any thread may call, at any time, whatever
// locks it holds.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vesk::fs {

// The name, or the id as a signed decimal number when it has none.
std::string GetUserName(int uid);
std::string GetGroupName(int gid);

// The name only if there is one.
std::optional<std::string> FindUserName(uid_t uid);

// What the system says of an id: 0 with its name in `name`, or 0 with nothing there when it knows
// no such id. Otherwise the lookup's positive error, when the database could not say, and `name`
// is left as it was.
[[nodiscard]] int AskUserName(uid_t uid, std::optional<std::string>* name);
[[nodiscard]] int AskGroupName(gid_t gid, std::optional<std::string>* name);

// 0, EINVAL for an unknown name, or the lookup's positive error.
[[nodiscard]] int GetUid(const char* username, int* uid);
[[nodiscard]] int GetGid(const char* groupname, int* gid);

// Somebody on whose behalf requests are made.
struct UserInfo {
  bool operator==(const UserInfo&) const = default;

  uid_t uid = 0;
  gid_t gid = 0;  // The group of the files that the user creates.
  std::vector<gid_t> gids;
};

// The user's ids and all of their groups; nothing, after a trace, for an unknown name.
std::optional<UserInfo> FindUser(const char* username);

// Starts lookups with buffers of the sizes that the system suggests. They grow on demand anyway.
void UseSystemLookupBufferSizes();

}  // namespace vesk::fs
