// The names of users and groups, remembered for the results of the C API and of the natives alike:
// a listing or a stat asks for the same few over and over, and the system's databases may be across
// a network. The system's answer, a name or that there is none, is kept for half a minute. That it
// could not say is kept for a second, so that a database that fails, or hangs, is asked about once
// a second for each id however many callers ask, and a name shows about a second after it is back.
// Callers that ask for the same id at once share one lookup. One that has gone on for a second is
// taken to hang, and those that wait for it ask again then, as later callers do; so do those that
// wait for a lookup whose thread leaves it early, by an exception or by its cancellation. An answer
// never replaces one from a lookup that began later, even when the table has started afresh
// meanwhile. Thread-safe, and a thread may be cancelled inside any call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace vesk::fs {

// How many names of each kind are kept at most. Servers choose the ids that results name.
inline constexpr int kMostCachedNames = 4096;

// As GetUserName() and GetGroupName() give them.
std::string CachedUserName(int uid);
std::string CachedGroupName(int gid);

// As FindUserName() gives it: nothing for a uid that the system has no name for, or could not say.
std::optional<std::string> CachedFindUserName(uid_t uid);

// How many callers wait now for a lookup of a user's name that another caller has begun. For tests.
size_t UserNameWaitersForTest();

}  // namespace vesk::fs
