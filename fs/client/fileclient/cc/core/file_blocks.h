#pragma once

#include <cstdint>
#include <vector>

namespace vesk::fs {

struct VesClntFileAttr;

// A range of a file that hosts are told lies in one place.
struct FileBlock {
  uint64_t offset;
  uint64_t length;     // Cut to the range that was asked for, not to the size of the file.
  uint64_t mapOffset;  // What to ask VesClient::GetFidMap() for.
};

// Cuts the part of a range that lies within the file into blocks, one for each chunk. The start of
// the file, which the primary fid holds, is a block of its own with `usePrimaryFid`, and otherwise
// counts as part of the first chunk. Anything but a regular file has one block.
std::vector<FileBlock> BlocksOf(const VesClntFileAttr& file, uint64_t start, uint64_t len,
                                bool usePrimaryFid);

}  // namespace vesk::fs
