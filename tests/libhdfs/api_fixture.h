#pragma once

#include <gmock/gmock.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/client/fileclient/cc/libhdfs/hdfs.h"
#include "fs/client/fileclient/cc/libhdfs/options.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/vize.pb.h"
#include "tests/support/captured_output.h"
#include "tests/support/sample_data.h"
#include "tests/support/test_cluster.h"

// The errno of a call that returned -1 or NULL: kErrnoUnchanged if it set none. Else kSucceeded.
#define ERRNO_OF(call) (errno = kErrnoUnchanged, ErrnoIfFailed(call))

namespace vesk::fs::libhdfs {

// Error numbers are positive, so -1 cannot be mistaken for one.
inline constexpr int kSucceeded = -1;
// Stored in errno before the call. If it is still there after a failure, the call has set nothing.
inline constexpr int kErrnoUnchanged = EDOM;

inline int ErrnoIfFailed(int64_t result) { return result == -1 ? errno : kSucceeded; }
inline int ErrnoIfFailed(const void* result) { return result == nullptr ? errno : kSucceeded; }

using Properties = std::vector<std::pair<std::string, std::string>>;

// Names and values are inserted as they are, so characters special to XML must come already
// escaped.
inline std::string SiteXml(const Properties& properties) {
  std::string xml = "<configuration>";
  for (const auto& [name, value] : properties) {
    xml += "<property><name>" + name + "</name><value>" + value + "</value></property>";
  }
  return xml + "</configuration>";
}

struct InfoDeleter {
  // The count of 1 fits a single entry from hdfsGetPathInfo. An array from hdfsListDirectory has
  // to be freed with its own count, as List does.
  void operator()(hdfsFileInfo* info) const { hdfsFreeFileInfo(info, 1); }
};
using Info = std::unique_ptr<hdfsFileInfo, InfoDeleter>;

// The default cluster "c1", which the first use of fs() connects to. Helpers throw on failure.
class Api : public testing::Test {
 protected:
  explicit Api(standin::ClusterOptions options = {.name = "c1"}) : cluster(std::move(options)) {}

  // Before the first connect.
  void Configure(const Properties& properties) {
    cluster.home().Write(kCoreSiteFile, SiteXml(properties));
  }

  hdfsFS fs() { return NotNull(hdfsConnect("default", 0), "connect"); }

  // Zero for buffer size, replication and block size leaves each at its default. The caller owns
  // the handle and has to Close it.
  hdfsFile Open(const std::string& path, int flags = O_RDONLY, tSize blocksize = 0) {
    return NotNull(hdfsOpenFile(fs(), path.c_str(), flags, 0, 0, blocksize), "open " + path);
  }

  // Returns what hdfsWrite returns, so a short count or -1 is left for the caller to check.
  tSize Write(hdfsFile file, std::string_view data) {
    return hdfsWrite(fs(), file, data.data(), static_cast<tSize>(data.size()));
  }

  // Into a heap buffer of exactly that length, at `position` or else at the handle's own.
  std::string Read(hdfsFile file, tSize length, std::optional<tOffset> position = std::nullopt) {
    // With no spare room behind it, a read that writes too much leaves the buffer, where a memory
    // checker can see it.
    std::vector<char> buffer(length);
    const tSize count = position ? hdfsPread(fs(), file, *position, buffer.data(), length)
                                 : hdfsRead(fs(), file, buffer.data(), length);
    if (count < 0) throw std::runtime_error("read: errno " + std::to_string(errno));
    // Holds only the bytes that arrived, so it is shorter near the end of the file and empty at
    // the end.
    return std::string(buffer.data(), count);
  }

  void Close(hdfsFile file) { EXPECT_EQ(ERRNO_OF(hdfsCloseFile(fs(), file)), kSucceeded); }

  void Put(const std::string& path, std::string_view data, int flags = O_WRONLY) {
    const hdfsFile file = Open(path, flags);
    EXPECT_EQ(Write(file, data), std::ssize(data));
    Close(file);
  }

  Info Stat(const std::string& path) {
    return Info(NotNull(hdfsGetPathInfo(fs(), path.c_str()), "stat " + path));
  }

  std::vector<std::string> List(const std::string& path) {
    int count = -1;
    hdfsFileInfo* infos = NotNull(hdfsListDirectory(fs(), path.c_str(), &count), "list " + path);
    std::vector<std::string> names;
    // The names are copied, because the array they stand in is freed before the return.
    for (int i = 0; i < count; ++i) names.emplace_back(infos[i].mName);
    hdfsFreeFileInfo(infos, count);
    return names;
  }

  test::TestCluster cluster;
  standin::Files& files = cluster.files();

 private:
  template <class T>
  static T* NotNull(T* result, const std::string& what) {
    if (result == nullptr) throw std::runtime_error(what + ": errno " + std::to_string(errno));
    return result;
  }
};

}  // namespace vesk::fs::libhdfs
