// A whole read of a file that is not open, from a server that lies about statuses, attributes and
// the fid map. The blocks of one reply are the business of read_reply_fuzzer.cc.

#include <algorithm>

#include "fs/client/fileclient/cc/core/chunk_layout.h"
#include "fs/client/fileclient/cc/core/page_pool.h"
#include "fs/proto/fileserver.pb.h"
#include "tests/fuzz/fuzzer.h"
#include "tests/fuzz/hostile_cluster.h"

namespace vesk::fuzz {
namespace {

using fs::GetFidMapResponse;
using fs::ReadFileResponse;

constexpr char kDataByte = 'd';
// Reads begin about here, where the file's own fid ends and its first filelet takes over.
constexpr uint64_t kFirstOffset = fs::kClusterSize - 100;
constexpr uint64_t kFileSize = fs::kClusterSize + 300;

void EditRead(Input& input, ReadFileResponse& response, std::string& /*data*/) {
  Merge(input.Text(), &response);
}

void EditFidMap(Input& input, GetFidMapResponse& response, std::string& /*data*/) {
  GetFidMapResponse edited;
  Merge(input.Text(), &edited);
  if (!edited.fid().empty()) response.clear_fid();
  response.MergeFrom(edited);
}

struct HostileFile : HostileCluster {
  HostileFile() {
    EditReplies(standin::Reads(), EditRead);
    EditReplies(fs::GetFidMapProc, EditFidMap);
  }

  const fs::FidMsg fid = cluster.files().MakeFile("/f", std::string(kFileSize, kDataByte));
  const fs::FidMsg root = cluster.files().Fid("/");
};

}  // namespace

std::vector<Seed> Seeds() {
  ReadFileResponse resized;
  resized.mutable_attr()->set_size(2 * kFileSize);
  resized.mutable_attr()->set_chunksize(fs::kClusterSize + 50);
  ReadFileResponse stale;
  stale.set_status(ESTALE);
  GetFidMapResponse hole;
  hole.add_fid();

  const Seed read = Seed().Byte(/*offset=*/0).Byte(/*length=*/250);
  const Seed honest = Seed().Text("").Text("");
  return {Seed(read).Then(honest).Then(honest),
          Seed(read).Text(resized.SerializePartialAsString()).Then(honest).Then(honest),
          Seed(read).Then(honest).Text(stale.SerializeAsString()).Then(honest),
          Seed(read).Text("").Text(hole.SerializePartialAsString())};
}

void Examine(Input& input) {
  static HostileFile file;
  const uint64_t offset = kFirstOffset + input.Byte();
  std::vector<char> buffer(input.Byte(), '-');
  file.Prepare(input);

  const iovec area = {buffer.data(), buffer.size()};
  bool eof = false;
  uint64_t localBytes = 0;
  const int count = file.client->ReadRPC(file.root, "f", offset, buffer.size(), 1, &area, &eof,
                                         nullptr, &localBytes, nullptr);
  VESK_ASSERT(count <= std::ssize(buffer) && fs::RegularPagesInUse() == 0);
  // The server may call any part a hole, but cannot make other data with the right checksum.
  VESK_ASSERT(std::all_of(buffer.begin(), buffer.begin() + std::max(count, 0),
                          [](char byte) { return byte == kDataByte || byte == 0; }));
  file.client->fidmap().ForgetFile(file.fid);
}

}  // namespace vesk::fuzz
