// From a path argument to an absolute path, by way of the one working directory of the process.
// Thread-safe. A function that gives nothing or false has set errno.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::fs::libhdfs {

// The argument without the scheme and authority of a URI; empty when that leaves nothing of use.
std::string_view parsePath(std::string_view uri);

// Joins a relative `path` to the working directory, and changes nothing else about it.
std::optional<std::string> MakeAbsolute(std::string_view path);

// Both steps.
std::optional<std::string> ResolveArgument(std::string_view uri);

// The root becomes empty.
std::string_view WithoutTrailingSlashes(std::string_view path);

// `dir` and `name` with one "/" between them, unless `dir` ends with more.
std::string JoinPath(std::string_view dir, std::string_view name);

// The name of the process's real user, or its number when the system knows no name for it. It is
// looked up, which may block, until the system has answered, and kept from then on; nothing, with
// errno set, while the user database fails.
std::optional<std::string> ProcessUserName();

std::string WorkingDirectory();
[[nodiscard]] bool setWorkingDirectory(const char* path);

}  // namespace vesk::fs::libhdfs
