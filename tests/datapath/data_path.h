// What the tests of reading and writing share.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/support/attached_client.h"
#include "tests/support/sample_data.h"

namespace vesk::test {

inline constexpr uint64_t kBlock = fs::kBlockSize;
inline constexpr uint64_t kCluster = fs::kClusterSize;
inline constexpr uint64_t kChunk = 4 * kCluster;
inline constexpr char kPath[] = "/f";

// How file data travels. With kLocal and kEncrypted there is a shared pool, which only kLocal uses
// for the first server.
enum class Route { kRemote, kLocal, kEncrypted };

ClientSetup SetupFor(Route route, fs::FileCompressionType compression = fs::FCT_OFF);

// Buffers of exactly the given sizes, with guard bytes between and around them.
class GuardedBuffers {
 public:
  explicit GuardedBuffers(const std::vector<size_t>& sizes);

  const iovec* iov() const { return iov_.data(); }
  int count() const { return static_cast<int>(iov_.size()); }
  void Fill(std::string_view bytes);
  std::string Bytes() const;
  bool GuardsAreIntact() const;

 private:
  std::string memory_;
  std::vector<iovec> iov_;
};

struct ReadResult {
  int result = 0;
  bool eof = false;
  uint64_t localBytes = 0;
  std::string bytes;
};

// Says where two long strings part, instead of printing them.
testing::AssertionResult SameBytes(std::string_view actual, std::string_view expected);

using Range = std::pair<uint64_t, uint64_t>;  // Offset and count.

// A client and one file, kPath, whose chunks are kChunk long. In the end every page must be back in
// its pool, and the servers must have nothing to complain of.
class DataPath : public AttachedClient {
 public:
  explicit DataPath(const ClientSetup& setup = SetupFor(Route::kRemote));
  ~DataPath();

  // Makes the file, opens it as `file` and clears the log.
  void MakeFile(std::string_view contents = "", const fs::SetattrMsg& attributes = {});
  std::string Stored() { return cluster.files().Contents(kPath); }
  fs::FidMsg Filelet(uint64_t chunk) { return cluster.files().Filelet(kPath, chunk).value(); }

  // 0 when all of it was accepted. To `file` unless another is named.
  int Write(uint64_t offset, std::string_view bytes) { return Write(file, offset, bytes); }
  int Write(const fs::InodeRef& to, uint64_t offset, std::string_view bytes);
  // Into buffers of these sizes. Overrunning one fails the test.
  ReadResult ReadInto(uint64_t offset, const std::vector<size_t>& sizes) {
    return ReadInto(file, offset, sizes);
  }
  ReadResult ReadInto(const fs::InodeRef& from, uint64_t offset, const std::vector<size_t>& sizes);
  ReadResult Read(uint64_t offset, size_t length) { return ReadInto(offset, {length}); }

  std::vector<fs::WriteFileRequest> WriteRequests();
  std::vector<fs::ReadFileRequest> ReadRequests();
  // The writes that `fid` received, by offset.
  std::vector<Range> WritesTo(const fs::FidMsg& fid);

  fs::InodeRef file;
  fs::SecondaryFid hint;
};

}  // namespace vesk::test
