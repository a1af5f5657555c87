// The exported functions on open files.

#include <memory>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/libhdfs/cross_cluster.h"
#include "fs/client/fileclient/cc/libhdfs/failure.h"
#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/inode_plus.h"
#include "fs/client/fileclient/cc/libhdfs/namespace_ops.h"
#include "fs/client/fileclient/cc/libhdfs/results.h"

namespace vesk::fs::libhdfs {
namespace {

// Needs RequireFile first, since neither pointer is checked here.
InodePlus& StateOf(hdfsFile file) { return *static_cast<InodePlus*>(file->file); }

bool RequireFile(hdfsFile file) {
  return Require(file != nullptr && file->file != nullptr, "Invalid file object");
}

bool RequireOpen(hdfsFS fs, hdfsFile file) { return RequireFs(fs) && RequireFile(file); }

bool RequireBuffer(const void* buffer, tSize length) {
  // A negative length has to stop here, since as the size of a std::span it would turn into a huge
  // count.
  return Require(buffer != nullptr, "NULL buffer") &&
         Require(length >= 0, "length cannot be negative");
}

bool RequireReadable(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) {
  // RequireOpen comes first because the type check dereferences file.
  return RequireOpen(fs, file) &&
         Require(file->type == INPUT_STREAM,
                 "For a read operation, file->type should be INPUT_STREAM") &&
         RequireBuffer(buffer, length);
}

// Zero passes both tests and goes on to NewAttributes as it is. 131072 is two clusters and passes;
// 100000 leaves a remainder of 34464 and is refused.
bool RequireBlockSize(tSize blocksize) {
  return Require(blocksize >= 0, "blocksize cannot be negative") &&
         Require(blocksize % kClusterSize == 0,
                 "blocksize should be either 0 or a multiple of 65536");
}

// Zero is a count, not an error, so a transfer of no bytes succeeds.
tSize CountOf(int countOrError) { return countOrError >= 0 ? countOrError : Fail(countOrError); }

hdfsFile NewHandle(hdfsStreamType type, InodeRef inode, uint64_t position) {
  auto state = std::make_unique<InodePlus>(std::move(inode));
  state->Seek(position);
  // The state stays in its unique_ptr until the handle exists, so it is not leaked if this
  // allocation throws. After the release the handle owns the state, and hdfsCloseFile frees both.
  auto* file = new hdfsFile_internal{.file = nullptr, .type = type, .flags = 0};
  file->file = state.release();
  return file;
}

hdfsFile OpenForReading(const Place& place) {
  InodeRef inode;
  if (const int err = open(place, &inode)) return Fail(err);
  return NewHandle(INPUT_STREAM, std::move(inode), 0);
}

hdfsFile OpenForWriting(const Place& place, const VesClntFileAttr& fattr, bool append,
                        tSize* nameSizeInBytes) {
  // Cleared first, so the caller reads 0 if the path is refused below.
  if (nameSizeInBytes != nullptr) *nameSizeInBytes = 0;
  if (place.path.ends_with('/')) return Refuse("the path of a file cannot end in /");

  InodeRef inode;
  uint64_t nameSize = 0;
  const int err = create(place, fattr, /*overwrite=*/!append, &inode,
                         nameSizeInBytes != nullptr ? &nameSize : nullptr);
  // Stored before err is looked at, so the caller gets the figure even when create has failed.
  if (nameSizeInBytes != nullptr) *nameSizeInBytes = Clamped(nameSize);
  if (err != 0) {
    inode = {};  // Closing may change errno.
    return Fail(err);
  }
  // Appending starts at the current end: with a file of 10 bytes the first new byte goes to offset
  // 10. Otherwise create was told to overwrite, and writing starts at 0.
  const uint64_t position = append ? inode->fileSize() : 0;
  return NewHandle(OUTPUT_STREAM, std::move(inode), position);
}

}  // namespace

extern "C" {

hdfsFile hdfsOpenFile(hdfsFS fs, const char* path, int flags, int bufferSize, short replication,
                      tSize blocksize) {
  return hdfsOpenFile2(fs, path, flags, bufferSize, replication, blocksize, nullptr);
}

hdfsFile hdfsOpenFile2(hdfsFS fs, const char* path, int flags, int /*bufferSize*/,
                       short replication, tSize blocksize, tSize* nameSizeInBytes) try {
  if (!RequireFsAndPath(fs, path) || !RequireBlockSize(blocksize)) return kFailed;
  const std::optional<Place> place = PlaceOf(fs, path);
  if (!place) return kFailed;
  // Without O_WRONLY the file is opened for reading, and O_APPEND, replication and nameSizeInBytes
  // are not looked at. The block size has been checked by then in either case.
  if ((flags & O_WRONLY) == 0) return OpenForReading(*place);

  VesClntFileAttr fattr = NewAttributes(blocksize);
  fattr.replication = replication;
  return OpenForWriting(*place, fattr, (flags & O_APPEND) != 0, nameSizeInBytes);
}
VESK_OR_ENOMEM

int hdfsCloseFile(hdfsFS fs, hdfsFile file) try {
  if (!RequireOpen(fs, file)) return kFailed;
  // Ownership is taken before Close, so both allocations are freed whether it succeeds, fails or
  // throws. Once the check above has passed, the handle is gone whatever the result, and must not
  // be used or closed again.
  const std::unique_ptr<hdfsFile_internal> handle(file);
  const std::unique_ptr<InodePlus> state(&StateOf(file));
  const int err = state->Close();
  // A reader shares the file's error with its writers, but has lost nothing by it.
  return handle->type == OUTPUT_STREAM ? ResultOf(err) : 0;
}
VESK_OR_ENOMEM

tSize hdfsRead(hdfsFS fs, hdfsFile file, void* buffer, tSize length) try {
  if (!RequireReadable(fs, file, buffer, length)) return kFailed;
  return CountOf(StateOf(file).read(std::span(static_cast<char*>(buffer), length)));
}
VESK_OR_ENOMEM

tSize hdfsPread(hdfsFS fs, hdfsFile file, tOffset position, void* buffer, tSize length) try {
  if (!RequireReadable(fs, file, buffer, length) ||
      !Require(position >= 0, "position cannot be negative")) {
    return kFailed;
  }
  return CountOf(StateOf(file).pread(position, std::span(static_cast<char*>(buffer), length)));
}
VESK_OR_ENOMEM

tSize hdfsWrite(hdfsFS fs, hdfsFile file, const void* buffer, tSize length) try {
  if (!RequireOpen(fs, file) ||
      !Require(file->type == OUTPUT_STREAM,
               "For a write operation, file->type should be OUTPUT_STREAM") ||
      !RequireBuffer(buffer, length)) {
    return kFailed;
  }
  return CountOf(StateOf(file).write(std::span(static_cast<const char*>(buffer), length)));
}
VESK_OR_ENOMEM

int hdfsFlush(hdfsFS fs, hdfsFile file) try {
  if (!RequireOpen(fs, file) ||
      !Require(file->type == OUTPUT_STREAM,
               "For a flush operation, file->type should be OUTPUT_STREAM")) {
    return kFailed;
  }
  return ResultOf(StateOf(file).Flush());
}
VESK_OR_ENOMEM

int hdfsSeek(hdfsFS fs, hdfsFile file, tOffset desiredPos) {
  if (!RequireOpen(fs, file) || !Require(desiredPos >= 0, "desiredPos cannot be negative")) {
    return kFailed;
  }
  // Only the sign has been checked; the offset is not compared with the file size here.
  StateOf(file).Seek(desiredPos);
  return 0;
}

tOffset hdfsTell(hdfsFS fs, hdfsFile file) {
  if (!RequireOpen(fs, file)) return kFailed;
  return static_cast<tOffset>(StateOf(file).position());
}

int hdfsAvailable(hdfsFS fs, hdfsFile file) {
  if (!RequireOpen(fs, file)) return kFailed;
  // The answer is the size of the whole file, whatever the current position, passed through
  // Clamped to suit the narrower return type.
  return Clamped(StateOf(file).fileSize());
}

int hdfsFileGetReadStatistics(hdfsFile file, hdfsReadStatistics** stats) {
  if (!RequireFile(file) || !Require(stats != nullptr, "NULL stats")) return kFailed;
  // malloc pairs with the free in hdfsFileFreeReadStatistics. The caller's pointer is written only
  // on success, so a failure leaves it as it was.
  auto* record = static_cast<hdfsReadStatistics*>(std::malloc(sizeof(hdfsReadStatistics)));
  if (record == nullptr) return Fail(ENOMEM);
  *record = {.totalBytesRead = StateOf(file).totalBytesRead(),
             .totalLocalBytesRead = StateOf(file).localBytesRead(),
             .totalShortCircuitBytesRead = 0};
  *stats = record;
  return 0;
}

int64_t hdfsReadStatisticsGetRemoteBytesRead(const hdfsReadStatistics* stats) {
  if (stats == nullptr) return Refuse("NULL stats");
  // Local bytes are counted within the total: 1000 bytes read, 400 of them local, give 600 remote.
  return static_cast<int64_t>(stats->totalBytesRead - stats->totalLocalBytesRead);
}

// A null pointer is accepted, as free does nothing with it.
void hdfsFileFreeReadStatistics(hdfsReadStatistics* stats) { std::free(stats); }

}  // extern "C"
}  // namespace vesk::fs::libhdfs
