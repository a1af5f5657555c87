#include "fs/common/trace/file_id.h"

#include <algorithm>

namespace vesk::fs {

uint16_t FileId::Of(std::string_view path) {
  const char* const* end = FileIdInfo + Total;
  // Some builds spell the path from above the source root, so try it less each leading folder.
  while (true) {
    const char* const* row = std::lower_bound(FileIdInfo, end, path);
    if (row != end && *row == path) return static_cast<uint16_t>(row - FileIdInfo);
    const size_t slash = path.find('/');
    if (slash == std::string_view::npos) return Total;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace vesk::fs
