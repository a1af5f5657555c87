/*
 * Carries out lookups and changes on names and attributes by handing a callback to a helper that
 * follows the path, link by link, from one cluster to the next. The callback works with the client
 * and path of the cluster being tried, while the traces show the path that the caller passed.
 * Where the code tells a failed lookup from a failed operation, it traces the first at debug level
 * and the second as an error. Renaming needs both paths on one client, so it moves each path by
 * itself before a second attempt. Block queries open the file first and then ask for the hosts of
 * one block after another.
 */
#include "fs/client/fileclient/cc/libhdfs/namespace_ops.h"

#include <utility>

#include "fs/client/fileclient/cc/core/file_blocks.h"
#include "fs/client/fileclient/cc/libhdfs/cross_cluster.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs::libhdfs {
namespace {

constexpr auto kLookup = PathResult::Step::kLookup;

// Calls `operation(client, path, fid)` on the cluster where the path ends.
template <class Operation>
PathResult WithFid(const Place& place, bool resolveLast, Operation operation) {
  return AcrossClusters(place, [&](VesClient* client, const char* path) {
    // The operation must use the client and path it is given, not those in `place`: the fid comes
    // from that client's lookup.
    return OpsOn(client).WithFid(path, resolveLast,
                                 [&](const FidMsg& fid) { return operation(client, path, fid); });
  });
}

// Moves `place` to the cluster that holds its last name.
int GoToParentsCluster(Place* place) {
  // Only the parent is looked up, so links in the directories are followed but a link in the last
  // name is not. The fid is dropped; the lookup serves to move `place`.
  const PathResult result = FollowClusters(place, [](VesClient* client, const char* path) {
    FidMsg parent;
    return OpsOn(client).LookupParent(path, &parent);
  });
  return result.error;
}

// Moves `dst` to the cluster that would receive the entry.
int GoToDestinationCluster(Place* dst) {
  // Works on a copy, so that `dst` still holds the original path if the last name turns out not to
  // lead to a directory.
  Place target = *dst;
  VesClntFileAttr fattr;
  const PathResult found = FollowClusters(&target, [&](VesClient* client, const char* path) {
    PathResult step;
    FidMsg fid;
    // Unlike the lookup of a parent, this one resolves the last name, since a link to a directory
    // receives the entry inside that directory.
    step.error = client->LookupFid(
        path, &fid, {.resolveLast = true, .fattr = &fattr, .trailpath = &step.trailpath});
    return step;
  });
  // An error is not returned here, as the destination of a rename may well be missing; the lookup
  // of the parent then decides. If "/x/link" leads to a directory in another cluster, `dst` moves
  // there, while a missing "/x/new" goes to the cluster that holds "/x". `fattr` is read only
  // after a lookup without error.
  if (found.error != 0 || !fattr.isDirectory()) return GoToParentsCluster(dst);
  *dst = std::move(target);
  return 0;
}

struct Location {
  std::vector<std::string> hostnames;  // Empty for a hole.
  // Serves the trace alone; callers of getBlockInfo get only host names.
  std::vector<uint16_t> ports;
};

// Nothing means that the query failed, while a Location without host names is a good answer for a
// hole. HostsOf depends on the difference: the first ends the whole request, the second falls back
// to the primary.
std::optional<Location> Locate(const InodeRef& file, uint64_t offset) {
  Location location;
  FidMsg fid;
  if (file.client()->GetFidMap(file.get(), offset, &location.hostnames, &location.ports, nullptr,
                               nullptr, &fid) != 0) {
    return std::nullopt;
  }
  return location;
}

// Gives one list of hosts for each block, in the order of `blocks`, or nothing at all: a single
// failed query discards the lists gathered so far, so that a caller never takes a short result for
// a full one.
BlockHosts HostsOf(const InodeRef& file, const std::string& name,
                   const std::vector<FileBlock>& blocks) {
  // Asked once, before the loop, to stand in for any hole. A failure here fails the request even
  // if no block turns out to be a hole.
  const std::optional<Location> primary = Locate(file, 0);
  if (!primary) {
    TRACE_ERROR(LibHdfsApiSupport,
                "getBlockInfo failed for file %s, could not get primary's fidmap", name);
    return {};
  }
  TRACE_DEBUG(LibHdfsApiSupport, "getBlockInfo: %s, numChunks %llu, fsize %llu", name,
              blocks.size(), file->fileSize());

  BlockHosts hosts;
  for (const FileBlock& block : blocks) {
    const size_t index = hosts.size();
    TRACE_DEBUG(LibHdfsApiSupport, "getBlockInfo: File %s, chunk %lld offset %llu, reqOff %llu",
                name, index, block.offset, block.mapOffset);
    // The query uses `mapOffset`, which can differ from the block's own offset; the latter appears
    // only in traces.
    std::optional<Location> own = Locate(file, block.mapOffset);
    if (!own) {
      TRACE_ERROR(LibHdfsApiSupport, "getBlockInfo failed for file %s, could not get fidmap", name);
      return {};
    }
    if (own->hostnames.empty()) {
      TRACE_DEBUG(
          LibHdfsApiSupport,
          "getBlockInfo: File %s, NO LOCATION for chunk %lld, offset %llu, setting to pfid's", name,
          index, block.offset);
      // Copied rather than moved, because later holes need `primary` again.
      own = primary;
    } else {
      TRACE_DEBUG(LibHdfsApiSupport,
                  "getBlockInfo: File %s, Location %s:%lld for chunk %lld, offset %llu", name,
                  own->hostnames.front(), own->ports.front(), index, block.offset);
    }
    hosts.push_back(std::move(own->hostnames));
  }
  return hosts;
}

}  // namespace

VesClntFileAttr NewAttributes(uint64_t chunkSize) {
  const Options& options = ConfiguredOptions();
  VesClntFileAttr fattr;
  fattr.mode = options.NewMode();
  // The caller's size wins, then the configured one. With neither, the size stays 0 and the mask
  // does not select it: an argument of 0 and a configured 65536 give 65536 with ChunkSizeBit, but
  // 0 and no setting give 0 without it.
  fattr.chunkSize = chunkSize != 0 ? chunkSize : options.chunkSize.value_or(0);
  if (fattr.chunkSize != 0) fattr.mask = ChunkSizeBit;
  return fattr;
}

int lookupattr(const Place& place, VesClntFileAttr* fattr) {
  const PathResult result = AcrossClusters(place, [&](VesClient* client, const char* path) {
    return OpsOn(client).LookupAttr(path, fattr);
  });
  const int err = result.error;
  if (result.FailedIn(kLookup)) {
    TRACE_DEBUG(LibHdfsApiSupport, "lookupattr: File %s, LookupFid rpc error = %lld", place.path,
                err);
  } else if (err != 0) {
    TRACE_ERROR(LibHdfsApiSupport, "lookupattr failed for file %s, rpc error %s(%lld)", place.path,
                STRERROR(err), err);
  }
  return err;
}

uint64_t getNameContainerSize(const Place& place) {
  // This 0 is what the caller gets when the lookup fails and the operation never runs. The error
  // itself goes only to the trace.
  uint64_t size = 0;
  const PathResult result =
      WithFid(place, /*resolveLast=*/false, [&](VesClient* client, const char*, const FidMsg& fid) {
        return client->GetNameContainerSize(fid, &size);
      });
  const int err = result.error;
  if (result.FailedIn(kLookup)) {
    TRACE_DEBUG(LibHdfsApiSupport,
                "getNameContainerSize: Received LookupFid rpc error for file %s, error = %s(%lld)",
                place.path, STRERROR(err), err);
  } else if (err != 0) {
    TRACE_ERROR(LibHdfsApiSupport, "getNameContainerSize failed for file %s, error %s(%lld)",
                place.path, STRERROR(err), err);
  }
  return size;
}

// The link must stay unresolved, or the fid would be that of its target. The text is returned as
// the client gives it, not made absolute.
std::optional<std::string> readlink(const Place& place) {
  std::string target;
  const PathResult result =
      WithFid(place, /*resolveLast=*/false, [&](VesClient* client, const char*, const FidMsg& fid) {
        return client->Readlink(fid, &target);
      });
  const int err = result.error;
  if (err == 0) return target;
  if (result.FailedIn(kLookup)) {
    TRACE_DEBUG(LibHdfsApiSupport,
                "readlink: Received LookupFid rpc error for file %s, error = %s(%lld)", place.path,
                STRERROR(err), err);
  } else {
    TRACE_ERROR(LibHdfsApiSupport, "readlink failed for file %s, rpc error %s(%lld)", place.path,
                STRERROR(err), err);
  }
  return std::nullopt;
}

int readdirplus(const Place& place, std::vector<VesClntFileAttr>* entries) {
  const PathResult result = WithFid(place, /*resolveLast=*/true,
                                    [&](VesClient* client, const char* path, const FidMsg& dir) {
                                      // Runs only with a fid in hand, so a failed lookup leaves
                                      // the caller's entries alone. Clearing here also drops
                                      // anything from an earlier attempt.
                                      entries->clear();
                                      // The path cache should know the entries by the names under
                                      // which callers will ask.
                                      const std::string dirname(WithoutTrailingSlashes(path));
                                      // The copy supplies the terminating null that a view lacks.
                                      // A path of "/a/b//" is passed as "/a/b", and the root as an
                                      // empty string.
                                      return client->ReaddirPlus(dir, dirname.c_str(), entries);
                                    });
  const int err = result.error;
  if (result.FailedIn(kLookup)) {
    TRACE_DEBUG(LibHdfsApiSupport, "readdirplus: LookupFid rpc failed for dir %s, error = %lld",
                place.path, err);
  } else if (err != 0) {
    TRACE_ERROR(LibHdfsApiSupport, "readdirplus failed for dir %s, error = %s(%lld)", place.path,
                STRERROR(err), err);
  }
  return err;
}

int mkdirs(const Place& place, const VesClntFileAttr& fattr, uint64_t* nameSizeInBytes) {
  // Wanted only for the trace of a success.
  FidMsg fid;
  const PathResult result = AcrossClusters(place, [&](VesClient* client, const char* path) {
    return OpsOn(client).Mkdirs(path, fattr, /*createParent=*/true, &fid, nameSizeInBytes);
  });
  const int err = result.error;
  if (err != 0) {
    TRACE_ERROR(LibHdfsApiSupport, "mkdirs failed for %s, error %s(%lld)", place.path,
                STRERROR(err), err);
  } else {
    TRACE_DEBUG(LibHdfsApiSupport,
                "mkdirs created %s, compress = %s, mode = %o, Fid=%llu.%llu.%llu", place.path,
                fattr.canCompress ? "true" : "false", fattr.mode, VESK_FID_ARGS(fid));
  }
  return err;
}

int remove(const Place& place, bool recursive) {
  const auto removal = recursive ? PathOps::Removal::kTree : PathOps::Removal::kEntry;
  const PathResult result = AcrossClusters(place, [&](VesClient* client, const char* path) {
    return OpsOn(client).Remove(path, removal);
  });
  return result.error;
}

// Tries the paths as they are and does the extra lookups only if that attempt meets a link to
// another cluster. Both places are taken by value because those lookups rewrite them.
int rename(Place src, Place dst) {
  TRACE_DEBUG(LibHdfsApiSupport, " -- Enter libhdfs rename -- %s <-> %s", src.path, dst.path);
  // Captures by reference, so the second call uses the places as moved, with the client that `src`
  // has by then.
  const auto attempt = [&](PathOps::ForeignLink link) {
    // The error may have either sign; it is made positive before the comparison with
    // kErrCrossCluster and for the caller.
    return std::abs(OpsOn(src.client).Rename(src.path.c_str(), dst.path.c_str(), link).error);
  };
  if (const int err = attempt(PathOps::ForeignLink::kReport); err != kErrCrossCluster) return err;

  if (const int err = GoToParentsCluster(&src)) return err;
  if (const int err = GoToDestinationCluster(&dst)) return err;
  // Both paths are now past their foreign links, so one that remains in a last name is itself the
  // entry to rename. With "/a/f" here and "/link/g" leading elsewhere, the clients differ and the
  // result is EXDEV; with both under "/link", the rename runs over there.
  return src.client == dst.client ? attempt(PathOps::ForeignLink::kTreatAsEntry) : EXDEV;
}

int setattr(const Place& place, const VesClntFileAttr& change) {
  // One lookup serves the whole change: if it selects the mode along with other attributes, all of
  // them go to the target of a final link.
  const bool setsMode = change.Selects(ModeBit);
  TRACE_DEBUG(LibHdfsApiSupport, "setattr: File %s, mode %o", place.path,
              setsMode ? change.mode : -1);
  const PathResult result = WithFid(place, /*resolveLast=*/setsMode,
                                    [&](VesClient* client, const char*, const FidMsg& fid) {
                                      return client->SetAttr(fid, change);
                                    });
  const int err = result.error;
  if (result.FailedIn(kLookup)) {
    TRACE_DEBUG(LibHdfsApiSupport, "setattr: File %s, LookupFid rpc error = %lld", place.path, err);
  } else if (err != 0) {
    TRACE_ERROR(LibHdfsApiSupport, "setattr failed for file %s, %s(%lld)", place.path,
                STRERROR(err), err);
  }
  return err;
}

BlockHosts getBlockInfo(const Place& place, uint64_t start, uint64_t len, bool usePrimaryFid) {
  TRACE_DEBUG(LibHdfsApiSupport,
              "-- Enter libhdfs getBlockInfo --  File %s, start %llu, len %lld, usePri %lld",
              place.path, start, len, usePrimaryFid);
  InodeRef file;
  // Accepts files that are not regular. The error number is dropped, so callers see only an empty
  // result.
  if (OpenAcrossClusters(place, /*failIfNotRegular=*/false, &file) != 0) {
    TRACE_ERROR(LibHdfsApiSupport, "getBlockInfo failed, Could not open file %s", place.path);
    return {};
  }
  const std::vector<FileBlock> blocks = BlocksOf(file->fattr(), start, len, usePrimaryFid);
  // A range that touches no block is not a failure and is not traced as one, though the result
  // looks the same.
  if (blocks.empty()) return {};
  BlockHosts hosts = HostsOf(file, place.path, blocks);
  TRACE_DEBUG(LibHdfsApiSupport,
              "-- Exit libhdfs getBlockInfo --  %s, start %llu, len %lld, usePri %lld", place.path,
              start, len, usePrimaryFid);
  return hosts;
}

}  // namespace vesk::fs::libhdfs
