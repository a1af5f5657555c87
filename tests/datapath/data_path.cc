/*
 * Sets up a client and cluster for one data route, moves bytes between a test and one file through
 * that client, and turns the cluster's log into requests that tests can compare. Reads land in
 * memory fenced with guard bytes, which is checked after the call, and the result is cut to the
 * count that the client returned. Calls that default to `file` need it opened first, and MakeFile
 * clears the log last, so later counts leave out the setup.
 */
#include "tests/datapath/data_path.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace vesk::test {
namespace {

constexpr size_t kGuardSize = 64;
constexpr char kGuardByte = '\xa5';
constexpr int kPoolPages = 512;

}  // namespace

ClientSetup SetupFor(Route route, fs::FileCompressionType compression) {
  const bool encrypted = route == Route::kEncrypted;
  ClientSetup setup;
  setup.cluster.secure = encrypted;
  setup.cluster.layout = {kChunk, compression, encrypted};
  setup.host.memPoolSize = route == Route::kRemote ? 0 : kPoolPages;
  setup.host.disableLocalIO = route != Route::kLocal;
  return setup;
}

// n areas need n + 1 guards: sizes {5, 0} take 5 + 3 * 64 = 197 bytes, with the areas at offsets
// 64 and 133. The iovecs point into memory_, which must therefore not be reallocated afterwards.
GuardedBuffers::GuardedBuffers(const std::vector<size_t>& sizes)
    : memory_(std::reduce(sizes.begin(), sizes.end()) + (sizes.size() + 1) * kGuardSize,
              kGuardByte) {
  char* next = memory_.data() + kGuardSize;
  for (const size_t size : sizes) {
    iov_.push_back({next, size});
    next += size + kGuardSize;
  }
}

void GuardedBuffers::Fill(std::string_view bytes) {
  for (const iovec& area : iov_) {
    // copy() returns how much fitted, so the rest goes on to the next area. Bytes past the last
    // area are dropped.
    bytes.remove_prefix(bytes.copy(static_cast<char*>(area.iov_base), area.iov_len));
  }
}

std::string GuardedBuffers::Bytes() const {
  std::string bytes;
  for (const iovec& area : iov_) bytes.append(static_cast<char*>(area.iov_base), area.iov_len);
  return bytes;
}

bool GuardedBuffers::GuardsAreIntact() const {
  const std::string guard(kGuardSize, kGuardByte);
  // The guard ahead of the first area is checked here; each of the others follows an area.
  return memory_.starts_with(guard) &&
         std::all_of(iov_.begin(), iov_.end(), [&](const iovec& area) {
           return guard ==
                  std::string_view(static_cast<char*>(area.iov_base) + area.iov_len, kGuardSize);
         });
}

testing::AssertionResult SameBytes(std::string_view actual, std::string_view expected) {
  if (actual == expected) return testing::AssertionSuccess();
  const auto parting =
      std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  // When one string is a prefix of the other, they part at the shorter length: "abc" against
  // "abcd" gives 3 bytes for 4, equal up to 3.
  return testing::AssertionFailure() << actual.size() << " bytes for " << expected.size()
                                     << ", equal up to " << parting.first - actual.begin();
}

DataPath::DataPath(const ClientSetup& setup) : AttachedClient(setup) {}

DataPath::~DataPath() {
  // The rules go first, so that none can act on a call made while the file is let go. The file
  // goes before the counts, since it may hold pages.
  cluster.script().Clear();
  file = {};
  EXPECT_EQ(fs::shmem.PagesInUse(), 0);
  EXPECT_EQ(fs::RegularPagesInUse(), 0);
  EXPECT_THAT(cluster.violations(), testing::IsEmpty());
}

void DataPath::MakeFile(std::string_view contents, const fs::SetattrMsg& attributes) {
  cluster.files().MakeFile(kPath, contents, attributes);
  file = Open(kPath);
  cluster.log().Clear();
}

int DataPath::Write(const fs::InodeRef& to, uint64_t offset, std::string_view bytes) {
  const iovec area = {const_cast<char*>(bytes.data()), bytes.size()};
  const int length = static_cast<int>(bytes.size());
  const int result = to.client()->WriteBuffered(to.get(), offset, length, 1, &area);
  if (result < 0) return result;
  EXPECT_EQ(result, length);
  return 0;
}

ReadResult DataPath::ReadInto(const fs::InodeRef& from, uint64_t offset,
                              const std::vector<size_t>& sizes) {
  const GuardedBuffers buffers(sizes);
  ReadResult read;
  // The hint belongs to `file` alone, which is recognised by its address; a read through another
  // reference goes without one.
  read.result = from.client()->ReadRPC(from.get(), offset, std::reduce(sizes.begin(), sizes.end()),
                                       buffers.count(), buffers.iov(), &read.eof,
                                       &from == &file ? &hint : nullptr, &read.localBytes);
  EXPECT_TRUE(buffers.GuardsAreIntact());
  // A failed read has a negative result, which as a length would convert to a huge one; it yields
  // no bytes instead.
  read.bytes = buffers.Bytes().substr(0, std::max(read.result, 0));
  return read;
}

std::vector<fs::WriteFileRequest> DataPath::WriteRequests() {
  return cluster.log().Requests<fs::WriteFileRequest>(standin::Writes());
}

std::vector<fs::ReadFileRequest> DataPath::ReadRequests() {
  return cluster.log().Requests<fs::ReadFileRequest>(standin::Reads());
}

std::vector<Range> DataPath::WritesTo(const fs::FidMsg& fid) {
  std::vector<Range> ranges;
  for (const fs::WriteFileRequest& write : WriteRequests()) {
    if (fs::SameFid(write.fid(), fid)) ranges.emplace_back(write.offset(), write.count());
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

}  // namespace vesk::test
