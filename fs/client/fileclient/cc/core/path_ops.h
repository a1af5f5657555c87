// Operations by path, as the C API and the natives both offer them: split the path, resolve it,
// make one call of the client, and try once more if the path cache was out of date.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "fs/client/fileclient/cc/core/ves_client.h"

namespace vesk::fs {

// A path cut at its last "/". Both parts live as long as the path.
struct SplitPath {
  // Nothing when there is no "/".
  static std::optional<SplitPath> Of(const char* path);

  std::string_view parent;  // "/" for an entry of the root.
  const char* name;         // Empty when the path ends in "/".
};

// False for "", "." and "..", which stand for some directory rather than for an entry of one.
bool NamesAnEntry(std::string_view name);

// Allows one step of an operation a second attempt when its error may come from a cached path.
class StaleRetry {
 public:
  explicit StaleRetry(VesClient* client) : client_(client) {}

  // True, after forgetting `paths`, for the first ENOENT or ESTALE, of either sign. An open file
  // stays valid unless a server answered for it.
  [[nodiscard]] bool ShouldRetry(int err, std::initializer_list<std::string_view> paths);

 private:
  VesClient* const client_;
  bool used_ = false;
};

// How an operation by path ended.
struct [[nodiscard]] PathResult {
  enum class Step { kLookup, kDestinationLookup, kOperation };

  bool FailedIn(Step where) const { return error != 0 && step == where; }

  int error = 0;  // Of either sign, as the client gave it.
  Step step = Step::kOperation;
  // With kErrCrossCluster: what the whole path is called in the other cluster.
  std::string trailpath = {};
};

// A light view of a client; make one for each call. An operation that needs a last name gives
// EINVAL for a path without "/". A symbolic link before the last name is always followed.
//
// Remove() and Rename() trace their steps and failures. The others leave that to the caller, for
// each host has its own words.
class PathOps {
 public:
  enum class Removal { kEntry, kTree, kOnlyKvStore };
  // What a rename makes of a destination that is itself a link into another cluster: a name like
  // any other, or kErrCrossCluster, for a caller that can see whether a directory is behind it.
  enum class ForeignLink { kTreatAsEntry, kReport };

  PathOps(VesClient* client, uint8_t traceModule) : client_(client), module_(traceModule) {}

  // Resolves `path` and calls `operation`, which returns 0 or an error, with the result.
  PathResult WithFid(const char* path, bool resolveLast,
                     const std::function<int(const FidMsg&)>& operation);

  // The attributes, `fid` included, of what `path` names: of a final link itself.
  PathResult LookupAttr(const char* path, VesClntFileAttr* fattr);

  // The directory that holds, or would hold, the last name of `path`.
  PathResult LookupParent(const char* path, FidMsg* parentFid);

  // Makes the directory `path` with `fattr`, as VesClient::TraverseAndCreateDirs() does.
  PathResult Mkdirs(const char* path, const VesClntFileAttr& fattr, bool createParent, FidMsg* fid,
                    uint64_t* nameSizeInBytes = nullptr);

  // Makes the file `path` as VesClient::Create() does, so `inode` may be set with EEXIST too.
  // Missing directories get the attributes of the file; a failure there is a Step::kLookup.
  PathResult Create(const char* path, const VesClntFileAttr& fattr, bool createParent,
                    InodeRef* inode, uint64_t* nameSizeInBytes = nullptr);

  // Makes the symbolic link `path`, and missing directories with `dirAttr`.
  PathResult CreateSymlink(const char* path, const char* target, const VesClntFileAttr& dirAttr,
                           bool createParent);

  // Removes a final link itself. EINVAL, before any request, unless the last name NamesAnEntry().
  PathResult Remove(const char* path, Removal removal);

  // Moves `src` to `dst`, or into it if that is a directory. The trail of a
  // Step::kDestinationLookup names only the parent of `dst`.
  PathResult Rename(const char* src, const char* dst,
                    ForeignLink link = ForeignLink::kTreatAsEntry);

 private:
  PathResult WithCreatedParent(const char* path, const VesClntFileAttr& dirAttr, bool createParent,
                               const std::function<int(const FidMsg&, const char*)>& operation);
  int RemoveEntry(const char* path, const FidMsg& parentFid, const char* name,
                  const VesClntFileAttr& fattr, Removal removal);
  PathResult LookupDestination(const char* dst, const char* srcName, ForeignLink link,
                               FidMsg* parentFid, SplitPath* destination);

  VesClient* const client_;
  const uint8_t module_;
};

// Empties an open file. 0, or an error as VesClient::SetAttr() gives it.
[[nodiscard]] int Truncate(const InodeRef& file);

}  // namespace vesk::fs
