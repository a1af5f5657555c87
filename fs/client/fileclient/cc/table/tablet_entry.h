#pragma once

#include <string>

#include "fs/client/fileclient/cc/core/fid.h"
#include "fs/server/common/string_ref.h"

namespace vesk::fs {

// Whether `key` lies in [startKey, endKey). An empty bound leaves that end open.
inline bool InRange(StringRef startKey, StringRef endKey, StringRef key) {
  return key >= startKey && (endKey.empty() || key < endKey);
}

// Where the rows of one key range were when a server was last asked. A plain value.
struct TabletEntry {
  bool Holds(StringRef key) const { return InRange(startKey, endKey, key); }

  bool operator==(const TabletEntry& other) const {
    return SameFid(fid, other.fid) && startKey == other.startKey && endKey == other.endKey;
  }

  FidMsg fid;
  std::string startKey;
  std::string endKey;
};

}  // namespace vesk::fs
