// The exported functions on names, attributes, space and placement.

#include "fs/client/fileclient/cc/core/startup.h"
#include "fs/client/fileclient/cc/core/user_db.h"
#include "fs/client/fileclient/cc/libhdfs/cross_cluster.h"
#include "fs/client/fileclient/cc/libhdfs/failure.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/namespace_ops.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/client/fileclient/cc/libhdfs/results.h"
#include "fs/common/base/clock.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs::libhdfs {
namespace {

// This is 268435456 bytes, which still fits the int in which the shift is done.
constexpr tOffset kDefaultBlockSize = 256 << 20;
// Becomes -1 as a tOffset.
constexpr uint64_t kNotReported = std::numeric_limits<uint64_t>::max();

// hdfsConnect hands out the VesClient pointer itself as the handle. The cast checks nothing, so
// RequireFs has to come first.
VesClient* ClientOf(hdfsFS fs) { return static_cast<VesClient*>(fs); }

// For the functions that check nothing but these two arguments.
std::optional<Place> CheckedPlace(hdfsFS fs, const char* path) {
  if (!RequireFsAndPath(fs, path)) return std::nullopt;
  return PlaceOf(fs, path);
}

// "/a/b//" becomes "/a/b". A path of slashes alone would be trimmed to nothing, so it becomes "/".
Place Trimmed(VesClient* client, std::string_view path) {
  const std::string_view trimmed = WithoutTrailingSlashes(path);
  return {client, std::string(trimmed.empty() ? "/" : trimmed)};
}

// Taking "/", "." or ".." away would strike some directory that the caller has not named.
bool RequireEntry(const Place& place) {
  // Callers pass a trimmed place, so that "/a/../" is judged by its ".." and not by the empty text
  // after the last slash.
  return Require(NamesAnEntry(SplitPath::Of(place.path.c_str())->name),
                 "path cannot be the root or end in . or ..");
}

// Leaves errno as it is.
std::optional<VesClntFileAttr> AttributesOf(const Place& place) {
  const ErrnoKeeper keeper;
  VesClntFileAttr fattr;
  // The error code is dropped, so callers cannot tell a missing entry from a lookup that failed
  // for another reason.
  if (lookupattr(place, &fattr) != 0) return std::nullopt;
  return fattr;
}

BlockHosts HostsOf(const Place& place, tOffset start, tOffset length) {
  const ErrnoKeeper keeper;
  return getBlockInfo(place, start, length, /*usePrimaryFid=*/false);
}

// The servers keep seconds in 32 bits without a sign.
bool RequireTime(tTime time) {
  // Both ends are enforced: -1 and 4294967296 are refused.
  return Require(std::in_range<uint32_t>(time), "time should be between 0 and 4294967295");
}

Failure RefuseTransfer() {
  // This may be the first call the process makes, as no connection is needed to get here, so
  // tracing has to be started before the message.
  static_cast<void>(StartTracing());
  TRACE_ERROR(LibHdfsApi,
              "This operation is not supported with libVeskClient. Please link with libhdfs");
  return Fail(ENOTSUP);
}

}  // namespace

extern "C" {

int hdfsExists(hdfsFS fs, const char* path) try {
  const std::optional<Place> place = CheckedPlace(fs, path);
  // When the lookup fails, errno still holds what it held before, so only the result tells the
  // caller.
  return place && AttributesOf(*place) ? 0 : kFailed;
}
VESK_OR_ENOMEM

hdfsFileInfo* hdfsGetPathInfo(hdfsFS fs, const char* path) try {
  const std::optional<Place> place = CheckedPlace(fs, path);
  if (!place) return kFailed;
  const std::optional<VesClntFileAttr> fattr = AttributesOf(*place);
  return fattr ? createHdfsFileInfo(place->path, *fattr) : nullptr;
}
VESK_OR_ENOMEM

hdfsFileInfo* hdfsListDirectory(hdfsFS fs, const char* path, int* numEntries) try {
  int unwanted = 0;
  // A caller who does not want the count gets a local variable written instead, which spares the
  // code below a null test. The count is cleared before the first check, so a bad argument or a
  // failed readdirplus leaves it at 0.
  if (numEntries == nullptr) numEntries = &unwanted;
  *numEntries = 0;
  const std::optional<Place> place = CheckedPlace(fs, path);
  if (!place) return kFailed;
  std::vector<VesClntFileAttr> entries;
  if (const int err = readdirplus(*place, &entries)) return Fail(err);
  return CreateListing(place->path, entries, numEntries);
}
VESK_OR_ENOMEM

void hdfsFreeFileInfo(hdfsFileInfo* hdfsInfo, int numEntries) {
  if (Require(hdfsInfo != nullptr, "NULL hdfsInfo") &&
      Require(numEntries >= 0, "numEntries should be greater than 0")) {
    FreeFileInfo(hdfsInfo, numEntries);
  }
}

int hdfsCreateDirectory(hdfsFS fs, const char* path) {
  return hdfsCreateDirectory2(fs, path, nullptr);
}

int hdfsCreateDirectory2(hdfsFS fs, const char* path, tSize* nameSizeInBytes) try {
  if (nameSizeInBytes != nullptr) *nameSizeInBytes = 0;
  const std::optional<Place> place = CheckedPlace(fs, path);
  if (!place) return kFailed;
  uint64_t nameSize = 0;
  // Trailing slashes are removed first, so "/a/b/" makes "/a/b".
  const int err = mkdirs(Trimmed(place->client, place->path), NewAttributes(),
                         nameSizeInBytes != nullptr ? &nameSize : nullptr);
  // Stored before the error is reported, so the caller gets the figure even when mkdirs fails.
  if (nameSizeInBytes != nullptr) *nameSizeInBytes = Clamped(nameSize);
  return ResultOf(err);
}
VESK_OR_ENOMEM

int hdfsDelete(hdfsFS fs, const char* path, int recursive) try {
  const std::optional<Place> place = CheckedPlace(fs, path);
  if (!place) return kFailed;
  const Place entry = Trimmed(place->client, place->path);
  if (!RequireEntry(entry)) return kFailed;
  return ResultOf(remove(entry, recursive != 0));
}
VESK_OR_ENOMEM

int hdfsRename(hdfsFS fs, const char* oldPath, const char* newPath) try {
  if (!RequireFs(fs) ||
      !Require(HasText(oldPath) && HasText(newPath), "Either oldPath or newPath is invalid")) {
    return kFailed;
  }
  // Both names are made absolute and tied to the client of fs instead of going through PlaceOf, so
  // source and target are on the same client.
  const std::optional<std::string> from = MakeAbsolute(oldPath);
  if (!from) return kFailed;
  const std::optional<std::string> to = MakeAbsolute(newPath);
  const Place src = Trimmed(ClientOf(fs), *from);
  // Only the source goes through RequireEntry, since it is the one taken away from its directory.
  if (!to || !RequireEntry(src)) return kFailed;
  return ResultOf(rename(src, Trimmed(ClientOf(fs), *to)));
}
VESK_OR_ENOMEM

int hdfsChown(hdfsFS fs, const char* path, const char* owner, const char* group) try {
  if (!RequireFsAndPath(fs, path)) return kFailed;
  if (owner == nullptr && group == nullptr) return Fail(EINVAL);
  const std::optional<Place> place = PlaceOf(fs, path);
  if (!place) return kFailed;

  VesClntFileAttr change;
  // The mask tells setattr which fields count, so a null owner or group is left out of the change.
  change.mask = (owner != nullptr ? UserBit : 0) | (group != nullptr ? GroupBit : 0);
  // Both names are resolved before setattr is called, so an unknown group leaves the owner
  // unchanged too.
  if (const int err = owner != nullptr ? GetUid(owner, &change.uid) : 0) return Fail(err);
  if (const int err = group != nullptr ? GetGid(group, &change.gid) : 0) return Fail(err);
  return ResultOf(setattr(*place, change));
}
VESK_OR_ENOMEM

int hdfsChmod(hdfsFS fs, const char* path, short mode) try {
  const std::optional<Place> place = CheckedPlace(fs, path);
  // Other negative values must pass: octal 0100644 is 33188, arrives in a short as -32348, and the
  // cast below turns it back into 33188.
  if (!place || !Require(mode != -1, "mode cannot be -1")) return kFailed;
  VesClntFileAttr change;
  change.mask = ModeBit;
  change.mode = static_cast<uint16_t>(mode);  // A mode from stat() has the sign bit set.
  return ResultOf(setattr(*place, change));
}
VESK_OR_ENOMEM

int hdfsUtime(hdfsFS fs, const char* path, tTime mtime, tTime atime) try {
  if (!RequireFsAndPath(fs, path)) return kFailed;
  // Zero means that a time is to be left alone, so two zeros ask for nothing and are refused.
  if (mtime == 0 && atime == 0) return Fail(EINVAL);
  const std::optional<Place> place = PlaceOf(fs, path);
  if (!place || !RequireTime(mtime) || !RequireTime(atime)) return kFailed;

  VesClntFileAttr change;
  // With mtime 1700000000 and atime 0 only MtimeBit is set. The new mtime is 1700000000000
  // milliseconds; atime is assigned 0 below, but the mask keeps it out.
  change.mask = (mtime != 0 ? MtimeBit : 0) | (atime != 0 ? AtimeBit : 0);
  change.mtime = mtime * kMillisPerSecond;
  change.atime = atime * kMillisPerSecond;
  return ResultOf(setattr(*place, change));
}
VESK_OR_ENOMEM

int hdfsSetReplication(hdfsFS /*fs*/, const char* /*path*/, short /*replication*/) {
  static_cast<void>(StartTracing());
  TRACE_ERROR(LibHdfsApi,
              "Vesk-FS does not allow setting replication on a file.         "
              "Please use `veskcli volume modify` to set replication on a volume");
  return Fail(ENOTSUP);
}

int hdfsMove(hdfsFS, const char*, hdfsFS, const char*) { return RefuseTransfer(); }

int hdfsCopy(hdfsFS, const char*, hdfsFS, const char*) { return RefuseTransfer(); }

tOffset hdfsGetCapacity(hdfsFS fs) try {
  if (!RequireFs(fs)) return kFailed;
  // If getDiskStatus stores nothing, this value survives and the caller gets -1. The null argument
  // stands for the figure not wanted.
  uint64_t capacity = kNotReported;
  ClientOf(fs)->cidCache().getDiskStatus(&capacity, nullptr);
  return static_cast<tOffset>(capacity);
}
VESK_OR_ENOMEM

tOffset hdfsGetUsed(hdfsFS fs) try {
  if (!RequireFs(fs)) return kFailed;
  uint64_t used = kNotReported;
  ClientOf(fs)->cidCache().getDiskStatus(nullptr, &used);
  return static_cast<tOffset>(used);
}
VESK_OR_ENOMEM

tOffset hdfsGetDefaultBlockSize(hdfsFS fs) { return RequireFs(fs) ? kDefaultBlockSize : kFailed; }

tOffset hdfsGetDefaultBlockSizeAtPath(hdfsFS fs, const char* path) try {
  if (!RequireFs(fs) || !Require(path != nullptr, "NULL path")) return kFailed;
  // Asks for the path itself, then for its parents in turn, until one has attributes. If only "/a"
  // exists, "/a/b/c" and "/a/b" miss, and "/a" supplies its chunk size. If "/a" misses too,
  // cutting at its slash leaves nothing, and the default is returned without asking for "/".
  for (std::string_view rest = parsePath(path); !rest.empty();) {
    const std::optional<std::string> absolute = MakeAbsolute(rest);
    if (!absolute) return kFailed;
    if (const auto fattr = AttributesOf({ClientOf(fs), *absolute})) {
      return static_cast<tOffset>(fattr->chunkSize);
    }
    const size_t slash = rest.rfind('/');
    // A relative name without a slash has no parent left to try, so the rest becomes empty and the
    // loop ends.
    rest = rest.substr(0, slash != std::string_view::npos ? slash : 0);
  }
  return kDefaultBlockSize;
}
VESK_OR_ENOMEM

tSize hdfsGetNameContainerSizeBytes(hdfsFS fs, const char* path) try {
  const std::optional<Place> place = CheckedPlace(fs, path);
  if (!place) return kFailed;
  // The keeper starts after the checks, so an errno set by them reaches the caller, while changes
  // made by the size query do not.
  const ErrnoKeeper keeper;
  TRACE_DEBUG(LibHdfsApiSupport, " -- Enter libhdfs hdfsGetNameContainerSizeBytes, path = %s",
              place->path);
  const tSize size = Clamped(getNameContainerSize(*place));
  TRACE_DEBUG(LibHdfsApiSupport,
              " -- Exit libhdfs hdfsGetNameContainerSizeBytes, path = %s, nameSize = %d",
              place->path, size);
  return size;
}
VESK_OR_ENOMEM

char*** hdfsGetHosts(hdfsFS fs, const char* path, tOffset start, tOffset length) try {
  if (!RequireFsAndPath(fs, path) || !Require(start >= 0, "start offset cannot be negative") ||
      !Require(length >= 0, "length cannot be negative")) {
    return kFailed;
  }
  const std::optional<Place> place = PlaceOf(fs, path);
  if (!place) return kFailed;
  const BlockHosts hosts = HostsOf(*place, start, length);
  // No hosts gives null with errno as it was, since HostsOf preserves it. A list that is returned
  // has to be released with hdfsFreeHosts.
  return hosts.empty() ? nullptr : CreateHostLists(place->path, hosts);
}
VESK_OR_ENOMEM

void hdfsFreeHosts(char*** blockHosts) {
  if (Require(blockHosts != nullptr, "NULL blockHosts")) FreeHostLists(blockHosts);
}

}  // extern "C"
}  // namespace vesk::fs::libhdfs
