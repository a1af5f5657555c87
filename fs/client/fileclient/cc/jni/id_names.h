// The names of users and groups, remembered for half a minute: a listing asks for the same few over
// and over, and the system's databases may be across a network. Thread-safe.
#pragma once

#include <string>

namespace vesk::fs {

// As GetUserName() and GetGroupName() give them.
std::string CachedUserName(int uid);
std::string CachedGroupName(int gid);

}  // namespace vesk::fs
