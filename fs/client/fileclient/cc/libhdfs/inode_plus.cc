/*
 * Opens and creates files across clusters, and moves data between a caller's buffer and an open
 * inode. open and create return positive errors; ReadAt and write return a byte count or a
 * negative error. Both transfers check the inode, then loop over slices of at most 256 KiB,
 * advancing the position after each one that succeeds. A read first flushes what is buffered for
 * the inode, so that it sees earlier writes, while a write goes through the client's WriteBuffered
 * at curPos_.
 */
#include "fs/client/fileclient/cc/libhdfs/inode_plus.h"

#include <algorithm>
#include <cstdlib>

#include "fs/client/fileclient/cc/libhdfs/cross_cluster.h"
#include "fs/common/base/errors.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs::libhdfs {
namespace {

// Bounds one request, and with it the time for which a read occupies a connection.
constexpr size_t kMaxSliceLength = 256 << 10;

// The core follows the file's block grid by itself, so the caller's buffer goes in as one area.
iovec FirstSlice(std::span<const char> bytes) {
  return {const_cast<char*>(bytes.data()), std::min(bytes.size(), kMaxSliceLength)};
}

void TraceCreateFailure(const Place& place, const PathResult& result) {
  const int err = result.error;
  if (result.FailedIn(PathResult::Step::kLookup)) {
    TRACE_ERROR(LibHdfsApiSupport, "Create failed for file %s, parent mkdir error: %s(%lld)",
                place.path, STRERROR(err), err);
  } else if (err != EEXIST) {
    // EEXIST is left out because create does not end there: it goes on to TakeOverExisting.
    TRACE_ERROR(LibHdfsApiSupport, "Create failed for file %s, error: %s(%lld)", place.path,
                STRERROR(err), err);
  }
}

// `inode` comes with whatever has the name, if the server has said.
int TakeOverExisting(const Place& place, bool overwrite, InodeRef* inode) {
  const VesClntFileAttr existing = *inode ? (*inode)->fattr() : VesClntFileAttr();
  // Only an overwrite of what is known to be a regular file can use the inode as it came.
  // Otherwise, as for a symbolic link, it is dropped and the path opened again, which follows
  // links and refuses anything but a regular file.
  if (!overwrite || !existing.isRegular()) {
    TRACE_DEBUG(LibHdfsApiSupport, "Create failed for file %s, it already exists %s", place.path,
                existing.isDirectory() ? "as a directory" : "");
    *inode = {};
    if (const int err = open(place, inode)) return err;
  }
  // Without `overwrite` the contents stay and 0 is returned.
  return overwrite && (*inode)->fattr().isRegular() ? std::abs(Truncate(*inode)) : 0;
}

}  // namespace

int open(const Place& place, InodeRef* inode) {
  TRACE_DEBUG(LibHdfsApiSupport, " -- Enter libhdfs Open -- %s", place.path);
  const int err = OpenAcrossClusters(place, /*failIfNotRegular=*/true, inode);
  TRACE_DEBUG(LibHdfsApiSupport, "-- Exit libhdfs Open -- %s, inode %p, err %lld", place.path,
              inode->get(), err);
  return err;
}

int create(const Place& place, const VesClntFileAttr& fattr, bool overwrite, InodeRef* inode,
           uint64_t* nameSizeInBytes) {
  // AcrossClusters moves a copy, so `place` is still the starting point when TakeOverExisting
  // opens it.
  const PathResult result = AcrossClusters(place, [&](VesClient* client, const char* path) {
    return OpsOn(client).Create(path, fattr, /*createParent=*/true, inode, nameSizeInBytes);
  });
  if (result.error == 0) {
    TRACE_DEBUG(LibHdfsApiSupport, "<VeskClient::create %s, inode %p", place.path, inode->get());
    return 0;
  }
  TraceCreateFailure(place, result);
  return result.error == EEXIST ? TakeOverExisting(place, overwrite, inode) : result.error;
}

int InodePlus::ReadAt(uint64_t* position, std::span<char> buffer) {
  const uint64_t startOff = *position;
  TRACE_DEBUG(LibHdfsApiSupport, " -- Enter libhdfs read -- File %s, startOff: %llu, length: %lld",
              inode_->name(), startOff, buffer.size());
  // Comes before the validity check, so an empty read of a file that is gone gives 0, not ESTALE.
  if (buffer.empty()) return 0;
  if (!inode_->Valid()) {
    TRACE_ERROR(LibHdfsApiSupport,
                "read failed for file %s, startOff: %llu, length: %lld, error: Invalid inode ",
                inode_->name(), startOff, buffer.size());
    return -ESTALE;
  }
  const int result = ReadSlices(position, buffer);
  TRACE_DEBUG(LibHdfsApiSupport,
              " -- Exit libhdfs read -- File %s, startOff: %llu, length: %llu, bytesRead: %d",
              inode_->name(), startOff, buffer.size(), std::max(result, -1));
  return result;
}

// A 600 KiB buffer takes requests for 256, 256 and 88 KiB if each is filled. A short count does
// not end the loop, only `ended`, a full buffer or an error does; the next request starts where
// the last one stopped.
int InodePlus::ReadSlices(uint64_t* position, std::span<char> buffer) {
  const uint64_t startOff = *position;
  uint64_t localTotal = 0;
  for (bool ended = false; !ended && !buffer.empty();) {
    // Also data beyond the slice: until the servers have that, they take a hole before it for the
    // end of the file. A failure is the writer's to learn.
    static_cast<void>(inode_->FlushBuffers(0));

    const iovec slice = FirstSlice(buffer);
    uint64_t local = 0;
    const int count = inode_.client()->ReadRPC(inode_.get(), *position, slice.iov_len, 1, &slice,
                                               &ended, &sfid_, &local);
    if (count < 0) {
      TRACE_ERROR(LibHdfsApiSupport,
                  "Read failed for file %s, error: %s(%lld), startOff: %llu, length: %lld",
                  inode_->name(), STRERROR(count), -count, startOff, buffer.size());
      // Slices already read have moved *position, but their count is not returned, nor added to
      // the totals below.
      return count;
    }
    TRACE_DEBUG(LibHdfsApiSupport, "libhdfs read: File %s, bytesRead: %d", inode_->name(), count);
    localTotal += local;
    *position += count;
    buffer = buffer.subspan(count);
  }
  totalBytesRead_ += *position - startOff;
  localBytesRead_ += localTotal;
  // `buffer` has shrunk by now, so the count comes from the position. It must fit an int, which
  // limits the buffer to INT_MAX bytes.
  return static_cast<int>(*position - startOff);
}

int InodePlus::write(std::span<const char> data) {
  const uint64_t startOff = curPos_;
  TRACE_DEBUG(LibHdfsApiSupport, " -- Enter libhdfs write -- File %s, startOff: %llu, length: %llu",
              inode_->name(), startOff, data.size());
  if (data.empty()) return 0;
  if (!inode_->Valid()) {
    TRACE_ERROR(LibHdfsApiSupport,
                "write failed for file %s, startOff: %llu, length: %llu, error: Invalid inode ",
                inode_->name(), startOff, data.size());
    return -ESTALE;
  }
  const int result = WriteSlices(data);
  TRACE_DEBUG(LibHdfsApiSupport,
              " -- Exit libhdfs write -- File %s, startOff: %llu, length: %llu, bytesWritten: %d",
              inode_->name(), startOff, data.size(), std::max(result, -1));
  return result;
}

int InodePlus::WriteSlices(std::span<const char> data) {
  for (std::span<const char> rest = data; !rest.empty();) {
    const iovec slice = FirstSlice(rest);
    const int length = static_cast<int>(slice.iov_len);
    const int count = inode_.client()->WriteBuffered(inode_.get(), curPos_, length, 1, &slice);
    if (count < 0) {
      TRACE_ERROR(LibHdfsApiSupport, "write failed, file %s, error: %s(%lld)", inode_->name(),
                  STRERROR(count), -count);
      return count;
    }
    // A partial count is an error rather than a reason to go on, and curPos_ stays at the start of
    // this slice.
    if (count != length) {
      TRACE_ERROR(LibHdfsApiSupport, "write failed, file %s, toWrite = %lld, wrote = %lld bytes",
                  inode_->name(), length, count);
      return -EIO;
    }
    TRACE_DEBUG(LibHdfsApiSupport, "libhdfs write: File %s, bytesWritten: %d", inode_->name(),
                count);
    curPos_ += count;
    rest = rest.subspan(count);
  }
  // `data` itself is not shortened, and the loop ends without an error only when all of it was
  // taken.
  return static_cast<int>(data.size());
}

}  // namespace vesk::fs::libhdfs
