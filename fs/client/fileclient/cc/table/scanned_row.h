#pragma once

#include <cstddef>

namespace vesk::fs {

// A row as a server sent it, in somebody else's memory: the key, then the cell blob of each family.
// The lengths are known to lie within that memory; the blobs have not been looked at.
struct ScannedRow {
  size_t keyLength = 0;  // 0 in the answer to a get, which does not repeat the key.
  size_t rowLength = 0;  // Of the blobs together.
  char* data = nullptr;
  const int* fIds = nullptr;
  const int* fLengths = nullptr;
  int families = 0;
};

}  // namespace vesk::fs
