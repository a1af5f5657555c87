#pragma once

#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <span>

#include "fs/client/fileclient/cc/core/page_pool.h"

namespace vesk::fs {

class IOVHandler;
class WriteFileRequest;
class WriteRequestBlockInfo;

// Some of the bytes that a caller has handed in, and where in a fid they belong.
struct SourceRange {
  IOVHandler& source;
  int sourceOffset;
  uint64_t offset;
  int length;
};

// The data of one write request, as it travels. This is where a write is copied, once: into pages
// that a local file server reads in place and that go to a remote one as they are. A plain block
// starts a page of its own; compressed blocks are packed back to back. Not thread-safe.
class StagedBlocks {
 public:
  // The most that a file server takes in one request.
  static constexpr int kMaxPages = 16;
  static constexpr int MaxSendIov = 64;

  // Takes pages, from the shared pool if it has enough.
  void Begin();

  // Whether a cluster fits even if none of its blocks shrinks.
  bool HasRoomFor(const SourceRange& cluster) const;

  // Both add a cluster that fits, and an entry for each of its blocks to `request`, or, when they
  // run out of memory, nothing. The second compresses the whole blocks with the request's
  // compressor, unless that declines any of them.
  void AddPlain(const SourceRange& cluster, WriteFileRequest* request);
  void AddCompressed(const SourceRange& cluster, WriteFileRequest* request);

  // Returns the pages that hold nothing, when no more is to be added.
  void Trim() { pages_.KeepFirst(PagesFor(fill_.ctotal)); }
  // Returns all pages.
  void Reset();
  // The same after a request that named them may still be read by its server.
  void Abandon();

  std::span<const iovec> sendIov() const { return std::span(sendIOV_).first(fill_.nsendiov); }
  int wirelen() const { return fill_.wirelen; }
  bool isShared() const { return pages_.isShared(); }

 private:
  struct Fill {
    int ctotal = 0;  // Where the used part of the pages ends.
    int wirelen = 0;
    int nsendiov = 0;
  };

  // How far the pages and a request were filled.
  struct Mark {
    Fill fill;
    int entries;
  };

  Mark MarkOf(const WriteFileRequest& request) const;
  void TakeBack(const Mark& mark, WriteFileRequest* request);
  void AddPlainBlocks(const SourceRange& cluster, WriteFileRequest* request);
  bool TryCompressed(const SourceRange& cluster, WriteFileRequest* request);
  void AddPlainBlock(const SourceRange& block, WriteRequestBlockInfo* info);
  bool Compress(const SourceRange& block, uint32_t compressorType, int firstMergeableIov,
                WriteRequestBlockInfo* info);
  uint8_t* Cursor() const { return pages_[fill_.ctotal / kPageSize] + fill_.ctotal % kPageSize; }
  void AddExtent(int length, WriteRequestBlockInfo* info) const;
  void Commit(int length, bool mayMerge);

  Pages pages_;
  std::array<iovec, MaxSendIov> sendIOV_;
  Fill fill_;
};

}  // namespace vesk::fs
