/*
 * Turns file attributes and block locations into plain C structures that the caller owns, and
 * frees them again. Memory stays under a std::unique_ptr while it is being filled and is released
 * only at the end, so that running out half way loses nothing. Arrays start zeroed: FreeHostLists
 * finds the ends of its lists by their null entries, while FreeFileInfo has to be told the count.
 */
#include "fs/client/fileclient/cc/libhdfs/results.h"

#include <cstdlib>
#include <memory>
#include <new>

#include "fs/client/fileclient/cc/core/id_names.h"
#include "fs/client/fileclient/cc/libhdfs/paths.h"
#include "fs/common/base/clock.h"
#include "fs/common/trace/trace.h"

namespace vesk::fs::libhdfs {
namespace {

struct Free {
  void operator()(void* memory) const { std::free(memory); }
};
template <class T>
using CArray = std::unique_ptr<T[], Free>;

// Zeroed, so that a list or a text that is not filled to its end is terminated.
template <class T>
CArray<T> NewArray(size_t count) {
  // calloc(0) may return null, which would pass for exhausted memory, so an empty array still gets
  // one element.
  CArray<T> array(static_cast<T*>(std::calloc(std::max<size_t>(count, 1), sizeof(T))));
  if (!array) throw std::bad_alloc();
  return array;
}

CArray<char> Copy(const std::string& text) {
  CArray<char> copy = NewArray<char>(text.size() + 1);
  // std::string::copy writes no terminator; the extra zeroed byte serves as one, so "abc" takes 4
  // bytes.
  text.copy(copy.get(), text.size());
  return copy;
}

hdfsFileInfo MakeInfo(const std::string& path, const VesClntFileAttr& fattr) {
  // All three copies exist before the first release() below. If one throws, those already made are
  // still owned and get freed.
  CArray<char> name = Copy(path);
  CArray<char> owner = Copy(CachedUserName(fattr.uid));
  CArray<char> group = Copy(CachedGroupName(fattr.gid));
  return {.mKind = fattr.isDirectory() ? kObjectKindDirectory : kObjectKindFile,
          .mName = name.release(),
          .mLastMod = static_cast<tTime>(fattr.mtime / kMillisPerSecond),
          .mSize = static_cast<tOffset>(fattr.fileSize),
          .mReplication = static_cast<short>(fattr.replication),
          .mBlockSize = static_cast<tOffset>(fattr.chunkSize),
          .mOwner = owner.release(),
          .mGroup = group.release(),
          .mPermissions = static_cast<short>(fattr.mode),
          .mLastAccess = static_cast<tTime>(fattr.atime / kMillisPerSecond)};
}

CArray<hdfsFileInfo> NewListingArray(const std::string& dir, size_t count) try {
  return NewArray<hdfsFileInfo>(count);
} catch (const std::bad_alloc&) {
  TRACE_ERROR(LibHdfsApiSupport, "readdirplus failed, could not create new object array for dir %s",
              dir);
  throw;
}

}  // namespace

hdfsFileInfo* createHdfsFileInfo(const std::string& path, const VesClntFileAttr& fattr) {
  CArray<hdfsFileInfo> info = NewArray<hdfsFileInfo>(1);
  info[0] = MakeInfo(path, fattr);
  return info.release();
}

hdfsFileInfo* CreateListing(const std::string& dir, std::span<const VesClntFileAttr> entries,
                            int* numEntries) {
  CArray<hdfsFileInfo> infos = NewListingArray(dir, entries.size());
  *numEntries = 0;
  for (const VesClntFileAttr& entry : entries) {
    try {
      const std::string path = JoinPath(dir, entry.name);
      TRACE_DEBUG(LibHdfsApiSupport, "readdirplus: name = %s, type = %lld", path, entry.fileType);
      infos[*numEntries] = MakeInfo(path, entry);
      // Counted only once the slot is filled, so the result has no gaps: if the second of three
      // entries fails, the third lands in slot 1 and the count is 2.
      ++*numEntries;
    } catch (const std::bad_alloc&) {
      TRACE_ERROR(LibHdfsApiSupport,
                  "readdirplus failed, could not create hdfsFileInfo object for %s", entry.name);
    }
  }
  return infos.release();
}

// `count` is what CreateListing stored, or 1 for createHdfsFileInfo. With 0 the array itself is
// still freed.
void FreeFileInfo(hdfsFileInfo* infos, int count) {
  for (const hdfsFileInfo& info : std::span(infos, count)) {
    std::free(info.mName);
    std::free(info.mOwner);
    std::free(info.mGroup);
  }
  std::free(infos);
}

char*** CreateHostLists(const std::string& path, const BlockHosts& blocks) try {
  // FreeHostLists as the deleter also frees a half-built result, since the slots not yet reached
  // are null and end its loops.
  std::unique_ptr<char**[], void (*)(char***)> lists(NewArray<char**>(blocks.size() + 1).release(),
                                                     FreeHostLists);
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Stored in `lists` before any host is copied, so that a throw below frees it too. A block
    // without hosts gets a list holding just the null, not a null list, which would end the outer
    // array early.
    char** next = lists[i] = NewArray<char*>(blocks[i].size() + 1).release();
    for (const std::string& host : blocks[i]) *next++ = Copy(host).release();
  }
  return lists.release();
} catch (const std::bad_alloc&) {
  TRACE_ERROR(LibHdfsApiSupport, "getBlockInfo failed for file %s, could not allocate result array",
              path);
  throw;
}

void FreeHostLists(char*** lists) {
  for (char*** list = lists; *list != nullptr; ++list) {
    for (char** host = *list; *host != nullptr; ++host) std::free(*host);
    std::free(*list);
  }
  std::free(lists);
}

}  // namespace vesk::fs::libhdfs
