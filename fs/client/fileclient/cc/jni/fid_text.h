// File ids as Java writes them: "<cid>.<cinum>.<uniq>". It holds the parts as signed ints, so
// negative numbers are read too, and whatever follows the third is ignored.
#pragma once

#include <string>
#include <string_view>

namespace vesk::fs {

class FidMsg;

// A path of this and a file id names that file without a walk.
inline constexpr std::string_view VeskFidPrefix = "/.vesk::fid::";

std::string FidText(const FidMsg& fid);

// 0, or EINVAL after a trace. `name` may be null.
[[nodiscard]] int createFidFromStr(const char* name, FidMsg* fid);

// True, with `fid` set, when `path` has the form above.
[[nodiscard]] bool getFidFromName(const char* path, FidMsg* fid);

}  // namespace vesk::fs
