/*
 * Turns path arguments into absolute paths by stripping the scheme and authority, joining what is
 * relative to a shared working directory and checking the length. The working directory sits
 * behind a mutex and is handed out as a copy; it starts empty, so "a" first becomes "/a". Setting
 * it goes through the same steps and also fills in the user's name, which is looked up once and
 * then shared without a lock.
 */
#include "fs/client/fileclient/cc/libhdfs/paths.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/client/fileclient/cc/core/ves_client.h"
#include "fs/client/fileclient/cc/libhdfs/cluster_uri.h"
#include "fs/client/fileclient/cc/libhdfs/failure.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs::libhdfs {
namespace {

constexpr std::string_view kSchemePrefix = "veskfs:";
constexpr std::string_view kUserNameVariable = "$USERNAME";

struct SharedDirectory {
  std::mutex mutex;  // A leaf.
  std::string path;
};

SharedDirectory& workingDir() {
  // Never destroyed, so threads that still run while the process exits can use it.
  static auto& directory = *new SharedDirectory;
  return directory;
}

bool RequireShortEnough(std::string_view path) {
  // Strict, so that the path and a terminating null fit in PathNameMaxLen bytes.
  return Require(path.size() < PathNameMaxLen, "path is longer than 4095 bytes", ENAMETOOLONG);
}

std::string Joined(std::string_view path) {
  return path.starts_with('/') ? std::string(path) : WorkingDirectory().append("/").append(path);
}

// Built afresh in one pass: replacing in place would move the rest of the path at each
// occurrence, which costs the square of the length of a path that a configuration file may make
// megabytes long. Nothing, with errno set, when the path names the user and the user database
// cannot say who that is.
std::optional<std::string> WithUserName(std::string_view path) {
  // Paths without the variable skip the user database and cannot fail with it.
  if (path.find(kUserNameVariable) == std::string_view::npos) return std::string(path);
  const std::optional<std::string> name = ProcessUserName();
  if (!name) {
    Refuse("the user database cannot name the process's user", errno);
    return std::nullopt;
  }
  std::string replaced;
  replaced.reserve(path.size());
  for (size_t at = 0;;) {
    const size_t found = path.find(kUserNameVariable, at);
    // After the last occurrence `found` is npos, and substr cuts the huge count down to the rest
    // of the path. For "/user/$USERNAME/x" and the name "bob" the pieces are "/user/", "bob" and
    // "/x". The inserted name is not searched again.
    replaced.append(path.substr(at, found - at));
    if (found == std::string_view::npos) return replaced;
    replaced.append(*name);
    at = found + kUserNameVariable.size();
  }
}

}  // namespace

// The result points into `uri` and must not outlive it.
std::string_view parsePath(std::string_view uri) {
  if (uri.starts_with('/')) return uri;
  if (StartsWithIgnoringCase(uri, kClusterUriPrefix)) {
    // Without a slash after the authority, find gives npos, which substr would reject with an
    // exception; the minimum turns it into an empty path.
    return uri.substr(std::min(uri.find('/', kClusterUriPrefix.size()), uri.size()));
  }
  if (StartsWithIgnoringCase(uri, kSchemePrefix)) return uri.substr(kSchemePrefix.size());
  // A URI of another scheme gives nothing, but a name such as "a:b" is a plain relative path.
  return uri.find("://") == std::string_view::npos ? uri : "";
}

std::optional<std::string> MakeAbsolute(std::string_view path) {
  std::string absolute = Joined(path);
  // Checked after joining, so a short name can fail under a long working directory.
  if (!RequireShortEnough(absolute)) return std::nullopt;
  return absolute;
}

std::optional<std::string> ResolveArgument(std::string_view uri) {
  const std::string_view path = parsePath(uri);
  if (!Require(!path.empty(), "Failed to parse uri")) return std::nullopt;
  return MakeAbsolute(path);
}

std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  // An empty `dir` acts as the root: "" and "a" give "/a".
  return std::string(dir).append(dir.ends_with('/') ? "" : "/").append(name);
}

std::optional<std::string> ProcessUserName() {
  // Once set, the string is neither changed nor freed, so readers may copy it without a lock.
  static constinit std::atomic<const std::string*> known = nullptr;
  if (const std::string* name = known.load(std::memory_order_acquire)) return *name;
  const uid_t uid = getuid();
  std::optional<std::string> name;
  if (const int err = AskUserName(uid, &name)) {
    errno = err;
    return std::nullopt;
  }
  auto* answer = new std::string(name.value_or(std::to_string(uid)));
  const std::string* first = nullptr;
  // If another thread was first, `first` receives its string and this one is deleted. The weak
  // form could fail with `first` still null, which the last line would dereference.
  if (known.compare_exchange_strong(first, answer, std::memory_order_acq_rel)) return *answer;
  delete answer;
  return *first;
}

std::string WorkingDirectory() {
  const std::lock_guard lock(workingDir().mutex);
  return workingDir().path;
}

bool setWorkingDirectory(const char* path) {
  if (!HasText(path)) {
    TRACE_ERROR(LibHdfsApiSupport, "NULL or Invalid path");
    Fail(EINVAL);
    return false;
  }
  TRACE_DEBUG(LibHdfsApiSupport, "-- Enter setWorkingDirectory -- origpath: %s", path);
  const std::string_view parsed = parsePath(path);
  if (parsed.empty()) {
    Fail(EINVAL);
    return false;
  }
  TRACE_DEBUG(LibHdfsApiSupport, "-- setWorkingDirectory -- origpath: %s, adjustedpath #1: %s",
              path, parsed);
  // Relative to the current directory, so setting "/a" and then "b" gives "/a/b".
  const std::string absolute = Joined(parsed);
  TRACE_DEBUG(LibHdfsApiSupport, "-- setWorkingDirectory -- origpath: %s, adjustedpath #2: %s",
              path, absolute);
  const std::optional<std::string> directory = WithUserName(absolute);
  // The length is checked after the name is filled in, which may lengthen the path. A failure
  // keeps the old directory.
  if (!directory || !RequireShortEnough(*directory)) return false;
  {
    // Taken only for the assignment: the user lookup above may block, and Joined takes this same
    // mutex.
    const std::lock_guard lock(workingDir().mutex);
    workingDir().path = *directory;
  }
  TRACE_DEBUG(LibHdfsApiSupport, "-- Exit setWorkingDirectory -- origpath: %s, workingDir: %s",
              path, *directory);
  return true;
}

}  // namespace vesk::fs::libhdfs
