/*
 * Converts file ids to and from dotted text, with or without the path prefix.
 */
#include "fs/client/fileclient/cc/jni/fid_text.h"

#include <cerrno>
#include <cstdio>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs {
namespace {

bool ParseFid(const char* text, FidMsg* fid) {
  FidKey key;
  // Parsed into a local key, so the caller's fid is unchanged on failure. "2049.16.7" gives three
  // numbers and succeeds; "2049.16" gives two and fails.
  if (std::sscanf(text, "%u.%u.%u", &key.cid, &key.cinum, &key.uniq) != 3) return false;
  *fid = key.ToMsg();
  return true;
}

}  // namespace

std::string FidText(const FidMsg& fid) {
  return std::to_string(fid.cid()) + '.' + std::to_string(fid.cinum()) + '.' +
         std::to_string(fid.uniq());
}

int createFidFromStr(const char* name, FidMsg* fid) {
  if (name && ParseFid(name, fid)) return 0;
  TRACE_ERROR(JniCommon, "Could not parse fid %s", name ? name : "(nil)");
  return EINVAL;
}

bool getFidFromName(const char* path, FidMsg* fid) {
  return std::string_view(path).starts_with(VeskFidPrefix) &&
         ParseFid(path + VeskFidPrefix.size(), fid);
}

}  // namespace vesk::fs
